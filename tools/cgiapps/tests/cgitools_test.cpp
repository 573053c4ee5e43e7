// The CGI tools: `zuva` serves a cgi-bin folder holding links to kelvo,
// tovan, velko and wemba (curl the client). The tools read and write the
// spool folders only behind a login, which the socket web server has not:
// those runs go through the API web server's code for a logged-in request
// (loggedin.h), and pdfinfo, tiffinfo, pngcheck, sfftobmp, soxi and sox
// check what the tools wrote. Cases that need a start the web server cannot
// give (a text of 4095 bytes, exit codes, a run in progress) start the
// tools directly with a CGI environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/process.h"
#include "common/profile.h"
#include "net/tests/httpd_cases.h"
#include "testsupport/testsupport.h"
#include "testsupport/zuvaserver.h"
#include "tools/cgiapps/tests/loggedin.h"

extern char** environ;

namespace {

int gPort = 0;
std::string gIn, gOut, gVoice, gOutside;
std::unique_ptr<zt::ServerProcess> gServer;

// A tool as pages name it ("/cgi-bin/kelvo.exe?..."), run for a request
// that logged in.
httptest::Response Get(const std::string& path) {
  const size_t slash = path.find('/', 1), exe = path.find(".exe");
  return cgitest::RunLoggedIn(zt::Root() + "/cgi/" + path.substr(slash + 1, exe - slash - 1), path);
}

// Through the socket web server. The limit only ends a hung request.
httptest::Response Serve(const std::string& path, int seconds = 60) {
  std::string out;
  zt::Shell("curl -s -i --max-time " + std::to_string(seconds) + " 'http://127.0.0.1:" +
                std::to_string(gPort) + path + "'",
            &out, (seconds + 10) * 1000);
  return httptest::Parse(out);
}

// A two-page PostScript document; the PDF fixture is made from it.
const char kTwoPages[] =
    "%!PS-Adobe-3.0\n/Helvetica findfont 40 scalefont setfont\n"
    "100 600 moveto (Seite eins) show showpage\n100 600 moveto (Seite zwei) show showpage\n";

void Tool(const std::string& name) {
  const std::string link = zt::Root() + "/cgi/" + name;
  ASSERT_EQ(symlink((zt::BinDir() + "/" + name).c_str(), link.c_str()), 0) << link;
}

std::string Output(const std::string& command) {
  std::string out;
  zt::Shell(command, &out);
  return out;
}

// Rate, bits and channels of an audio file, one a line.
std::string Format(const std::string& path) {
  return Output("soxi -r '" + path + "'; soxi -b '" + path + "'; soxi -c '" + path + "'");
}

class CgiTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string root = zt::Root();
    gIn = root + "/fax.in";
    gOut = root + "/fax.out";
    gVoice = root + "/voice.in";
    gOutside = root + "/outside";
    zt::Shell("mkdir -p '" + root + "/lib/ZUVABOX' '" + root + "/www' '" + root + "/cgi' '" + gIn +
              "' '" + gOut + "' '" + gVoice + "' '" + gOutside + "'");
    for (const char* tool : {"kelvo", "tovan", "velko", "wemba"}) Tool(tool);
    zt::WriteFile(gIn + "/two.ps", kTwoPages);
    ASSERT_EQ(zt::Shell("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + gIn +
                        "/two.pdf' '" + gIn + "/two.ps'"),
              0);
    // an empty zip archive: a type no renderer takes
    zt::WriteFile(gIn + "/a.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    zt::WriteFile(gIn + "/loop.ps", "%!PS-Adobe-3.0\n{} loop\n");
    // a quiet mu-law recording between two stretches of silence
    ASSERT_EQ(zt::Shell("sox -n -r 8000 -c 1 -e u-law '" + gVoice +
                        "/quiet.wav' synth 1 sine 440 vol 0.1 pad 1.5 1.5"),
              0);
    zt::WriteFile(gVoice + "/raw.pcm", std::string(16000, '\x10'));
    gPort = zt::FreeLoopbackPort();
    ASSERT_GT(gPort, 0);
    ProfileSetFileName(zt::ServerProfilePath().c_str());
    ProfileSetYesNo("http", "online", 1);
    ProfileSetPath("http", "cgi-bin", (root + "/cgi").c_str());
    ProfileSetPath("spool", "fax.in", gIn.c_str());
    ProfileSetPath("spool", "fax.out", gOut.c_str());
    ProfileSetPath("spool", "voice.in", gVoice.c_str());
    ProfileSetPath("tts", "dll", (zt::BinDir() + "/ttsespeak.zba").c_str());
    httptest::Host(0, root + "/www/", "", gPort);
    gServer = std::make_unique<zt::ServerProcess>();
    ASSERT_TRUE(gServer->Start({})) << gServer->Log();
    ASSERT_TRUE(gServer->WaitLog("HTTP server listening on port " + std::to_string(gPort), 10000))
        << gServer->Log();
  }
  static void TearDownTestSuite() {
    if (!gServer) return;
    EXPECT_EQ(gServer->Stop().exitCode, 0) << gServer->Log();
    gServer.reset();
  }
  void SetUp() override { ASSERT_TRUE(gServer && gServer->child.pid > 0); }
};

// The value of a header line, its name compared without case.
std::string Header(const httptest::Response& r, const std::string& name) {
  for (size_t at = r.head.find("\r\n"); at != std::string::npos; at = r.head.find("\r\n", at + 2)) {
    if (strncasecmp(r.head.c_str() + at + 2, (name + ": ").c_str(), name.size() + 2) != 0) continue;
    at += name.size() + 4;
    return r.head.substr(at, r.head.find("\r\n", at) - at);
  }
  return "";
}

// tovan and velko answer with a bare text, which the web server relays as
// the body.
bool AnswersBare(const httptest::Response& r, const std::string& text) {
  return r.status == 200 && r.body == text;
}

TEST_F(CgiTools, KelvoRendersDocumentsIntoFaxFiles) {
  const char kPage[] = "<center>\n<h4>Upload erfolgreich</h4>\n";
  const std::string kBack = "<a href='javascript:history.back();'>Zur\xFC" "ck</a>\n</center>\n";
  struct Case {
    std::string query;
    int status;
    std::string location;  // prefix of the location, or empty for none
    std::string body;      // the start of the body
  } cases[] = {
      {"file=/fax.in/two.pdf&dest=/fax.out/pdf.tif&redir=/fax.dbhtml", 302,
       "/fax.dbhtml?file=" + gIn + "/two.pdf&dest=" + gOut + "/pdf.tif&redir=/fax.dbhtml&pages=2", ""},
      {"file=/fax.in/two.ps&dest=/fax.out/ps.tif", 200, "", kPage + kBack},
      {"file=/fax.in/a.zip&dest=/fax.out/zip.tif", 500, "",
       "<center>\n<h4>Faxumwandlung fehlgeschlagen: F\xFCr den angegebenen Dokumententyp ist kein "
       "geeignetes Programm installiert</h4>\n" + kBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    httptest::Response r = Get("/cgi-bin/kelvo.exe?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    EXPECT_EQ(Header(r, "Location"), c.location) << r.head;
    EXPECT_EQ(r.body, c.body);
  }
  for (const char* base : {"pdf", "ps"}) {
    SCOPED_TRACE(base);
    const std::string b = gOut + "/" + base;
    EXPECT_EQ(Output("pdfinfo '" + b + ".pdf' | awk '/^Pages:/ {print $2}'"), "2\n");
    EXPECT_EQ(Output("tiffinfo '" + b + ".tif' 2>/dev/null | grep -c '^TIFF Directory'"), "2\n");
    EXPECT_EQ(zt::Shell("pngcheck -q '" + b + ".png'"), 0);
    EXPECT_EQ(zt::Shell("cd '" + zt::Root() + "' && sfftobmp -tif '" + b + ".sff' -o '" + b +
                        ".check.tif' && test \"$(tiffinfo '" + b +
                        ".check.tif' 2>/dev/null | grep -c '^TIFF Directory')\" = 2"),
              0);
  }
  EXPECT_FALSE(zt::FileExists(gOut + "/zip.tif"));
}

// Every type the machine can print: PDF, PostScript, TIFF and PNG by the
// suite's own renderers, the rest (a JPEG, plain text) through the CUPS
// filter chain. A document that cannot be rendered is answered as soon as
// its worker gives up, with the failure's message rather than the 60 s
// time-out's; a type no filter takes keeps its own message.
TEST_F(CgiTools, KelvoTakesEveryPrintableType) {
  const std::string ps = gIn + "/two.ps", pdf = gIn + "/two.pdf";
  const std::string gs = "gs -q -dSAFER -dBATCH -dNOPAUSE -r72 ";
  ASSERT_EQ(zt::Shell(gs + "-dLastPage=1 -sDEVICE=jpeg -sOutputFile='" + gIn + "/photo.jpg' '" + ps + "'"), 0);
  ASSERT_EQ(zt::Shell(gs + "-sDEVICE=tiffg4 -sOutputFile='" + gIn + "/two.tif' '" + ps + "'"), 0);
  ASSERT_EQ(zt::Shell(gs + "-dLastPage=1 -sDEVICE=png16m -sOutputFile='" + gIn + "/one.png' '" + ps + "'"), 0);
  ASSERT_EQ(zt::Shell("qpdf --encrypt user owner 256 -- '" + pdf + "' '" + gIn + "/locked.pdf'"), 0);
  const std::string whole = zt::ReadFile(pdf);
  zt::WriteFile(gIn + "/cut.pdf", whole.substr(0, whole.size() / 2));
  zt::WriteFile(gIn + "/note.txt", "Sehr geehrte Damen und Herren,\nanbei das Fax.\n");
  std::string noise(8192, '\0');
  SysRandomBytes(noise.data(), noise.size());
  zt::WriteFile(gIn + "/noise.bin", noise);

  const std::string failed = "Faxumwandlung fehlgeschlagen";
  const std::string noProgram = failed + ": F\xFCr den angegebenen Dokumententyp ist kein geeignetes "
                                "Programm installiert";
  struct Case {
    std::string file;
    int pages;            // 0: refused with the message
    std::string message;
  } cases[] = {
      {"photo.jpg", 1, ""}, {"note.txt", 1, ""},         {"two.tif", 2, ""},
      {"one.png", 1, ""},   {"cut.pdf", 0, failed},      {"locked.pdf", 0, failed},
      {"noise.bin", 0, noProgram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string base = c.file.substr(0, c.file.find('.')) + "_" + c.file.substr(c.file.find('.') + 1);
    const auto start = std::chrono::steady_clock::now();
    httptest::Response r =
        Get("/cgi-bin/kelvo.exe?file=/fax.in/" + c.file + "&dest=/fax.out/" + base + ".tif&redir=/f");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    if (c.pages == 0) {
      EXPECT_EQ(r.status, 500) << r.head;
      EXPECT_NE(r.body.find("<h4>" + c.message + "</h4>"), std::string::npos) << r.body;
      // the renderer's worker gives up at once; the time-out is 60 s
      EXPECT_LT(seconds, 30);
      EXPECT_FALSE(zt::FileExists(gOut + "/" + base + ".tif"));
      continue;
    }
    EXPECT_EQ(r.status, 302) << r.head << r.body;
    const std::string location = Header(r, "Location");
    const std::string pages = "&pages=" + std::to_string(c.pages);
    EXPECT_TRUE(location.size() > pages.size() && location.compare(location.size() - pages.size(), pages.size(), pages) == 0)
        << location;
    const std::string b = gOut + "/" + base;
    EXPECT_EQ(Output("pdfinfo '" + b + ".pdf' | awk '/^Pages:/ {print $2}'"), std::to_string(c.pages) + "\n");
    EXPECT_EQ(zt::Shell("pngcheck -q '" + b + ".png'"), 0);
    EXPECT_EQ(zt::Shell("cd '" + zt::Root() + "' && sfftobmp -tif '" + b + ".sff' -o '" + b +
                        ".check.tif' && test \"$(tiffinfo '" + b +
                        ".check.tif' 2>/dev/null | grep -c '^TIFF Directory')\" = " + std::to_string(c.pages)),
              0);
  }
  // no temporary file of the renderer stays beside the fax files
  EXPECT_EQ(Output("ls '" + gOut + "' | grep -c '\\.tif\\.' || true"), "0\n");
}

TEST_F(CgiTools, KelvoKeepsToSpoolFoldersAndItsOwnHeaders) {
  ASSERT_EQ(symlink("/etc/passwd", (gIn + "/link").c_str()), 0);
  ASSERT_EQ(symlink((gOutside + "/victim").c_str(), (gOut + "/trap.tif").c_str()), 0);
  const std::string noFile = "Systemfehler: Parameter 'file' fehlt";
  const std::string noDest = "Systemfehler: Parameter 'dest' fehlt";
  struct Case {
    std::string query, message;
  } cases[] = {
      {"file=/etc/passwd&dest=/fax.out/x.tif", noFile},
      {"file=/fax.in/link&dest=/fax.out/x.tif", noFile},
      {"file=/fax.in/../outside/x&dest=/fax.out/x.tif", noFile},
      {"dest=/fax.out/x.tif", noFile},
      {"file=/fax.in/two.ps&dest=" + gOutside + "/x.tif", noDest},
      {"file=/fax.in/two.ps&dest=/cgi-bin/kelvo", noDest},
      {"file=/fax.in/two.ps&dest=/fax.out/trap.tif", noDest},
      {"file=/fax.in/two.ps", noDest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    httptest::Response r = Get("/cgi-bin/kelvo.exe?" + c.query);
    EXPECT_EQ(r.status, 500) << r.head;
    EXPECT_NE(r.body.find("<h4>" + c.message + "</h4>"), std::string::npos) << r.body;
  }
  EXPECT_FALSE(zt::FileExists(gOutside + "/victim"));
  EXPECT_FALSE(zt::FileExists(gOutside + "/x.tif"));
  // line breaks in the redirect target or the query never make header lines
  httptest::Response r =
      Get("/cgi-bin/kelvo.exe?file=/fax.in/two.ps&dest=/fax.out/evil.tif&redir=/%0D%0AX-Evil:%201");
  EXPECT_EQ(r.status, 302) << r.head;
  EXPECT_EQ(r.head.find("\r\nX-Evil"), std::string::npos) << r.head;
  EXPECT_NE(Header(r, "Location").find("X-Evil: 1?"), std::string::npos) << r.head;
}

TEST_F(CgiTools, KelvoLongConverterThatNeverWritesTimesOut) {
  httptest::Response r = Get("/cgi-bin/kelvo.exe?file=/fax.in/loop.ps&dest=/fax.out/loop.tif");
  EXPECT_EQ(r.status, 500) << r.head;
  EXPECT_NE(r.body.find("<h4>Faxumwandlung fehlgeschlagen: Timeout \xFC" "berschritten</h4>"),
            std::string::npos)
      << r.body;
}

// A tool started directly with a CGI environment (standard input empty).
zt::RunResult RunTool(const std::string& tool, const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  all.push_back("ZBP_FILENAME=" + zt::ServerProfilePath());
  all.push_back("AUTH_STATUS=0");  // as for a request that logged in
  return zt::Run({zt::Root() + "/cgi/" + tool}, 60000, all);
}

TEST_F(CgiTools, TovanSpeaksIntoVoiceFiles) {
  httptest::Response r = Get("/cgi-bin/tovan.exe?text=Gr%C3%BC%C3%9Fe&dest=/voice.in/gruss.wav");
  EXPECT_TRUE(AnswersBare(r, "OK")) << r.head;
  EXPECT_EQ(Format(gVoice + "/gruss.wav"), "8000\n16\n1\n");
  const std::string dest = "dest=" + gVoice + "/t.wav";
  struct Case {
    std::vector<std::string> env;
    std::string answer;
  } cases[] = {
      {{"text=" + std::string(4096, 'a'), dest}, "Text zu lang"},
      {{"text=" + std::string(4095, 'a'), dest}, "OK"},
      {{dest}, "Parameter 'text' fehlt"},
      {{"text=a"}, "Parameter 'dest' fehlt"},
      {{"text=a", "dest=" + gOutside + "/t.wav"}, "Parameter 'dest' fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(RunTool("tovan", c.env).output, c.answer);
  }
  EXPECT_EQ(zt::Run({zt::Root() + "/cgi/tovan"}, 60000, {"text=a", dest}).output,
            "Parameter 'ZBP_FILENAME' fehlt");
  // the adapter's texts
  struct Adapter {
    std::string dll, answer;
  } adapters[] = {
      {"", "TTS error: adapter not specified in config file"},
      {gOutside + "/none.zba", "TTS error: adapter '" + gOutside + "/none.zba' not found"},
      {std::string(ZUVA_TTSFAKE_DIR) + "/ttsfake_old.zba",
       "TTS error: conflicting product and adapter versions"},
      {"/etc/hostname", "TTS error loading adapter"},
      {zt::BinDir() + "/libtessel.so", "TTS error: function not found, incompatible adapter"},
  };
  for (const Adapter& a : adapters) {
    SCOPED_TRACE(a.dll);
    ProfileSetPath("tts", "dll", a.dll.c_str());
    EXPECT_EQ(RunTool("tovan", {"text=a", dest}).output, a.answer);
  }
  ProfileSetPath("tts", "dll", (zt::BinDir() + "/ttsespeak.zba").c_str());
}

ZT_CHILD(logline) {
  LogWrite("a line while the text tool runs");
  return 0;
}

// tovan keeps its own log quiet only: a program of the suite whose first
// line comes while tovan runs still logs.
TEST_F(CgiTools, TovanLeavesOtherLogsOn) {
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, input[0], 0);
  posix_spawn_file_actions_addclose(&fa, input[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string path = zt::Root() + "/cgi/tovan";
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(input[0]);
  // tovan switches its log off first, then waits for its standard input
  std::string syscall;
  for (int i = 0; i < 2000 && syscall.rfind("0 0x0 ", 0) != 0; ++i) {
    usleep(5000);
    syscall = zt::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  }
  EXPECT_EQ(syscall.rfind("0 0x0 ", 0), 0u) << syscall;
  EXPECT_EQ(zt::RunChild("logline", {}, 30000).exitCode, 0);
  close(input[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/cgitools_test.log")
                .find("a line while the text tool runs"),
            std::string::npos);
}

uint32_t Le32(const std::string& data, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

TEST_F(CgiTools, VelkoConvertsUploadsIntoTheVoiceFormat) {
  httptest::Response r = Get("/cgi-bin/velko.exe?file=/voice.in/quiet.wav&dest=/voice.in/v.wav");
  EXPECT_TRUE(AnswersBare(r, "OK")) << r.head;
  const std::string v = gVoice + "/v.wav";
  EXPECT_EQ(Format(v), "8000\n16\n1\n");
  const int peak = atoi(Output("sox '" + v + "' -n stat 2>&1 | awk '/Maximum amplitude/ {print int($3 * 32768)}'").c_str());
  EXPECT_NEAR(peak, 28000, 1000);
  // the header's sizes count what the file holds after the trim
  const std::string data = zt::ReadFile(v);
  ASSERT_GT(data.size(), 44u);
  ASSERT_EQ(data.compare(36, 4, "data"), 0);
  EXPECT_EQ(Le32(data, 4), data.size() - 8);
  EXPECT_EQ(Le32(data, 40), data.size() - 44);
  EXPECT_LT(data.size(), 44u + 3u * 8000u * 2u);  // shorter than the 4 s recording
  r = Get("/cgi-bin/velko.exe?file=/voice.in/raw.pcm&dest=/voice.in/r.wav");
  EXPECT_TRUE(AnswersBare(r, "Konvertierungs- oder Formatfehler\n")) << r.head;
  struct Case {
    std::vector<std::string> env;
    int code;
  } cases[] = {
      {{"dest=" + gVoice + "/d.wav"}, 1},
      {{"file=/etc/passwd", "dest=" + gVoice + "/d.wav"}, 1},
      {{"file=" + gVoice + "/quiet.wav"}, 2},
      {{"file=" + gVoice + "/quiet.wav", "dest=" + gOutside + "/d.wav"}, 2},
      {{"file=" + gVoice + "/raw.pcm", "dest=" + gVoice + "/d.wav"}, 3},
      {{"FILE=" + gVoice + "/quiet.wav", "Dest=" + gVoice + "/d.wav"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    EXPECT_EQ(RunTool("velko", c.env).exitCode, c.code);
  }
  EXPECT_FALSE(zt::FileExists(gOutside + "/d.wav"));
}

TEST_F(CgiTools, WembaListsItsEnvironment) {
  httptest::Response r = Serve("/cgi-bin/wemba.exe?x=1");
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(Header(r, "Content-Type").rfind("text/plain", 0), 0u) << r.head;
  EXPECT_EQ(r.body.rfind("Umgebungsvariablen\n\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\nREMOTE_ADDR=127.0.0.1\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\nx=1\n"), std::string::npos) << r.body;
}

}  // namespace
