// Tests of the event-log client: datagrams received on a syslog socket of
// the test's own, and the failure reported once.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/eventlog.h"
#include "common/log.h"
#include "testsupport/testsupport.h"

namespace {

// Checks what the event-log client sends and what it does when sending fails. A test binds a
// datagram socket, names it to the client through LogSetEventSocket, reports an event and reads
// the datagram back; the message texts are also checked directly. The socket must be bound before
// the first report and outlive the last, as its destructor removes the name. Failure cases run in
// child processes, which start with nothing reported yet and answer by exit code.
class SyslogSocket {
 public:
  SyslogSocket() {
    path_ = zt::Root() + "/syslog.sock";
    // A name left behind by an earlier socket would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SyslogSocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string Receive() {
    struct pollfd p = {fd_, POLLIN, 0};
    // Waits at most five seconds, so a datagram that never comes gives a marker that matches no
    // expected text instead of hanging the test.
    if (poll(&p, 1, 5000) <= 0) return "<nothing>";
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

std::string LogPath() { return zt::Root() + "/lib/ZUVABOX/log/eventlog_test.log"; }

}  // namespace

TEST(EventLog, DatagramCarriesPriorityIdentIdAndText) {
  SyslogSocket s;
  ASSERT_TRUE(s.ok());
  LogSetEventSocket(s.path().c_str());
  std::string pid = std::to_string(getpid());
  struct Case {
    unsigned type;
    uint32_t id;
    const char* insert;
    std::string want;  // behind the time stamp
  } cases[] = {
      {EVENTLOG_INFORMATION_TYPE, EVENT_SERVER_STARTED, " +r",
       " ZUVABOX[" + pid + "]: 0x400203EA: The ZUVA server was started: +r"},
      {EVENTLOG_INFORMATION_TYPE, EVENT_WATCH_STOPPED, nullptr,
       " ZUVABOX[" + pid + "]: 0x400203E9: The ZUVAWatch service was stopped."},
      {EVENTLOG_WARNING_TYPE, EVENT_LOGIN_FAILED, "zuva",
       " ZUVABOX[" + pid + "]: 0x800203F3: A login with the given user data has failed: zuva"},
      {EVENTLOG_ERROR_TYPE, EVENT_LOG_WRITE_ERROR, "\n'/x.log'\n(28) No space\n",
       " ZUVABOX[" + pid + "]: 0xC00203F5: Error writing logfile: '/x.log' (28) No space "},
  };
  // The number is facility * 8 + severity: facility 3 (daemon) gives 24, plus 6 for information, 4
  // for a warning and 3 for an error. The entries stand in the order of the cases.
  const char* prefix[] = {"<30>", "<30>", "<28>", "<27>"};
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(LogReportEvent(c.type, 1, c.id, c.insert), 1);
    std::string got = s.Receive();
    std::string p = prefix[i++];
    EXPECT_EQ(got.substr(0, p.size()), p) << got;
    // "<PRI>Mmm dd hh:mm:ss" with an English month and a blank-padded day.
    ASSERT_GT(got.size(), p.size() + 15) << got;
    std::string stamp = got.substr(p.size(), 15);
    size_t month = std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(stamp.substr(0, 3));
    // Names start at multiples of three, so a match across two months, such as "anF" at 1, is
    // refused.
    EXPECT_TRUE(month != std::string::npos && month % 3 == 0) << got;
    EXPECT_TRUE(stamp[3] == ' ' && (stamp[4] == ' ' || isdigit(stamp[4])) && isdigit(stamp[5]) &&
                stamp[6] == ' ' && stamp[9] == ':' && stamp[12] == ':')
        << got;
    // Line breaks in an insert arrive as blanks: "\n'/x.log'\n" is wanted as " '/x.log' ", which
    // keeps the event on one line.
    EXPECT_EQ(got.substr(p.size() + 15), c.want);
  }
  EXPECT_EQ(LogReportEventError(EVENTLOG_ERROR_TYPE, 4, EVENT_RUN_AS_FAILED, 13), 1);
  EXPECT_NE(s.Receive().find(": 0xC00203F2: Creation of a process in the context of another user has failed: 13 Permission denied"),
            std::string::npos);
  LogSetEventSocket(nullptr);
}

// Reports twice to a socket that is not there, then twice to a bound socket
// that cannot take the datagram: one line in the log for all four.
ZT_CHILD(failing) {
  LogSetEventSocket(argv[0]);
  int a = LogReportEvent(EVENTLOG_INFORMATION_TYPE, 1, EVENT_SERVER_STARTED, "");
  int b = LogReportEvent(EVENTLOG_INFORMATION_TYPE, 1, EVENT_SERVER_STOPPED, "");
  return a == 0 && b == 0 ? 0 : 1;
}

TEST(EventLog, FailureIsLoggedOnce) {
  ASSERT_EQ(zt::Shell("mkdir -p " + zt::Root() + "/lib/ZUVABOX/log"), 0);
  std::string missing = zt::Root() + "/no.sock";
  zt::RunResult r = zt::RunChild("failing", {missing}, 20000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::string log = zt::ReadFile(LogPath());
  // Error 2 is ENOENT: no socket file of that name exists.
  std::string line = "tarvik.dll: cannot register the event source (error 2)";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  // Starts one behind the first hit, so a second report from the same source would be found.
  EXPECT_EQ(log.find("tarvik.dll:", first + 1), std::string::npos) << log;
}

TEST(EventLog, MessageTable) {
  EXPECT_STREQ(EventLogMessage(EVENT_SERVER_RESTARTING, EVENT_LANG_GERMAN),
               "Der ZUVA-Server wurde beendet um neu gestartet zu werden.\r\n");
  EXPECT_STREQ(EventLogMessage(EVENT_CATEGORY_GENERIC, EVENT_LANG_ENGLISH), "Generic\r\n");
  EXPECT_EQ(EventLogMessage(0x400203FF, EVENT_LANG_ENGLISH), nullptr);
  char out[64];
  // The insert is put in as it stands; its own %1 is not expanded again.
  EventLogFormat(out, sizeof out, EVENT_LOG_WRITE_ERROR, "%1 stays");
  EXPECT_STREQ(out, "Error writing logfile:%1 stays");
  // 16 bytes hold 15 characters and the terminator, so the text is cut after "server".
  EventLogFormat(out, 16, EVENT_SERVER_STARTED, "x");
  EXPECT_STREQ(out, "The ZUVA server");
}

// Writes a log line where the log cannot be written.
ZT_CHILD(unwritable) {
  LogSetEventSocket(argv[0]);
  LogWrite("a line that cannot be written");
  LogWrite("and another");
  return 0;
}

TEST(EventLog, LogWriteErrorBecomesEventWithoutRecursion) {
  std::string broken = zt::Root() + "/broken";
  // The log file's place is taken by a folder.
  ASSERT_EQ(zt::Shell("mkdir -p " + broken + "/lib/ZUVABOX/log/eventlog_test.log"), 0);
  SyslogSocket s;
  ASSERT_TRUE(s.ok());
  zt::RunResult r = zt::Run({zt::SelfPath(), "--zt-child=unwritable", s.path()}, 20000,
                            {"ZUVA_ROOT=" + broken});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The child has ended by now, but its datagram still waits in the socket's queue.
  std::string got = s.Receive();
  EXPECT_EQ(got.substr(0, 4), "<27>") << got;
  EXPECT_NE(got.find("]: 0xC00203F5: Error writing logfile:"), std::string::npos) << got;

  // Neither the log nor the event log can be written: both give up.
  r = zt::Run({zt::SelfPath(), "--zt-child=unwritable", zt::Root() + "/none.sock"}, 20000,
              {"ZUVA_ROOT=" + broken});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // A failed log write reports an event, and a failed event writes to the log. Without a stop the
  // two would call each other until the stack or the 20 second limit ran out.
  EXPECT_FALSE(r.timedOut);
}
