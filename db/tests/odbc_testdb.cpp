// odbc_testdb.cpp - ODBC files for a test root and a private PostgreSQL
// cluster (see odbc_testdb.h).
#include "db/tests/odbc_testdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "testsupport/testsupport.h"

// Prepares what the ODBC tests run against: driver and data source files under a test root, a
// throw-away PostgreSQL server, and a loopback listener that keeps its clients waiting.
// PgCluster::Start builds the folder, starts a guard process, runs initdb and then the server;
// Psql, DataSource and Restart rely on the port it chose, and Stop works by closing the pipe the
// guard waits on. HeldListener runs one thread over its sockets; other threads reach it through
// fields under its mutex and a byte in its wake pipe. Data sources are plain values until
// WriteOdbcConfig puts them into the ini files.
extern char** environ;

namespace zt {

namespace {

const char kDriverDir[] = "/usr/lib/x86_64-linux-gnu/odbc";
const char kPgBin[] = "/usr/lib/postgresql/15/bin";

bool IsRoot() { return geteuid() == 0; }

// initdb and pg_ctl refuse root: as root they run as postgres.
std::vector<std::string> AsPostgres(std::vector<std::string> argv) {
  // The "--" ends runuser's own options, so that a later "-D" goes to the command: {initdb, -D, x}
  // becomes {runuser, -u, postgres, --, initdb, -D, x}.
  if (IsRoot()) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return argv;
}

std::string RootOr(const std::string& root) { return root.empty() ? Root() : root; }

}  // namespace

// Timeout is in milliseconds: a writer waits up to 30 seconds for another one's lock on the
// database file before its statement fails, which tests with several writing processes depend on.
OdbcDataSource SqliteDataSource(const std::string& name, const std::string& databasePath) {
  // NOW() as PostgreSQL has it, from the suite's extension (the driver
  // passes over a missing file).
  return {name, "SQLite3",
          {{"Database", databasePath}, {"Timeout", "30000"}, {"LoadExt", BinDir() + "/libzuvasqlite.so"}}};
}

std::string OdbcConfigDir(const std::string& root) { return RootOr(root) + "/lib/ZUVABOX/odbc"; }

// Meant to stand directly before a command in a shell line, hence the blank at the end. ODBCSYSINI
// names the folder and ODBCINI the file in it, so tools such as isql see the same sources as the
// tests.
std::string OdbcEnvPrefix(const std::string& root) {
  std::string dir = OdbcConfigDir(root);
  return "ODBCSYSINI='" + dir + "' ODBCINI='" + dir + "/odbc.ini' ";
}

// Each source's driver must be one of the section names written to odbcinst.ini here, since the
// driver manager looks the library up by that name. Sources keep the order of the vector.
void WriteOdbcConfig(const std::vector<OdbcDataSource>& sources, const std::string& root) {
  std::string dir = OdbcConfigDir(root);
  std::filesystem::create_directories(dir);
  std::string inst;
  inst += "[SQLite3]\nDriver=" + std::string(kDriverDir) + "/libsqlite3odbc.so\nThreading=2\n\n";
  inst += "[PostgreSQL Unicode]\nDriver=" + std::string(kDriverDir) + "/psqlodbcw.so\nThreading=2\n";
  WriteFile(dir + "/odbcinst.ini", inst);
  std::string ini;
  for (const auto& s : sources) {
    ini += "[" + s.name + "]\nDriver=" + s.driver + "\n";
    for (const auto& [key, value] : s.attributes) ini += key + "=" + value + "\n";
    ini += "\n";
  }
  WriteFile(dir + "/odbc.ini", ini);
}

PgCluster::~PgCluster() { Stop(); }

// Returns false with the reason in error, if given, after stopping whatever already runs. The
// guard starts before initdb, so from then on each failure also removes the folder.
bool PgCluster::Start(std::string* error) {
  // Copies the reason first and then cleans up; callers build the text before the call, so
  // server.log is read while the folder still exists.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    Stop();
    return false;
  };
  char templ[] = "/tmp/zuvapg.XXXXXX";
  if (!mkdtemp(templ)) return fail("mkdtemp failed");
  dir_ = templ;
  socketDir_ = dir_ + "/sock";
  mkdir(socketDir_.c_str(), 0700);
  if (IsRoot()) {
    // postgres cannot enter root's folders: the cluster belongs to it
    struct passwd* pw = getpwnam("postgres");
    if (!pw) return fail("no user postgres");
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || chown(socketDir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return fail("chown failed");
    }
  }

  // The guard: a shell that waits for its input (fd 3) to close - at Stop,
  // or at the end of this process however it ends - and then stops the
  // server and removes the folder. It runs detached (the shell that starts
  // it exits at once), so that killing this process and its children, as
  // ctest does on a time-out, leaves it alive to clean up. It holds fd 4
  // open until it is done, which tells Stop when the cluster is gone.
  int in[2], done[2];
  if (pipe2(in, O_CLOEXEC) != 0) return fail("pipe2 failed");
  if (pipe2(done, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return fail("pipe2 failed");
  }
  std::string stop = IsRoot() ? "/usr/sbin/runuser -u postgres -- " : "";
  stop += std::string(kPgBin) + "/pg_ctl -D \"$1/data\" -m immediate -w stop";
  // The guard reads from fd 3 because a shell gives background commands /dev/null as standard
  // input. Nothing is ever written to the pipe, so read returns only at its end. The semicolons
  // let rm run even when pg_ctl fails, as it does when no server was started yet.
  std::string script = "( read -r _ <&3; " + stop + "; rm -rf \"$1\" ) 3<&3 4>&4 & exit 0";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // dup2 leaves fd 3 and 4 without the close-on-exec flag, so these two ends alone pass into the
  // shell.
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  posix_spawn_file_actions_adddup2(&fa, done[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own keeps signals sent to this process's group or terminal away from the
  // guard.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), "zuvapg-guard", dir_.c_str(), nullptr};
  const std::vector<std::string> env = GuardEnvironment();  // the test support's reaper leaves it alone
  // The pointers lead into the strings of env, which must stay unchanged until posix_spawn has
  // returned.
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The guard has its own copies now. If done[1] stayed open here, the read in Stop would never
  // see the end of the pipe.
  close(in[0]);
  close(done[1]);
  if (rc != 0) {
    close(in[1]);
    close(done[0]);
    return fail("cannot start the guard");
  }
  // Collects only the starting shell, which exits at once; the guard goes on in the background.
  waitpid(pid, nullptr, 0);
  // The write end is close-on-exec, so the server and other programs started later don't inherit
  // it. A copy in one of them would keep the guard waiting after this process has closed its own.
  guardFd_ = in[1];
  doneFd_ = done[0];

  // Local trust lets Psql in through the socket without a password, while ODBC connections over
  // TCP must give the right one, so a wrong password can be tested.
  RunResult r = Run(AsPostgres({std::string(kPgBin) + "/initdb", "-D", dir_ + "/data", "-U", "postgres",
                                "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C",
                                "--no-sync"}),
                    120000);
  if (r.exitCode != 0) return fail("initdb failed: " + r.output);

  // The port was free a moment ago; another test may take it first.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreeLoopbackPort();
    // Syncing is switched off for speed; the data need not outlive a crash, as the folder is
    // deleted at the end.
    std::string options = "-c listen_addresses=127.0.0.1 -c port=" + std::to_string(port_) +
                          " -c unix_socket_directories=" + socketDir_ +
                          " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
    // pg_ctl gives up after 60 seconds, before the 90 seconds of Run, so a slow start ends with
    // pg_ctl's own message.
    r = Run(AsPostgres({std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w",
                        "-t", "60", "-o", options, "start"}),
            90000);
    if (r.exitCode == 0) return true;
  }
  return fail("pg_ctl start failed: " + r.output + ReadFile(dir_ + "/server.log"));
}

// Can be called again, as the destructor does after a failed Start: each descriptor is closed once
// and then set to -1.
void PgCluster::Stop() {
  if (guardFd_ >= 0) {
    close(guardFd_);
    guardFd_ = -1;
  }
  if (doneFd_ >= 0) {
    // the guard closes its end when the cluster is stopped and removed
    char buf[64];
    struct pollfd p = {doneFd_, POLLIN, 0};
    // The guard writes nothing, so read returns 0 once its end is closed. If that takes longer
    // than 60 seconds, poll returns 0 and the wait is given up.
    while (poll(&p, 1, 60000) > 0 && read(doneFd_, buf, sizeof buf) > 0) {
    }
    close(doneFd_);
    doneFd_ = -1;
  }
}

// Connects as the superuser through the socket folder; the port is still needed because it is part
// of the socket's file name. -At prints bare rows with '|' between columns, and -X keeps a user's
// psqlrc from changing that.
int PgCluster::Psql(const std::string& database, const std::string& sql, std::string* output) const {
  RunResult r = Run({std::string(kPgBin) + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", socketDir_, "-p",
                     std::to_string(port_), "-U", "postgres", "-d", database, "-c", sql},
                    60000, {"PGCLIENTENCODING=UTF8"});
  if (output) *output = r.output;
  // -2 tells a time-out from psql's own exit codes, which are not negative.
  return r.timedOut ? -2 : r.exitCode;
}

// Same session as Psql, but returns while the SQL is still running, so a test can hold a lock in
// it and go on working.
Child PgCluster::PsqlChild(const std::string& database, const std::string& sql) const {
  return Spawn({std::string(kPgBin) + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", socketDir_, "-p",
                std::to_string(port_), "-U", "postgres", "-d", database, "-c", sql},
               {"PGCLIENTENCODING=UTF8"});
}

// The port stays the same, so data sources already written remain valid. Fast mode ends open
// sessions instead of waiting for their clients to leave.
bool PgCluster::Restart(std::string* error) {
  // pg_ctl restart starts the server with the options of its last start.
  RunResult r = Run(AsPostgres({std::string(kPgBin) + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log",
                                "-w", "-t", "60", "-m", "fast", "restart"}),
                    90000);
  if (r.exitCode != 0 && error) *error = r.output + ReadFile(dir_ + "/server.log");
  return r.exitCode == 0;
}

// Two calls, because CREATE DATABASE can't run inside a transaction and psql sends one -c string
// as a single one. template0 permits an encoding other than that of the default template.
bool PgCluster::CreateDatabase(const std::string& database, const std::string& user, const std::string& password,
                               std::string* error) {
  std::string out;
  // names and password come from the test itself
  if (Psql("postgres", "CREATE ROLE \"" + user + "\" LOGIN PASSWORD '" + password + "'", &out) != 0 ||
      Psql("postgres",
           "CREATE DATABASE \"" + database + "\" OWNER \"" + user + "\" ENCODING 'UTF8' TEMPLATE template0", &out) !=
          0) {
    if (error) *error = out;
    return false;
  }
  return true;
}

// Carries no user or password; these come with each connect. The numeric address means TCP, and so
// the cluster's password check.
OdbcDataSource PgDataSource(const std::string& name, int port, const std::string& database) {
  return {name,
          "PostgreSQL Unicode",
          {{"Servername", "127.0.0.1"}, {"Port", std::to_string(port)}, {"Database", database}}};
}

OdbcDataSource PgCluster::DataSource(const std::string& name, const std::string& database) const {
  return PgDataSource(name, port_, database);
}

// The thread is joined before the descriptors are closed, since Loop polls them until it sees
// stop_.
HeldListener::~HeldListener() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
  }
  for (int fd : {listenFd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

// Port 0 in the address lets the system pick a free one, and getsockname reads it back. The thread
// starts last, when all that Loop uses is in place.
bool HeldListener::Start() {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return false;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// Counts connections accepted since Start, including those closed since. With a time-out of 0 it
// only tests the present count: WaitAccepted(1, 0) is true if one has arrived.
bool HeldListener::WaitAccepted(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return accepted_ >= n; });
}

// Connections held so far and those accepted later are joined to this port. The port is set before
// the wake-up, so the pass it causes finds it.
void HeldListener::Forward(int port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forwardPort_ = port;
  }
  Wake();
}

void HeldListener::Wake() {
  char b = 1;
  // The write end does not block. A full pipe still holds unread bytes, so poll returns for those.
  if (write(wake_[1], &b, 1) < 0) {
    // the pipe is full: the loop wakes anyway
  }
}

namespace {

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the test process.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Each pass reads the shared fields, joins held connections if a port is set, waits, and then
// handles what poll reported. The mutex is not held during poll, or Forward and the destructor
// would block on it.
void HeldListener::Loop() {
  std::vector<int> held;
  std::vector<std::pair<int, int>> joined;  // accepted end, target end
  for (;;) {
    int forward = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      forward = forwardPort_;
    }
    if (forward) {
      // What a client sent while held waits in its socket's buffer and is passed on after the
      // join. If the target can't be reached, the client's connection is closed.
      for (int fd : held) {
        int target = ConnectLoopback(forward);
        if (target < 0) {
          close(fd);
          continue;
        }
        joined.emplace_back(fd, target);
      }
      held.clear();
    }
    // Rebuilt each pass: the listener is at 0, the wake pipe at 1, and pair i at 2+2i and 3+2i.
    // Held connections are not polled, so nothing they send is read.
    std::vector<pollfd> fds = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto& [a, b] : joined) {
      fds.push_back({a, POLLIN, 0});
      fds.push_back({b, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      char drain[64];
      // Ends when the pipe is empty, because its read end does not block. The shared fields are
      // read after this, at the top of the next pass, so no change is missed.
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Goes to held even when a port is set; the next pass joins it before polling.
        held.push_back(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        ++accepted_;
        cv_.notify_all();
      }
    }
    std::vector<std::pair<int, int>> still;
    for (size_t i = 0; i < joined.size(); ++i) {
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        // Tests for any event, not just POLLIN, so that a hang-up or error reaches read and closes
        // the pair. For pair 1, side 1, the index is 2+2+1 = 5, its target end.
        if (!fds[2 + 2 * i + side].revents) continue;
        int from = side ? joined[i].second : joined[i].first;
        int to = side ? joined[i].first : joined[i].second;
        char buf[65536];
        ssize_t n = read(from, buf, sizeof buf);
        // The end of either side closes both. Data beyond one buffer stays in the socket, and the
        // next poll reports it again.
        open = n > 0 && WriteAll(to, buf, static_cast<size_t>(n));
      }
      if (open) {
        still.push_back(joined[i]);
      } else {
        close(joined[i].first);
        close(joined[i].second);
      }
    }
    joined.swap(still);
  }
  for (int fd : held) close(fd);
  for (auto& [a, b] : joined) {
    close(a);
    close(b);
  }
}

}  // namespace zt
