// dmtp_test.cpp - the DMTP service in this process with a scripted callback
// as dialog manager, over sockets on 127.0.0.1 and [::1]; the record's
// texts and the client list.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audioapi.h"
#include "common/csection.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/profile.h"
#include "common/shm.h"
#include "common/strings.h"
#include "net/dmtp/dmtp.h"
#include "net/dmtp/dmtp_clients.h"
#include "net/dmtp/tests/dmtptest.h"
#include "net/tests/nettest.h"
#include "net/socket.h"
#include "testsupport/testsupport.h"

using dmtptest::Client;
using dmtptest::kServer;
using dmtptest::WithoutContinue;

namespace {

// --- the record's texts and tests -------------------------------------------

TEST(DmtpRecord, StatusTexts) {
  // The German texts are single-byte Latin-1. The literals are split after \xFC and \xDC because a
  // hex escape takes in every hex digit that follows, and the b of "bertragen" is one. The two
  // languages cover different codes: 100 has a text in English alone, 202, 609, 612 and 613 in
  // German alone.
  struct Case {
    int code;
    const char* de;
    const char* en;
  } const cases[] = {
      {100, "Unbekannt", "Continue"},
      {101, "Nummer wird gew\xE4hlt", "Dialing"},
      {103, "Daten werden \xFC" "bertragen", "Transmitting"},
      {200, "Vorgang erfolgreich", "OK"},
      {202, "Inaktiv", "Unknown"},
      {408, "Timeout", "Request timeout"},
      {503, "Service nicht verf\xFC" "gbar", "Service Unavailable"},
      {609, "Serververbindungfehler", "Unknown"},
      {612, "Abbruch w\xE4hrend der \xDC" "bertragung", "Unknown"},
      {613, "Fehler bei der Auftragsweitergabe", "Unknown"},
      {0, "Unbekannt", "Unknown"},
      {99, "Unbekannt", "Unknown"},
      {700, "Unbekannt", "Unknown"},
      {-1, "Unbekannt", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(DmtpStatusTextDe(c.code), c.de) << c.code;
    EXPECT_STREQ(DmtpStatusText(c.code), c.en) << c.code;
  }
}

TEST(DmtpRecord, SetsAndNames) {
  std::vector<int> retryable, busy;
  // Sweeps 0 to 999 instead of asking for the expected codes, so that a code wrongly added to a
  // set fails too. Both busy codes, 503 and 601, are also retryable.
  for (int code = 0; code < 1000; code++) {
    if (DmtpIsRetryable(code)) retryable.push_back(code);
    if (DmtpIsBusy(code)) busy.push_back(code);
  }
  EXPECT_EQ(retryable, (std::vector<int>{503, 600, 601, 602, 603, 606, 609}));
  EXPECT_EQ(busy, (std::vector<int>{503, 601}));
  // A version holds the major number in the high four bits and the minor one in the low four: 17
  // is 0x11, 1.1, and 32 is 0x20, 2.0. Values without a name of their own, such as 31 and 33, read
  // as DMTP/0.9.
  struct {
    uint32_t version;
    const char* name;
  } const versions[] = {{9, "DMTP/0.9"}, {16, "DMTP/1.0"}, {17, "DMTP/1.1"}, {32, "DMTP/2.0"},
                        {31, "DMTP/0.9"}, {0, "DMTP/0.9"},  {33, "DMTP/0.9"}};
  for (const auto& v : versions) EXPECT_STREQ(DmtpVersionName(v.version), v.name) << v.version;
  struct {
    uint32_t service;
    const char* name;
  } const services[] = {{0, ""}, {1, "Statusabfrage"}, {100, "Unbekannter Dienst"}, {101, "Faxversand"},
                        {102, "Riben"}, {2, "Unbekannt"}, {103, "Unbekannt"}};
  for (const auto& s : services) EXPECT_STREQ(DmtpServiceName(s.service), s.name) << s.service;
}

TEST(DmtpRecord, SanitizeTouchesEveryTextFieldAndNothingElse) {
  DmtpRequest r;
  // The pointers and numbers in the record are overwritten as well, so this record may be looked
  // at byte by byte but never released.
  memset(&r, '\'', sizeof r);  // every byte an apostrophe, text or not
  // texts and sizes run in parallel and osUser must stay last in both: the loops treat index 16 as
  // the one field without a terminator.
  char* texts[] = {r.contentType, r.source, r.target, r.user, r.pass, r.email, r.client, r.clientId,
                   r.sourceName, r.targetName, r.guid, r.tsid, r.clip, r.iwa_name, r.iwa_domain, r.iwa_sid,
                   r.osUser};
  size_t sizes[] = {sizeof r.contentType, sizeof r.source, sizeof r.target, sizeof r.user, sizeof r.pass,
                    sizeof r.email, sizeof r.client, sizeof r.clientId, sizeof r.sourceName,
                    sizeof r.targetName, sizeof r.guid, sizeof r.tsid, sizeof r.clip, sizeof r.iwa_name,
                    sizeof r.iwa_domain, sizeof r.iwa_sid, sizeof r.osUser};
  // The last field without a terminator: the sanitiser stays inside it.
  for (int i = 0; i < 16; i++) texts[i][sizes[i] - 1] = 0;
  DmtpSanitizeRequest(&r);
  // Marks the offsets that must have become backticks. The first 16 fields count without their
  // last byte, which holds the terminator, and osUser counts in full. A text field added to the
  // record needs an entry in both arrays, or its changed bytes fail the check for untouched ones.
  std::vector<bool> isText(sizeof r, false);
  for (int i = 0; i < 17; i++) {
    size_t at = static_cast<size_t>(texts[i] - reinterpret_cast<char*>(&r));
    size_t n = i < 16 ? sizes[i] - 1 : sizes[i];
    for (size_t k = 0; k < n; k++) isText[at + k] = true;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  for (size_t k = 0; k < sizeof r; k++) {
    // Three kinds of byte: text must be a backtick, the terminators set above are zero and pass,
    // and whatever else there is must still be the apostrophe of the memset.
    if (isText[k]) {
      ASSERT_EQ(bytes[k], '`') << "offset " << k;
    } else if (bytes[k] != 0) {
      ASSERT_EQ(bytes[k], '\'') << "offset " << k;
    }
  }
  char text[] = "O'Neil's";
  DmtpSanitizeString(text);
  EXPECT_STREQ(text, "O`Neil`s");
}

TEST(DmtpRecord, Versions) {
  // The protocol name is matched without case. Versions above 2.0 come down to 32, while another
  // protocol, a malformed number or an empty token gives 9. A second minor digit does not count:
  // DMTP/1.15 is 17 like DMTP/1.1.
  struct {
    const char* token;
    uint32_t version;
  } const cases[] = {{"DMTP/1.1", 17}, {"dmtp/1.0", 16}, {"Dmtp/2.0", 32}, {"DMTP/3.0", 32},
                     {"DMTP/0.0", 9},  {"DMTP/1.x", 9},  {"HTTP/1.1", 9},  {"", 9},
                     {"DMTP/", 9},     {"DMTP/0.9", 9},  {"DMTP/1.15", 17}, {"DMTP/9.9", 32}};
  for (const auto& c : cases) EXPECT_EQ(DmtpParseVersion(c.token), c.version) << c.token;
}

TEST(DmtpRecord, RequestIdsWrap) {
  // The ids run through 0x10000 to 0x1FFFF, which is 65536 values, so as many further calls must
  // end at the first id again. This holds while no other thread draws an id during the loop.
  int first = DmtpNewRequestId();
  ASSERT_GE(first, 0x10000);
  ASSERT_LE(first, 0x1FFFF);
  int last = first;
  for (int i = 0; i < 0x10000; i++) {
    int id = DmtpNewRequestId();
    ASSERT_GE(id, 0x10000);
    ASSERT_LE(id, 0x1FFFF);
    ASSERT_EQ(id, last == 0x1FFFF ? 0x10000 : last + 1);
    last = id;
  }
  EXPECT_EQ(last, first);
}

// --- the scripted dialog manager ------------------------------------------------

struct Script {
  // Held by the callback, which the service calls on its connection threads, and by the test
  // thread whenever it changes or reads the script while the service runs.
  std::mutex lock;
  int ringAnswer = 4;  // answer to event 7
  int jobAnswer = 0;   // event 16
  int callAnswer = 0;  // event 1
  int finalStatus = 200;  // written at event 1; 0: the test writes
  std::string body;       // attached before the final status
  // seen
  int rings = 0;
  int ringType = -1;
  std::string caller, called;
  // Grows until TearDown takes it over, so the n-th job keeps its place and WaitJob can find it by
  // number. The records belong to the scripted dialogs, not to the connections, and stay valid
  // after a connection has closed.
  std::vector<DmtpRequest*> jobs;  // taken with event 16, not yet released
  std::vector<uint32_t> options;   // of every record passed
};
// The callback is a plain function without a context argument, so it finds the current test's
// script here. It has to be set before the callback is registered.
Script* g_script = nullptr;

// Plays the dialog manager. A job passes through event 7 (the ring, with caller and called
// module), event 16 (the record is handed over) and event 1 (the call, where the result may be
// written); the scripted answer decides at each whether it goes on. Checks here are EXPECTs
// because ASSERT needs a function returning void.
int ScriptedCallback(int id, int event, int argument, int length, const void* data) {
  Script& s = *g_script;
  std::lock_guard<std::mutex> g(s.lock);
  EXPECT_GE(id, 0x10000);
  EXPECT_LE(id, 0x1FFFF);
  switch (event) {
    case 7: {
      EXPECT_EQ(length, static_cast<int>(sizeof(AudioCallInfo)));
      const auto* ring = static_cast<const AudioRingInfo*>(data);
      s.rings++;
      s.ringType = argument;
      s.caller = ring->calling;
      s.called = ring->called;
      return s.ringAnswer;
    }
    case 16: {
      EXPECT_EQ(length, static_cast<int>(sizeof(DmtpRequest)));
      auto* r = static_cast<DmtpRequest*>(const_cast<void*>(data));
      // Noted before the answer is looked at, so that the options of a refused record can be
      // checked as well.
      s.options.push_back(r->options);
      // A negative answer leaves the record with the caller. Were it kept here too, TearDown would
      // release a record that is not the dialog's.
      if (s.jobAnswer >= 0) s.jobs.push_back(r);
      return s.jobAnswer;
    }
    case 1: {
      // Takes the newest job as the one being called, which fits tests that submit one job after
      // the other.
      if (s.callAnswer < 0 || s.jobs.empty()) return s.callAnswer;
      DmtpRequest* r = s.jobs.back();
      // The body has to be complete before the status is stored: the final status makes the
      // service answer, and the release store lets the thread that reads it see the body too. data
      // is a heap copy, whereas contentType points to a literal that nobody may free.
      if (!s.body.empty()) {
        r->response.data = strdup(s.body.c_str());
        r->response.length = static_cast<uint32_t>(s.body.size());
        r->response.contentType = "text/plain";
      }
      if (s.finalStatus) std::atomic_ref<int32_t>(r->status).store(s.finalStatus, std::memory_order_release);
      return s.callAnswer;
    }
    default:
      return 0;
  }
}

// Nothing in this file empties the log, so a search may also hit a line that an earlier test of
// the same process has written.
std::string DmtpLogText() {
  char path[ZUVA_MAX_PATH];
  LogGetPath(path, sizeof path, "dmtp.log");
  return zt::ReadFile(path);
}


// Runs the service inside the test process. A test sets its script, calls Start, talks through
// Client and checks the answers, the log and the script; TearDown then ends the service before it
// gives up the records the dialogs hold.
class DmtpService : public testing::Test {
 protected:
  Script script;
  int port = 0;

  // Done once for all tests of the fixture. They share one profile, so a setting that Start does
  // not write anew stays for the next test. ClientListOverConnections reads a counter of the
  // process entry chosen here.
  static void SetUpTestSuite() {
    ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
    ProcInfoOpen();
    ProcInfoSetCurrent(ProcInfoGetEntry(nullptr));
  }

  // Ports, times and callback are in place before DmtpStart, so the first connection already meets
  // them. Ports are drawn anew at each call. beatMs shortens the service's beat, so that waits of
  // a minute pass in a fraction of it. A failing ASSERT in here leaves Start, not the test that
  // called it.
  void Start(int connType, int beatMs = 5) {
    g_script = &script;
    port = zt::FreeLoopbackPort();
    ProfileSetInt("dmtp", "port", port);
    ProfileSetInt("dmtp", "sslport", zt::FreeLoopbackPort());
    // DMTP/2.0 starts beside it (the API library is in the program folder)
    ProfileSetInt("dmtp2", "port", zt::FreeLoopbackPort());
    ProfileSetInt("dmtp2", "sslport", zt::FreeLoopbackPort());
    ProfileSetInt("dmtp", "conntype", connType);
    DmtpTestTimes t;
    t.beatMs = beatMs;
    DmtpSetTestTimes(&t);
    ASSERT_EQ(DmtpSetInfoCallback(ScriptedCallback), 1);
    ASSERT_EQ(DmtpStart(), 1);
  }
  // The order matters: connection threads read the records and call the callback, so the sessions
  // must be gone, within about 5 s, before the records are released and the callback is removed.
  // It may run twice in one test, since KeepAliveAndCloseByConnType calls it by hand.
  void TearDown() override {
    DmtpStop();
    for (int i = 0; i < 500 && DmtpSessionCount() > 0; i++) usleep(10 * 1000);
    EXPECT_EQ(DmtpSessionCount(), 0);
    // The dialogs end: what they own goes with them.
    std::vector<DmtpRequest*> jobs;
    {
      std::lock_guard<std::mutex> g(script.lock);
      // The swap leaves the script's list empty, so a second TearDown finds nothing to release
      // again, and the release itself runs without the lock.
      jobs.swap(script.jobs);
    }
    for (DmtpRequest* r : jobs) DmtpJobReleased(r);
    // script dies with the fixture while g_script goes on pointing to it, so no call may come in
    // after this test.
    DmtpSetInfoCallback(nullptr);
    DmtpSetTestTimes(nullptr);
  }
  // Changes the four answers under one lock, so that a job never sees half of the old script. A
  // negative answer refuses; status 0 leaves the record's status to the test.
  void SetScript(int ring, int job, int call, int status) {
    std::lock_guard<std::mutex> g(script.lock);
    script.ringAnswer = ring;
    script.jobAnswer = job;
    script.callAnswer = call;
    script.finalStatus = status;
  }
  DmtpRequest* LastJob() {
    std::lock_guard<std::mutex> g(script.lock);
    return script.jobs.empty() ? nullptr : script.jobs.back();
  }
  // Sends a job and waits for the record its dialog took.
  DmtpRequest* Submit(Client& client, const std::string& request) {
    // Counted before the request is sent. Counted afterwards, a fast dialog could already have
    // added the job, and the wait would be for one that never comes.
    size_t n;
    {
      std::lock_guard<std::mutex> g(script.lock);
      n = script.jobs.size();
    }
    client.Send(request);
    return WaitJob(n + 1);
  }
  // Waits about 5 s for the n-th job, counted from 1, and returns null if it does not come, so
  // callers check before they touch the record.
  DmtpRequest* WaitJob(size_t n) {
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard<std::mutex> g(script.lock);
        if (script.jobs.size() >= n) return script.jobs[n - 1];
      }
      usleep(5000);
    }
    return nullptr;
  }
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The service publishes after it answered: waits for what the list shows.
template <typename F>
bool WaitFor(F done) {
  // 500 looks 10 ms apart, about 5 s. The condition is passed as a function because it has to read
  // the shared list or the log afresh each time.
  for (int i = 0; i < 500; i++) {
    if (done()) return true;
    usleep(10 * 1000);
  }
  return false;
}

TEST_F(DmtpService, RequestsAndAnswers) {
  Start(3);  // every answer closes the connection
  const std::string opt11 = "DMTP/1.1 200 OK\r\n" + kServer + "X-Options: 2047\r\nContent-Length: 0\r\n\r\n";
  const std::string opt20 = "DMTP/2.0 200 OK\r\n" + kServer +
                            "X-Options: 2047\r\nX-DM-Version: 32\r\nX-DM-Options: 1\r\nContent-Length: 0\r\n\r\n";
  const std::string bad11 = "DMTP/1.1 400 Bad Request\r\n" + kServer + "\r\n";
  const std::string ok11 = "DMTP/1.1 200 OK\r\n" + kServer + "\r\n";
  const std::string job = "SEND ortel.zbd DMTP/1.1\r\nto: 0301234\r\n";
  // Most rows sit on either side of a limit. From takes 127 characters and user 63, with trailing
  // blanks not counted. "x-other: " is 9 characters, so 249 more make a line of 258, the longest
  // accepted. The refused content length 67108865 is 64 MiB plus one byte. The job stays last
  // because LastJob is checked after the loops.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } const cases[] = {
      {"options 1.1", "OPTIONS * DMTP/1.1\r\n\r\n", opt11},
      {"options 2.0 any case", "options * dmtp/2.0\r\n\r\n", opt20},
      {"version above 2.0", "Options * DMTP/3.0\r\n\r\n", opt20},
      {"http version", "OPTIONS * HTTP/1.1\r\n\r\n",
       "DMTP/0.9 200 OK\r\n" + kServer + "X-Options: 2047\r\nContent-Length: 0\r\n\r\n"},
      {"unknown target", "SEND other.zbd DMTP/1.1\r\n\r\n", bad11},
      {"from 127", "OPTIONS * DMTP/1.1\r\nFrom: " + Repeat('1', 127) + "\r\n\r\n", opt11},
      {"from 128", "OPTIONS * DMTP/1.1\r\nfrom: " + Repeat('1', 128) + "\r\n\r\n", bad11},
      {"e-mail 128", "OPTIONS * DMTP/1.1\r\ne-mail:" + Repeat('m', 128) + "\r\n\r\n", bad11},
      {"user 63", "OPTIONS * DMTP/1.1\r\nuser: " + Repeat('u', 63) + "  \r\n\r\n", opt11},
      {"user 64", "OPTIONS * DMTP/1.1\r\nUSER: " + Repeat('u', 64) + "\r\n\r\n", bad11},
      {"pass 64", "OPTIONS * DMTP/1.1\r\npass\t: " + Repeat('p', 64) + "\r\n\r\n", bad11},
      {"content-type 128", "OPTIONS * DMTP/1.1\r\ncontent-type: " + Repeat('t', 128) + " x\r\n\r\n", bad11},
      {"line of 258", "OPTIONS * DMTP/1.1\r\nx-other: " + Repeat('x', 258 - 9) + "\r\n\r\n", opt11},
      {"line of 259", "OPTIONS * DMTP/1.1\r\nx-other: " + Repeat('x', 259 - 9) + "\r\n\r\n", bad11},
      {"content over the cap", job + "content-length: 67108865\r\n\r\n", bad11},
      {"a job", job + "content-length: 4\r\n\r\nTIFF", ok11},
  };
  // Family 1 connects over IPv4 and 2 over IPv6. Each row also goes out byte by byte, so that a
  // head split over many reads must give the same answer. All can read to the end because
  // connection type 3 closes after the answer.
  for (int family : {1, 2}) {
    for (bool trickle : {false, true}) {
      for (const Case& c : cases) {
        Client client(family, port);
        client.Send(c.request, trickle);
        EXPECT_EQ(client.All(), c.answer) << c.name << (trickle ? " byte by byte" : "") << " family " << family;
      }
    }
  }
  EXPECT_NE(DmtpLogText().find("\tsize error: from header too long (128 bytes)"), std::string::npos);
  EXPECT_NE(DmtpLogText().find("\tsize error: email header too long (128 bytes)"), std::string::npos);
  EXPECT_NE(DmtpLogText().find("\terror receiving 67108865 bytes of content data"), std::string::npos);
  // The job's content reached the dialog's record.
  DmtpRequest* r = LastJob();
  // The connection has long closed; the record is still there because the dialog holds it until
  // TearDown.
  ASSERT_NE(r, nullptr);
  // Built with the stored length, since content is a block of bytes and need not end in a zero.
  EXPECT_EQ(std::string(static_cast<const char*>(r->content), r->contentSize), "TIFF");
  EXPECT_STREQ(r->target, "0301234");
  EXPECT_EQ(r->version, 17u);
  EXPECT_EQ(r->authType, 1);
}

TEST_F(DmtpService, OptionsOnlyTheServiceMaySet) {
  Start(3);
  Client client(1, port);
  // 416 is 0x1A0, that is 0x100 + 0x80 + 0x20, and 0x20 alone may reach the record. The target is
  // matched without case but handed to the dialog as the client wrote it. A ring from a connection
  // has type 4, an internal one type 5.
  client.Send("SEND Ortel.ZBD DMTP/2.0\r\nx-options: 416\r\nUser-ID: o'brien\r\n\r\n");
  EXPECT_EQ(client.All(), "DMTP/2.0 200 OK\r\n" + kServer + "\r\n");
  std::lock_guard<std::mutex> g(script.lock);
  ASSERT_EQ(script.options.size(), 1u);
  EXPECT_EQ(script.options[0], 0x20u);  // 0x100 and 0x80 cleared
  EXPECT_EQ(script.ringType, 4);
  EXPECT_EQ(script.caller, "127.0.0.1");
  EXPECT_EQ(script.called, "Ortel.ZBD");
}

TEST_F(DmtpService, ProgressLinesInOrder) {
  // With final status 0 the callback accepts the job and leaves it running, so that the test can
  // write each status itself.
  SetScript(4, 0, 0, 0);
  Start(3);
  Client client(2, port);
  DmtpRequest* r = Submit(client, "SEND riben.zbd DMTP/1.0\r\n\r\n");
  ASSERT_NE(r, nullptr);
  std::atomic_ref<int32_t> status(r->status);
  std::string got;
  for (int s : {101, 103}) {
    status.store(s, std::memory_order_release);
    // Each status is on the wire before the next one is written.
    std::string want = std::string("DMTP/1.0 ") + std::to_string(s) + " ";
    // The status is a single field: a value overwritten before the service has read it would leave
    // no line. So the loop reads up to the line of the status just written. Continue lines come by
    // the clock and are left out; an empty line means there is nothing more to read.
    for (std::string line = client.Line(); !line.empty(); line = client.Line()) {
      if (line.find(" 100 Continue") == std::string::npos) got += line;
      if (line.rfind(want, 0) == 0) break;
    }
  }
  status.store(200, std::memory_order_release);
  got = WithoutContinue(got + client.All());
  EXPECT_EQ(got, "DMTP/1.0 101 Dialing\r\nDMTP/1.0 103 Transmitting\r\nDMTP/1.0 200 OK\r\n" + kServer + "\r\n");
}

TEST_F(DmtpService, SilentJobTimesOutSixtySecondsAfterItsLastChange) {
  SetScript(4, 0, 0, 0);
  Start(3);
  Client client(1, port);
  DmtpRequest* r = Submit(client, "SEND ortel.zbd DMTP/1.1\r\n\r\n");
  ASSERT_NE(r, nullptr);
  // "100 Continue" after the first second and every ten seconds after.
  EXPECT_EQ(client.Line(), "DMTP/1.1 100 Continue\r\n");
  EXPECT_EQ(client.Line(), "DMTP/1.1 100 Continue\r\n");
  std::atomic_ref<int32_t>(r->status).store(101, std::memory_order_release);
  // The connection closes after the time-out answer, so this holds what was sent from the change
  // of status to the end.
  std::string rest = client.All();
  // From the change on: its line, six keep-alive lines in the sixty
  // seconds, then the time-out.
  std::string tail = rest.substr(rest.find("DMTP/1.1 101 Dialing\r\n"));
  std::string want = "DMTP/1.1 101 Dialing\r\n";
  // Lines come at 1 s, 11 s and so on. A change just after the one at 11 s puts the limit just
  // after 71 s, which leaves room for those at 21, 31, 41, 51, 61 and 71 s: six.
  for (int i = 0; i < 6; i++) want += "DMTP/1.1 100 Continue\r\n";
  want += "DMTP/1.1 408 Request timeout\r\n" + kServer + "\r\n";
  EXPECT_EQ(tail, want);
  EXPECT_NE(DmtpLogText().find("\t408 SEND ortel.zbd "), std::string::npos);
  // The record stays with the dialog: it may still write into it.
  std::atomic_ref<int32_t>(r->status).store(200, std::memory_order_release);
}

TEST_F(DmtpService, ProgressKeepsAJobPastSixtySeconds) {
  SetScript(4, 0, 0, 0);
  Start(3, 20);  // a tick lands within 50 beats of its line even on a busy machine
  Client client(1, port);
  DmtpRequest* r = Submit(client, "SEND ortel.zbd DMTP/1.1\r\n\r\n");
  ASSERT_NE(r, nullptr);
  // The status stays unchanged throughout, so the progress counter alone must keep the job alive.
  // The twelfth line comes at 1 + 11 * 10 = 111 s, well past the 60 s after which a silent job
  // gets 408.
  std::atomic_ref<uint32_t> progress(r->progress);
  // Twelve keep-alive lines: 111 seconds, with a tick after each.
  for (int i = 0; i < 12; i++) {
    ASSERT_EQ(client.Line(), "DMTP/1.1 100 Continue\r\n") << i;
    progress.fetch_add(1);
  }
  std::atomic_ref<int32_t>(r->status).store(200, std::memory_order_release);
  std::string rest = client.All();
  EXPECT_NE(rest.find("DMTP/1.1 200 OK\r\n" + kServer + "\r\n"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("408"), std::string::npos) << rest;
}

TEST_F(DmtpService, RingAnswers) {
  Start(3);
  // Ring answer 4 lets the job go on to events 16 and 1, and a refusal at either gives 601. The
  // others end it at the ring: 33 gives 601, 35 gives 200, 34 and 36 give 503. With -1 the ring is
  // tried five times before 503.
  struct Case {
    int ring, job, call;
    int rings;  // tries of event 7
    const char* answer;
    const char* logged;
  } const cases[] = {
      {33, 0, 0, 1, "DMTP/1.1 601 Line unavailable\r\n", nullptr},
      {35, 0, 0, 1, "DMTP/1.1 200 OK\r\n", nullptr},
      {34, 0, 0, 1, "DMTP/1.1 503 Service Unavailable\r\n", nullptr},
      {36, 0, 0, 1, "DMTP/1.1 503 Service Unavailable\r\n", nullptr},
      {-1, 0, 0, 5, "DMTP/1.1 503 Service Unavailable\r\n", nullptr},
      {4, -1, 0, 1, "DMTP/1.1 601 Line unavailable\r\n", "\terror: AUDIOCB_DMTP_DATA not accepted for connection"},
      {4, 0, -1, 1, "DMTP/1.1 601 Line unavailable\r\n", "\terror: AUDIOCB_CALL not accepted for connection"},
  };
  for (const Case& c : cases) {
    SetScript(c.ring, c.job, c.call, 200);
    {
      // The script outlives the rows, so the count of rings has to start from zero for each.
      std::lock_guard<std::mutex> g(script.lock);
      script.rings = 0;
    }
    Client client(1, port);
    client.Send("SEND ortel.zbd DMTP/1.1\r\n\r\n");
    EXPECT_EQ(client.All(), c.answer + kServer + "\r\n") << c.ring << " " << c.job << " " << c.call;
    std::lock_guard<std::mutex> g(script.lock);
    EXPECT_EQ(script.rings, c.rings) << c.ring;
    if (c.logged) {
      EXPECT_NE(DmtpLogText().find(c.logged), std::string::npos) << c.logged;
    }
  }
}

TEST_F(DmtpService, ResponseBody) {
  {
    // Set before Start, so the job finds it at event 1. The text is 11 bytes long, which is the
    // Content-Length expected below.
    std::lock_guard<std::mutex> g(script.lock);
    script.body = "{\"state\":1}";
  }
  Start(3);
  Client client(1, port);
  client.Send("QUERY ortel.zbd DMTP/2.0\r\n\r\n");
  EXPECT_EQ(client.All(), "DMTP/2.0 200 OK\r\n" + kServer +
                              "Content-Length: 11\r\nContent-Type: text/plain\r\n\r\n{\"state\":1}");
}

TEST_F(DmtpService, KeepAliveAndCloseByConnType) {
  // Type 2 announces that the connection stays and keeps it, type 1 announces the close, and type
  // 5 closes without a word.
  struct Case {
    int connType;
    const char* header;
    bool keptAfterOptions;
  } const cases[] = {{2, "Connection: Keep-Alive\r\n", true}, {1, "Connection: Close\r\n", false}, {5, "", false}};
  for (const Case& c : cases) {
    Start(c.connType);
    Client client(1, port);
    client.Send("OPTIONS * DMTP/1.1\r\n\r\n");
    EXPECT_EQ(client.Answer(), "DMTP/1.1 200 OK\r\n" + kServer + "X-Options: 2047\r\n" + c.header +
                                   "Content-Length: 0\r\n\r\n");
    if (c.keptAfterOptions) {
      // A job, then a refused request, which ends the connection.
      client.Send("SEND ortel.zbd DMTP/1.1\r\n\r\n");
      // The answer to a job carries no Connection header, yet the connection stays open for the
      // next request; the 400 after it ends even a kept one.
      EXPECT_EQ(client.Answer(), "DMTP/1.1 200 OK\r\n" + kServer + "\r\n");
      client.Send("SEND nothing.zbd DMTP/1.1\r\n\r\n");
      EXPECT_EQ(client.Answer(), "DMTP/1.1 400 Bad Request\r\n" + kServer + "\r\n");
    }
    EXPECT_TRUE(client.Closed()) << c.connType;
    // Stops the service so that the next row can start it with another type and other ports. The
    // framework calls TearDown again after the last row, then on a stopped service.
    TearDown();
  }
}

TEST_F(DmtpService, SilentConnectionEndsAfterThreeLineTimeOutsInARow) {
  Start(2);
  DmtpTestTimes t;
  t.beatMs = 5;
  t.read.firstLineMs = t.read.lineMs = 1000;
  // Replaces the times that Start has set as a whole, which is why the beat is given once more.
  DmtpSetTestTimes(&t);
  Client client(1, port);
  const std::string options = "DMTP/1.0 200 OK\r\n" + kServer +
                              "X-Options: 2047\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
  // Two waits pass without a line; then a request line comes, and the
  // request stops before its empty line: dropped at the line limit, which
  // counts as the first time-out again, so the next request is served.
  usleep(2500 * 1000);
  // Sent 2.5 s after the connect: the waits that ended at 1 s and 2 s have counted, the third is
  // still running. The unfinished head is dropped a second later, at about 3.5 s, before the next
  // request goes out at 4 s.
  client.Send("SEND ortel.zbd DMTP/1.1\r\nfrom: 1\r\n");
  usleep(1500 * 1000);
  client.Send("OPTIONS * DMTP/1.0\r\n\r\n");
  EXPECT_EQ(client.Answer(), options);
  // A served request starts the count again: a client pausing between its
  // jobs for two waits is still served.
  usleep(2500 * 1000);
  client.Send("OPTIONS * DMTP/1.0\r\n\r\n");
  EXPECT_EQ(client.Answer(), options);
  // Silent from here: closed after three waits.
  EXPECT_TRUE(client.Closed());
  EXPECT_NE(DmtpLogText().find("127.0.0.1\tclosed after 3 line time-outs"), std::string::npos);
}

// A request head has a limit for all its header lines together and a number
// of lines: a peer that sends a line now and then, or lines without end, is
// closed, while a head within both is served.
TEST_F(DmtpService, RequestHeadHasADeadlineAndALineCap) {
  Start(2);
  DmtpTestTimes t;
  t.beatMs = 5;
  t.read.headMs = 2000;
  DmtpSetTestTimes(&t);
  std::string lines100;
  // Exactly 100 lines, numbered 0 to 99. The request line is not among them, so one more filler
  // line makes the 101 that are refused.
  for (int i = 0; i < 100; i++) lines100 += "X-Filler: " + std::to_string(i) + "\r\n";
  struct Row {
    const char* name;
    std::string head;  // after the request line
    int pauseMs;       // between the header lines
    bool served;
    const char* logged;
  } const rows[] = {
      {"a line every 0.8 s", "X: y\r\nX: y\r\nX: y\r\nX: y\r\nX: y\r\nX: y\r\n\r\n", 800, false,
       "\terror: request head not complete within 2000 ms"},
      {"101 header lines", lines100 + "X-Filler: 100\r\n\r\n", 0, false, "\terror: more than 100 header lines"},
      {"100 header lines", lines100 + "\r\n", 0, true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(1, port);
    const auto started = std::chrono::steady_clock::now();
    client.Send("OPTIONS * DMTP/1.0\r\n");
    bool closed = false;
    for (size_t at = 0; at < row.head.size() && !closed;) {
      // Takes one line with its end, and at last the empty one, where the search hits at once and
      // end is at + 2. Every head ends in \r\n, so the search does not fail.
      const size_t end = row.head.find("\r\n", at) + 2;
      // A failed send means that the service has closed already, which is what the refused rows
      // wait for, so it ends the loop and not the test. MSG_NOSIGNAL keeps a closed peer from
      // killing the process with SIGPIPE.
      if (send(client.fd, row.head.data() + at, end - at, MSG_NOSIGNAL) < 0) break;
      at = end;
      if (row.pauseMs > 0) {
        // Serves as the pause and as the watch for the close. An unfinished head gets no answer,
        // so a readable socket here means that the peer has ended the connection.
        pollfd p{client.fd, POLLIN, 0};
        closed = poll(&p, 1, row.pauseMs) == 1;
      }
    }
    if (row.served) {
      EXPECT_EQ(client.Answer(), "DMTP/1.0 200 OK\r\n" + kServer +
                                     "X-Options: 2047\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n");
      continue;
    }
    EXPECT_TRUE(client.Closed());
    // At 0.8 s a line no single wait is long, but the empty line would go out after 4.8 s. A close
    // before 4.5 s therefore comes from the limit of 2 s for the whole head.
    if (row.pauseMs > 0) {
      // closed within the head's limit (and a margin), not at a line's
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4500));
    }
    EXPECT_NE(DmtpLogText().find(row.logged), std::string::npos) << DmtpLogText();
  }
}

// A kept connection takes a new record for its next job while the first
// job's dialog still runs: a late write of that dialog reaches no other job.
TEST_F(DmtpService, KeptConnectionNeverSharesARecordWithARunningDialog) {
  SetScript(4, 0, 0, 0);
  Start(2);
  Client client(1, port);
  DmtpRequest* first = Submit(client, "SEND riben.zbd DMTP/1.1\r\n\r\n");
  ASSERT_NE(first, nullptr);
  std::atomic_ref<int32_t>(first->status).store(200, std::memory_order_release);
  EXPECT_EQ(WithoutContinue(client.Answer()), "DMTP/1.1 200 OK\r\n" + kServer + "\r\n");
  DmtpRequest* second = Submit(client, "SEND riben.zbd DMTP/1.1\r\n\r\n");
  ASSERT_NE(second, nullptr);
  // The first dialog has not been released, so its record is still in use although its answer has
  // gone out.
  EXPECT_NE(second, first);
  // The first dialog writes its final status once more as its call ends.
  std::atomic_ref<int32_t>(first->status).store(201, std::memory_order_release);
  // Four beats of 5 ms, time for the service to notice a status. If the jobs shared a record, it
  // would answer 201 here instead of the 603 written next.
  usleep(20 * 1000);
  std::atomic_ref<int32_t>(second->status).store(603, std::memory_order_release);
  EXPECT_EQ(WithoutContinue(client.Answer()), "DMTP/1.1 603 No answer\r\n" + kServer + "\r\n");
}

TEST_F(DmtpService, CallbackMustBeCode) {
  // Heap memory is not executable, so its address must be refused. Null is no error: it takes the
  // callback away, and events are then answered with 0.
  std::vector<char> data(64);
  EXPECT_EQ(DmtpSetInfoCallback(reinterpret_cast<DmtpCallbackFn>(data.data())), 0);
  EXPECT_NE(DmtpLogText().find("DMTP error: set info callback to invalid code pointer"), std::string::npos);
  EXPECT_EQ(DmtpSetInfoCallback(ScriptedCallback), 1);
  EXPECT_EQ(DmtpSetInfoCallback(nullptr), 1);
  EXPECT_EQ(DmtpInfoCallback(0x10000, 7, 4, 0, nullptr), 0);  // none registered
}

TEST_F(DmtpService, InternalRequests) {
  // No service is started: an internal request needs the callback alone, so the parts of Start
  // that matter are done by hand.
  g_script = &script;
  DmtpTestTimes t;
  t.beatMs = 1;
  DmtpSetTestTimes(&t);
  ASSERT_EQ(DmtpSetInfoCallback(ScriptedCallback), 1);
  struct Case {
    int ring, job;
    int result;
    const char* logged;
  } const cases[] = {
      {4, 0, 0, "queue\tinternal DMTP request routed"},
      {4, -1, 601, "queue\terror: AUDIOCB_DMTP_DATA not accepted for connection"},
      {33, 0, 601, "queue\tinternal DMTP request: dialog signals busy state"},
      {34, 0, 503, "queue\tinternal DMTP request: dialog denies request"},
      {35, 0, 200, "queue\tinternal DMTP request: dialog returns callback request"},
      {36, 0, 503, "queue\tinternal DMTP request: dialog ignores request"},
      {-7, 0, 503, "queue\tinternal DMTP request: dialog response unknown"},
  };
  for (const Case& c : cases) {
    SetScript(c.ring, c.job, 0, 0);
    // From the server's heap, as a module allocates it (ASan sees every
    // record freed exactly once).
    auto* r = static_cast<DmtpRequest*>(calloc(1, sizeof(DmtpRequest)));
    r->content = malloc(16);
    r->contentSize = 16;
    r->options = DMTP_OPT_INTERNAL;
    EXPECT_EQ(DmtpInternalRequest("queue", "ortel.zbd", r), c.result) << c.logged;
    EXPECT_NE(DmtpLogText().find(c.logged), std::string::npos) << c.logged;
    std::lock_guard<std::mutex> g(script.lock);
    EXPECT_EQ(script.ringType, 5);
    EXPECT_EQ(script.caller, "queue");
    EXPECT_EQ(script.called, "ortel.zbd");
    // Ring answer 4 is the one that leads to event 16, where options are noted. 0x181 is 0x100 +
    // 0x80 + 1; the first two are the bits that are cleared when a client sends them over a
    // connection.
    if (c.ring == 4) {
      EXPECT_EQ(script.options.back() & 0x181u, 0x181u);
    }
  }
}

// --- the client list ------------------------------------------------------------

std::atomic<int32_t> g_now{1800000000};
// Atomic because connection threads read the time while the test moves it on.
int32_t TestNow() { return g_now.load(); }

// A second view of the shared memory, opened by name as a reader would do. It takes no lock, so
// tests wait with WaitFor where a connection thread publishes. Offsets used within a record: 0
// address family, 24 service, 28 status, 32 activity time, 36 number of entries, 40 user, 72 user
// agent, 136 client name, 200 system user.
struct SharedList {
  ShmSection section{-1, nullptr, 0};
  SharedList() { EXPECT_EQ(ShmOpen(&section, "dmtpSharedClientList", DMTP_CLIENT_LIST_SIZE), 1); }
  ~SharedList() { ShmClose(&section); }
  uint32_t U32(size_t at) const {
    uint32_t v;
    memcpy(&v, static_cast<const char*>(section.view) + at, 4);
    return v;
  }
  std::string Text(size_t at) const { return static_cast<const char*>(section.view) + at; }
  uint32_t Count() const { return U32(0); }
  uint32_t Changes() const { return U32(4); }
  size_t Record(int i) const { return 8 + 264 * static_cast<size_t>(i); }
};

TEST_F(DmtpService, ClientListOverConnections) {
  // Set before the service starts, so that no entry carries the real time and the jumps of g_now
  // below decide on order and age.
  DmtpSetClock(TestNow);
  Start(2);
  SharedList list;
  const uint32_t changes = list.Changes();
  {
    // One client id on two connections is one record with count 2.
    Client a(1, port), b(2, port);
    a.Send("OPTIONS * DMTP/1.1\r\nUser-ID: Desk7\r\nuser: anna\r\nuser-agent: tool 1\r\nos-user: a.b\r\n\r\n");
    a.Answer();
    b.Send("OPTIONS * DMTP/1.1\r\nuser-id: desk7\r\n\r\n");
    b.Answer();
    ASSERT_TRUE(WaitFor([&] { return list.Count() == 1 && list.U32(list.Record(0) + 28) == 200; }));
    // The second connection wrote the id in small letters and gave no user, yet the record shows
    // the spelling and the user of the first.
    EXPECT_EQ(list.Text(list.Record(0) + 136), "Desk7");
    EXPECT_EQ(list.U32(list.Record(0) + 36), 2u);
    EXPECT_EQ(list.U32(list.Record(0) + 24), 1u);   // status query
    EXPECT_EQ(list.U32(list.Record(0) + 28), 200u);
    EXPECT_EQ(list.U32(list.Record(0) + 32), static_cast<uint32_t>(g_now.load()));
    EXPECT_EQ(list.Text(list.Record(0) + 40), "anna");
    EXPECT_EQ(list.Text(list.Record(0) + 72), "tool 1");
    EXPECT_EQ(list.Text(list.Record(0) + 200), "a.b");
    // This counter follows the number of distinct names, not of connections: 1 for the two of
    // Desk7, 2 once the anonymous client has joined.
    EXPECT_EQ(ProcInfoGetCounter(6), 1);
    EXPECT_GT(list.Changes(), changes);
  }
  // Both connections must be closed before the next one opens. Their entries outlive them, which
  // is why the list shows two clients below.
  for (int i = 0; i < 500 && DmtpSessionCount() > 0; i++) usleep(10 * 1000);
  // The next connection gets the number of a closed one at once: it is a
  // client of its own all the same.
  g_now += 10;
  // Ten seconds younger than Desk7, so its record comes first. Without a User-ID it is named after
  // its address.
  Client c(1, port);
  c.Send("SEND ortel.zbd DMTP/1.1\r\n\r\n");
  c.Answer();
  ASSERT_TRUE(WaitFor([&] { return list.Count() == 2 && list.U32(list.Record(0) + 24) == 101; }));
  EXPECT_EQ(list.Text(list.Record(0) + 136), "anon@127.0.0.1");  // the most recent first
  EXPECT_EQ(list.U32(list.Record(0) + 24), 101u);
  EXPECT_EQ(list.U32(list.Record(0) + 36), 1u);
  EXPECT_EQ(list.U32(list.Record(0) + 0), 1u);  // IPv4
  EXPECT_EQ(ProcInfoGetCounter(6), 2);
  // Idle over 30 minutes: gone at the next publication.
  g_now += 1801;
  // The anonymous client was last active 1801 s ago and Desk7 1811 s ago, both over the 1800. Age
  // alone decides: the connection c is still open.
  DmtpClientPublish();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_NE(DmtpLogText().find("clients active: 2"), std::string::npos);
  DmtpSetClock(nullptr);
}

TEST(DmtpClients, StatusQueryDoesNotHideAJob) {
  // These tests use the table without the service, so they open the list themselves, which
  // otherwise the service's start does.
  ASSERT_EQ(DmtpClientListOpen(), 1);
  {
    // The inner block closes this view before the list itself is closed.
    SharedList list;
    DmtpRequest r{};
    strcpy(r.clientId, "pc");
    NetAddress a{};
    a.family = 1;
    DmtpClientAdd(7, 0, &a, &r);
    DmtpClientAdd(7, 0, &a, &r);  // the same keys: unchanged
    EXPECT_EQ(DmtpClientUpdate(7, 0, DMTP_SERVICE_FAX, 103), 1);
    // Returns 1 because the entry was found, but keeps the service and status of the fax job:
    // below the record still shows 101 and 103, not 200. Key 8 was never added and gives 0.
    EXPECT_EQ(DmtpClientUpdate(7, 0, DMTP_SERVICE_STATUS, 200), 1);
    EXPECT_EQ(DmtpClientUpdate(8, 0, DMTP_SERVICE_STATUS, 200), 0);
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.U32(list.Record(0) + 24), 101u);
    EXPECT_EQ(list.U32(list.Record(0) + 28), 103u);
    EXPECT_EQ(list.U32(list.Record(0) + 36), 1u);
    EXPECT_EQ(DmtpClientCount(), 1);
    const uint32_t changes = list.Changes();
    DmtpClientClear();
    EXPECT_EQ(DmtpClientCount(), 0);
    EXPECT_EQ(list.Count(), 0u);
    EXPECT_EQ(list.Changes(), changes + 1);
  }
  DmtpClientListClose();
}

// Names are merged without regard to case, and the list keeps the first
// names of the table up to its size: an entry of a name left out is not
// merged into another record.
TEST(DmtpClients, NamesMergeWithoutCaseWithinTheListSize) {
  ASSERT_EQ(DmtpClientListOpen(), 1);
  {
    SharedList list;
    NetAddress a{};
    a.family = 1;
    // Each call gives the entry a key of its own, so entries come together in the list by name
    // alone.
    auto add = [&](uint32_t key, const std::string& name) {
      DmtpRequest r{};
      StrLCpy(r.clientId, name.c_str(), sizeof r.clientId);
      ASSERT_EQ(DmtpClientAdd(key, 0, &a, &r), 1);
    };
    add(1, "Desk\xC4");
    add(2, "DESK\xC4");
    add(3, "desk\xE4");  // not ASCII: another name
    // With the two Desk names this makes 2050 distinct names for 2048 records. The list takes the
    // Desk names and pc0 to pc2045, so pc2046 and pc2047 are left out, though DmtpClientCount
    // still counts them.
    for (uint32_t i = 0; i < DMTP_CLIENT_MAX_RECORDS; i++) add(10 + i, "pc" + std::to_string(i));
    add(5000, "PC0");
    add(5001, "pc2046");  // left out of the list, as is its first entry
    ASSERT_EQ(list.Count(), static_cast<uint32_t>(DMTP_CLIENT_MAX_RECORDS));
    EXPECT_EQ(DmtpClientCount(), static_cast<int>(DMTP_CLIENT_MAX_RECORDS) + 2);
    // Looked up by name because the order of the records depends on the time of each entry.
    // Indexing the map would create a missing name with 0, so absence is checked with count.
    std::map<std::string, uint32_t> counts;
    for (int i = 0; i < static_cast<int>(list.Count()); i++)
      counts[list.Text(list.Record(i) + 136)] = list.U32(list.Record(i) + 36);
    EXPECT_EQ(counts["Desk\xC4"], 2u);
    EXPECT_EQ(counts["desk\xE4"], 1u);
    EXPECT_EQ(counts["pc0"], 2u);
    EXPECT_EQ(counts.count("PC0"), 0u);
    EXPECT_EQ(counts.count("pc2046"), 0u);
    EXPECT_EQ(counts["pc2044"], 1u);
    DmtpClientClear();
  }
  DmtpClientListClose();
}

// A holder that keeps the table's lock: a request that cannot have it
// within the limit fails and touches nothing, while the holder still holds.
std::atomic<bool> g_holdClock{false};
std::atomic<bool> g_clockHeld{false};
// Stands in for the clock and does not return until it is let go. Its caller holds the table's
// lock while it asks for the time, so the lock stays taken as long. g_clockHeld tells the test
// that this point is reached.
int32_t HoldingNow() {
  g_clockHeld.store(true);
  // lets go by itself after 3 s, so that a request served after the holder
  // is seen as such
  for (int waited = 0; g_holdClock.load() && waited < 3000; waited += 10) usleep(10 * 1000);
  // Cleared on the time-out too, so that the test can tell from the flag whether the lock was
  // still held when its calls came back.
  g_holdClock.store(false);
  return 1000;
}

TEST(DmtpClients, LockedTableFailsTheRequest) {
  DmtpSetClock(HoldingNow);
  g_holdClock.store(true);
  // Clock and flag are set before the thread starts, and the test goes on after the clock has been
  // entered; otherwise its own calls could get the lock first.
  std::thread holder([] { DmtpClientPublish(); });  // the clock is read under the lock
  while (!g_clockHeld.load()) usleep(1000);
  // Two failing calls at 200 ms take about 0.4 s, far below the 3 s after which the holder lets go
  // by itself.
  CSectionSetTimeLimit(200);
  DmtpRequest r{};
  NetAddress a{};
  a.family = 1;
  EXPECT_EQ(DmtpClientAdd(9, 0, &a, &r), 0);
  EXPECT_EQ(DmtpClientUpdate(9, 0, DMTP_SERVICE_FAX, 200), 0);
  EXPECT_TRUE(g_holdClock.load());  // failed, not served after the holder
  g_holdClock.store(false);
  // The thread must have left HoldingNow before the clock is changed and the table is used again.
  holder.join();
  CSectionSetTimeLimit(0);
  // Cleared so that later tests in this process do not find the restart flag set.
  SysRestartFlag().store(0);
  DmtpSetClock(nullptr);
  EXPECT_EQ(DmtpClientUpdate(9, 0, DMTP_SERVICE_FAX, 200), 0);  // never added
  EXPECT_EQ(DmtpClientCount(), 0);
}

}  // namespace

namespace {

// --- TLS ----------------------------------------------------------------------

TEST_F(DmtpService, TlsWithTheWebServersCertificate) {
  const std::string dir = zt::Root() + "/dmtptls";
  std::string out;
  ASSERT_EQ(zt::Shell("mkdir -p '" + dir + "' && cd '" + dir +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                          " -keyout key.pem -subj /CN=localhost -days 2 -out cert.pem 2>&1",
                      &out),
            0)
      << out;
  ProfileSetPath("http", "certfile", (dir + "/cert.pem").c_str());
  ProfileSetPath("http", "keyfile", (dir + "/key.pem").c_str());
  // The profile is shared by the fixture's tests, so the last line of this one switches TLS off
  // again.
  ProfileSetYesNo("dmtp", "usessl", 1);
  Start(3);
  const int sslport = ProfileGetInt("dmtp", "sslport");
  // Set after Start, which writes times of its own. The short handshake limit is for the silent
  // peer at the end.
  DmtpTestTimes t;
  t.beatMs = 5;
  t.handshakeMs = 600;
  DmtpSetTestTimes(&t);

  // -ign_eof makes s_client go on reading after printf has closed its input, or it could quit
  // before the answer. It ends because connection type 3 closes after one answer.
  EXPECT_EQ(zt::Shell("printf 'OPTIONS * DMTP/1.1\\r\\n\\r\\n' | openssl s_client -quiet -ign_eof -connect 127.0.0.1:" +
                          std::to_string(sslport) + " 2>/dev/null",
                      &out),
            0);
  EXPECT_EQ(out, "DMTP/1.1 200 OK\r\n" + kServer + "X-Options: 2047\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(zt::Shell("/usr/bin/python3 '" + zt::SourceDir() + "/net/dmtp/tests/dmtpclient.py' --tls --host ::1 --port " +
                          std::to_string(sslport) + " --to x ortel.zbd",
                      &out),
            0)
      << out;
  EXPECT_EQ(WithoutContinue(out), "DMTP/1.1 200 OK\nServer: ZUVABOX/3.0.27-34\n\n");

  // A peer that never starts its handshake holds a waiting thread, not a
  // processor, and is dropped at the limit.
  timespec before{}, after{};
  // Processor time of all threads of the process, so a server thread spinning on the handshake
  // shows up although the test thread merely waits in Closed.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  Client stalled(1, sslport);
  EXPECT_TRUE(stalled.Closed());
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const double cpu = static_cast<double>(after.tv_sec - before.tv_sec) +
                     static_cast<double>(after.tv_nsec - before.tv_nsec) / 1e9;
  EXPECT_LT(cpu, 0.3);  // a spinning handshake burns the whole 0.6 s
  // The line may be written after the peer has seen the close, hence the wait.
  EXPECT_TRUE(WaitFor([] { return DmtpLogText().find("\tSSL error: -4") != std::string::npos; }));
  ProfileSetYesNo("dmtp", "usessl", 0);
}

}  // namespace

namespace {

// --- a peer from outside ----------------------------------------------------------

// What a peer at 198.51.100.7 gets, in a network namespace of its own: the
// address is this namespace's, but no local or private one.
std::string ForeignAnswer() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.7", &from.sin_addr);
  to.sin_addr = from.sin_addr;
  to.sin_port = htons(DMTP_DEFAULT_PORT);
  std::string all;
  // Binding the source address makes the service see a peer from outside although both ends are on
  // this machine. The result is empty if the connection fails as well as if it is closed unread.
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const char request[] = "OPTIONS * DMTP/1.1\r\n\r\n";
    send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    all = dmtptest::ReadAll(fd);
  }
  close(fd);
  return all;
}

// Runs in a process of its own inside a new network namespace, where even the loopback interface
// is down at first. The exit code is 0 when every check held.
ZT_CHILD(dmtpforeign) {
  if (zt::Shell("ip link set lo up && ip addr add 198.51.100.7/32 dev lo") != 0) return 2;
  ProfileSetFileName((zt::Root() + "/foreign.zbp").c_str());
  // No port is set, so the service takes its default one, the port ForeignAnswer connects to. The
  // namespace has ports of its own, so nothing outside can occupy it.
  ProfileSetInt("dmtp", "conntype", 3);
  int failures = 0;
  // The service is started anew for each value, after the setting has been written.
  for (int acceptAll : {0, 1}) {
    ProfileSetYesNo("dmtp", "acceptAll", acceptAll);
    if (DmtpStart() != 1) return 3;
    std::string got = ForeignAnswer();
    // closed unread unless acceptAll admits foreign peers
    std::string want = acceptAll ? "DMTP/1.1 200 OK\r\n" + kServer + "X-Options: 2047\r\nContent-Length: 0\r\n\r\n"
                                 : "";
    if (got != want) {
      fprintf(stderr, "acceptAll=%d: got '%s'\n", acceptAll, got.c_str());
      failures++;
    }
    DmtpStop();
  }
  // An empty answer could also come from a failed connection, so the log line is what proves that
  // the peer was turned away.
  if (DmtpLogText().find("dmtp: foreign peer closed 198.51.100.7") == std::string::npos) {
    fprintf(stderr, "no denial line: %s\n", DmtpLogText().c_str());
    failures++;
  }
  return failures;
}

TEST(DmtpForeignPeer, DeniedUnlessAcceptAll) {
  // An empty command means that this machine gives no namespace, and the test is skipped.
  // Otherwise this same program runs again inside one, with the argument that selects the child,
  // for at most 60 s.
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=dmtpforeign");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

// DMTP/2.0 behind a chain that drops what it does not accept: a temporary
// exception for each of its two ports while it runs, none after the stop;
// a peer from outside is answered 403.
ZT_CHILD(dmtp2guarded) {
  // The chain lets in replies to existing connections and nothing else, loopback included, so even
  // the local requests below need the exceptions the service makes.
  const std::string nft = zt::Root() + "/rules.nft";
  zt::WriteFile(nft, "add table inet filter\n"
                     "add chain inet filter input { type filter hook input priority 0; policy drop; }\n"
                     "add rule inet filter input ct state established,related accept\n");
  CHILD_CHECK(zt::Shell("ip link set lo up && ip addr add 198.51.100.7/32 dev lo && nft -f " + nft) == 0);
  const std::string tls = zt::Root() + "/tls";
  CHILD_CHECK(zt::Shell("mkdir -p " + tls + " && cd " + tls +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem"
                        " -subj /CN=localhost -days 2 -out cert.pem 2>/dev/null") == 0);
  ProfileSetFileName((zt::Root() + "/guarded.zbp").c_str());
  // Names the chain of the rules above, so that the exceptions go where the packets are dropped.
  ProfileSetString("firewall", "chain", "inet filter input");
  ProfileSetPath("http", "certfile", (tls + "/cert.pem").c_str());
  ProfileSetPath("http", "keyfile", (tls + "/key.pem").c_str());
  // The profile sets no ports, so the service uses 8668 and, for TLS, 8669, the ports looked for
  // in the log and the chain.
  CHILD_CHECK(DmtpStart() == 1);
  CHILD_CHECK(DmtpLogText().find("DMTP/2.0 service listening") != std::string::npos);
  std::string log = zt::ReadFile(nettest::LogPath());
  CHILD_CHECK(log.find("created temporary firewall exception for port 8668") != std::string::npos);
  CHILD_CHECK(log.find("created temporary firewall exception for port 8669") != std::string::npos);
  // Gives the HTTP status as text. A dropped packet brings no refusal, so the connect time-out
  // keeps a missing exception from stalling the test.
  auto status = [](const std::string& args) {
    std::string out;
    zt::Shell("curl -s -o /dev/null -w '%{http_code}' --connect-timeout 2 --max-time 10 -X OPTIONS " + args, &out);
    return out;
  };
  CHILD_CHECK(status("http://127.0.0.1:8668/") == "200");
  CHILD_CHECK(status("-k https://127.0.0.1:8669/") == "200");
  // --interface sets the source address, so the peer counts as one from outside. The 403 shows
  // that it passed the chain and was turned away by the service itself.
  CHILD_CHECK(status("--interface 198.51.100.7 http://198.51.100.7:8668/") == "403");
  CHILD_CHECK(DmtpLogText().find("denied connection from non-local ip 198.51.100.7") != std::string::npos);
  DmtpStop();
  std::string chain;
  // Asks the kernel's rules and not just the log: neither port may be left in the chain after the
  // stop.
  zt::Shell("nft -a list chain inet filter input", &chain);
  CHILD_CHECK(chain.find("8668") == std::string::npos && chain.find("8669") == std::string::npos);
  // Read again, because the copy above was taken before the stop and cannot hold the line about
  // the removal.
  log = zt::ReadFile(nettest::LogPath());
  CHILD_CHECK(log.find("removed temporary firewall exception for port 8669") != std::string::npos);
  return 0;
}

TEST(Dmtp2Guarded, FirewallExceptionsWhileRunning) {
  std::vector<std::string> cmd = zt::UnshareCommand({"--net"});
  if (cmd.empty()) GTEST_SKIP() << "a network namespace needs root or unprivileged user namespaces";
  cmd.push_back(zt::SelfPath());
  cmd.push_back("--zt-child=dmtp2guarded");
  zt::RunResult r = zt::Run(cmd, 60000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
