// odbc_testdb.h - databases for tests: ODBC files under the test's root and
// a private PostgreSQL cluster.
//
// WriteOdbcConfig writes R/lib/ZUVABOX/odbc/odbcinst.ini (the SQLite and
// PostgreSQL drivers by full path) and odbc.ini with the given data sources,
// where the ODBC layer points the driver manager when ZUVA_ROOT=R.
//
// PgCluster runs a PostgreSQL 15 server of its own for one test program:
// initdb and pg_ctl from /usr/lib/postgresql/15/bin as the user postgres
// (through runuser when the test runs as root, since both refuse root), the
// cluster in a folder under /tmp owned by postgres, its own socket folder
// and a free loopback port. Local socket logins are trusted; TCP logins
// need a password. A guard process stops the server and removes the folder
// when Stop is called or the test program ends in any way, a crash included.
//
// HeldListener stands for a database host that does not answer: a loopback
// TCP listener that accepts connections and never sends a byte. Forward
// turns it into a late one: every connection held so far and every later
// one is joined to a loopback port (a PgCluster), byte for byte both ways.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/testsupport.h"

namespace zt {

struct OdbcDataSource {
  std::string name;
  std::string driver;  // "SQLite3" or "PostgreSQL Unicode"
  std::vector<std::pair<std::string, std::string>> attributes;
};

// A data source on an SQLite database file (busy timeout 30 s) that loads
// the suite's NOW() extension (libzuvasqlite.so beside the test program).
OdbcDataSource SqliteDataSource(const std::string& name, const std::string& databasePath);

// A PostgreSQL data source on a loopback port (a PgCluster's or a stand-in's).
OdbcDataSource PgDataSource(const std::string& name, int port, const std::string& database);

// Writes both files under root (default: this test program's root).
void WriteOdbcConfig(const std::vector<OdbcDataSource>& sources, const std::string& root = "");

// The folder the files go to, and the environment that points isql there.
std::string OdbcConfigDir(const std::string& root = "");
std::string OdbcEnvPrefix(const std::string& root = "");

class PgCluster {
 public:
  PgCluster() = default;
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // initdb and start; false with a reason in error.
  bool Start(std::string* error);
  void Stop();
  bool Running() const { return guardFd_ >= 0; }

  int Port() const { return port_; }
  const std::string& SocketDir() const { return socketDir_; }

  // Makes a login role with a password and a UTF-8 database it owns.
  bool CreateDatabase(const std::string& database, const std::string& user, const std::string& password,
                      std::string* error);
  // A data source on a database of this cluster (over TCP on loopback).
  OdbcDataSource DataSource(const std::string& name, const std::string& database) const;
  // Runs psql as the superuser over the socket: -At, stop on the first
  // error, client encoding UTF8. Returns its exit code.
  int Psql(const std::string& database, const std::string& sql, std::string* output) const;
  // The same psql as a child that runs on (e.g. one that holds a lock).
  Child PsqlChild(const std::string& database, const std::string& sql) const;
  // Restarts the server on its folder and port ("fast": every session is
  // ended); false with a reason in error.
  bool Restart(std::string* error);

 private:
  std::string dir_;
  std::string socketDir_;
  int port_ = 0;
  int guardFd_ = -1;  // closing it tells the guard to stop the cluster
  int doneFd_ = -1;   // reaches its end when the guard is done
};

class HeldListener {
 public:
  HeldListener() = default;
  ~HeldListener();
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;

  // Listens on a port of 127.0.0.1 chosen by the kernel; false on failure.
  bool Start();
  int Port() const { return port_; }
  // Waits until n connections were accepted in all; false on time-out.
  bool WaitAccepted(int n, int timeoutMs);
  // From now on joins every connection to 127.0.0.1:port.
  void Forward(int port);

 private:
  void Loop();
  void Wake();
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int accepted_ = 0;
  int forwardPort_ = 0;
  bool stop_ = false;
};

}  // namespace zt
