// A stop of the socket web server against its kept-alive connections and a
// page template still running: the connections end within the stop's bound,
// and nothing of the old start answers or writes through a database slot
// that a new start has handed to another data source.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/profile.h"
#include "db/tests/odbc_testdb.h"
#include "net/httpd.h"
#include "net/listener.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

// One answer on a kept connection: the head, then as much body as its
// Content-Length says (a template's answer has one). "" when the connection
// ended or nothing came within ms.
std::string ReadAnswer(int s, int ms) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[4096];
  for (;;) {
    const size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = out.find("Content-Length: ");
      if (at != std::string::npos && at < end &&
          out.size() >= end + 4 + strtoul(out.c_str() + at + 16, nullptr, 10)) {
        return out;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{s, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return "";
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return "";
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Body(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string Sqlite(const std::string& db, const std::string& sql) {
  std::string out;
  zt::Shell("sqlite3 '" + db + "' \"" + sql + "\" 2>&1", &out);
  return out;
}

TEST(HttpStop, KeptConnectionsEndAndOldSlotsStayTheirs) {
  const std::string a = zt::Root() + "/a.db", b = zt::Root() + "/b.db";
  for (const auto& [db, text] : {std::pair{a, "from a"}, std::pair{b, "from b"}}) {
    ASSERT_EQ(Sqlite(db, std::string("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('") + text + "');"), "");
  }
  zt::WriteOdbcConfig({zt::SqliteDataSource("pagea", a), zt::SqliteDataSource("pageb", b)});
  const std::string docroot = zt::Root() + "/www/";
  zt::Shell("mkdir -p '" + docroot + "'");
  // the statement after the query runs on whatever the host's slot is by then
  zt::WriteFile(docroot + "page.dbhtml",
                "<SELECT v FROM t WHERE v LIKE 'from%'>$v$</SELECT>"
                "<INSERT INTO t VALUES ('$tag$')></INSERT>");
  const int port = zt::FreeLoopbackPort();
  ASSERT_GT(port, 0);
  ProfileSetYesNo("http", "online", 1);
  ProfileSetString("http00", "docroot", docroot.c_str());
  ProfileSetInt("http00", "port", port);
  ProfileSetString("http00", "dsn", "pagea");
  ASSERT_EQ(HttpInterfaceStart(), 1);

  const auto get = [](int s, const char* tag) {
    const std::string request = std::string("GET /page.dbhtml?tag=") + tag + " HTTP/1.1\r\nHost: x\r\n\r\n";
    return zt::SendAll(s, request);
  };
  const int kept = zt::Connect("127.0.0.1", port);
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(get(kept, "first"));
  const std::string first = ReadAnswer(kept, 10000);
  ASSERT_EQ(Body(first), "from a") << first;
  EXPECT_NE(first.find("Connection: keep-alive"), std::string::npos) << first;

  // a.db locked: the next page's query waits past the stop's bound
  const std::string locked = zt::Root() + "/locked", release = zt::Root() + "/release";
  struct Locker {
    std::string release;
    std::thread thread;
    void Unlock() {
      if (!thread.joinable()) return;
      zt::WriteFile(release, "");
      thread.join();
    }
    ~Locker() { Unlock(); }
  } locker{release, std::thread([&] {
             zt::Shell("printf 'BEGIN EXCLUSIVE;\\n.shell touch %s\\n.shell while [ ! -e %s ]; do sleep 0.05; "
                       "done\\nCOMMIT;\\n' '" + locked + "' '" + release + "' | sqlite3 '" + a +
                       "' >/dev/null 2>&1");
           })};
  ASSERT_TRUE(zt::WaitFor([&] { return access(locked.c_str(), F_OK) == 0; }, 10000));
  const int late = zt::Connect("127.0.0.1", port);
  ASSERT_GE(late, 0);
  ASSERT_TRUE(get(late, "late"));
  // its head leaves before the template runs
  char c;
  pollfd p{late, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  EXPECT_EQ(recv(late, &c, 1, MSG_PEEK), 1);

  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(HttpInterfaceStop(), 1);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::milliseconds(kNetListenerStopMs + 5000));
  // the kept connection was ended by the stop, not by its idle time
  pollfd k{kept, POLLIN, 0};
  EXPECT_EQ(poll(&k, 1, 0), 1);
  EXPECT_LE(recv(kept, &c, 1, MSG_DONTWAIT), 0);

  // the slot of the old start's host, were it given back, goes to b
  ProfileSetString("http00", "dsn", "pageb");
  ASSERT_EQ(HttpInterfaceStart(), 1);
  locker.Unlock();
  // nothing answers on the old connection
  get(kept, "old");
  EXPECT_EQ(ReadAnswer(kept, 2000), "");
  close(kept);
  // the running page ends, its statement in its own source
  EXPECT_TRUE(zt::WaitFor([&] { return Sqlite(a, "SELECT v FROM t WHERE v='late';") == "late\n" ||
                                       Sqlite(b, "SELECT v FROM t WHERE v='late';") == "late\n"; },
                          40000));
  EXPECT_EQ(Sqlite(a, "SELECT v FROM t WHERE v='late';"), "late\n");
  EXPECT_EQ(Sqlite(b, "SELECT v FROM t WHERE v<>'from b';"), "");
  close(late);

  // a new connection gets the new source
  const int fresh = zt::Connect("127.0.0.1", port);
  ASSERT_GE(fresh, 0);
  ASSERT_TRUE(get(fresh, "fresh"));
  EXPECT_EQ(Body(ReadAnswer(fresh, 10000)), "from b");
  close(fresh);
  EXPECT_EQ(Sqlite(b, "SELECT v FROM t WHERE v<>'from b';"), "fresh\n");
  EXPECT_EQ(HttpInterfaceStop(), 1);
}

}  // namespace
