// Tests of printing fax pages on a private CUPS scheduler: the test starts
// its own cupsd in the test root (own configuration, own socket) with a
// queue that passes documents unchanged into a file, and reads the job list
// and the printed file. The queue's description gives A4 sheets with
// margins, so the printable area is exercised. (A raw queue, made without
// a description, would be simpler, but CUPS 2.4 runs no process for a raw
// job on a file device and writes nothing.)
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/profile.h"
#include "fax/faxpipeline.h"
#include "fax/imgprint.h"
#include "fax/sff.h"
#include "fax/tests/faxtestutil.h"
#include "platform/print/print.h"
#include "testsupport/testsupport.h"

using faxtest::MakePage;

namespace {

const char kPpd[] =
    "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n*PCFileName: \"ZUVAFILE.PPD\"\n*Manufacturer: \"ZUVA\"\n"
    "*Product: \"(File)\"\n*ModelName: \"ZUVA file\"\n*ShortNickName: \"ZUVA file\"\n"
    "*NickName: \"ZUVA file\"\n*PSVersion: \"(3010.000) 0\"\n"
    "*cupsFilter: \"application/pdf 0 gziptoany\"\n"
    "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n*PageSize A4/A4: \"\"\n*CloseUI: *PageSize\n"
    "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"18 36 577 806\"\n"
    "*DefaultPaperDimension: A4\n*PaperDimension A4/A4: \"595 842\"\n";

class Cups : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = zt::Root() + "/cups";
    chmod(zt::Root().c_str(), 0755);
    for (const char* sub : {"", "/spool", "/tmp", "/cache", "/state", "/out", "/ppd", "/model"})
      mkdir((dir + sub).c_str(), 0755);
    socket_ = dir + "/cups.sock";
    out_ = dir + "/out/printed.pdf";
    zt::WriteFile(dir + "/cupsd.conf",
                  "LogLevel warn\nListen " + socket_ +
                      "\nWebInterface No\nBrowsing Off\nDefaultAuthType None\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n"
                      "</Policy>\n");
    zt::WriteFile(dir + "/cups-files.conf",
                  "FileDevice Yes\nServerRoot " + dir + "\nRequestRoot " + dir + "/spool\nTempDir " + dir +
                      "/tmp\nCacheDir " + dir + "/cache\nStateDir " + dir + "/state\nErrorLog " + dir +
                      "/error_log\nAccessLog " + dir + "/access_log\nPageLog " + dir + "/page_log\nPrintcap " + dir +
                      "/printcap\nSystemGroup root\n");
    daemon_ = new zt::Child(
        zt::Spawn({"/usr/sbin/cupsd", "-f", "-c", dir + "/cupsd.conf", "-s", dir + "/cups-files.conf"}));
    for (int i = 0; i < 200 && !zt::FileExists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    setenv("CUPS_SERVER", socket_.c_str(), 1);
    zt::WriteFile(dir + "/model/file.ppd", kPpd);
    std::string out;
    ready_ = zt::FileExists(socket_) && zt::Shell("lpadmin -h '" + socket_ + "' -p zuvaq -E -v 'file://" + out_ +
                                                      "' -P '" + dir + "/model/file.ppd'",
                                                  &out) == 0;
    if (!ready_) fprintf(stderr, "cupsd set-up failed: %s\n%s\n", out.c_str(), zt::ReadFile(dir + "/error_log").c_str());
  }
  static void TearDownTestSuite() {
    if (daemon_) {
      daemon_->Kill(SIGTERM);
      daemon_->Wait(10000);
      delete daemon_;
      daemon_ = nullptr;
    }
  }
  // Waits until the queue has no pending job.
  static void WaitIdle() {
    for (int i = 0; i < 200; ++i) {
      cups_job_t* jobs = nullptr;
      int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "zuvaq", 0, CUPS_WHICHJOBS_ACTIVE);
      cupsFreeJobs(n, jobs);
      if (n == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The queue's job count; the last job's title and state are checked.
  static int CheckLastJob(const char* title) {
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "zuvaq", 0, CUPS_WHICHJOBS_ALL);
    if (n >= 1) {
      EXPECT_STREQ(jobs[n - 1].title, title);
      EXPECT_EQ(jobs[n - 1].state, IPP_JSTATE_COMPLETED);
    }
    cupsFreeJobs(n, jobs);
    return n;
  }

  static inline zt::Child* daemon_ = nullptr;
  static inline std::string socket_, out_;
  static inline bool ready_ = false;
};

TEST_F(Cups, PrintsOneJobWithTheDocumentTitle) {
  ASSERT_TRUE(ready_);
  BmpPage pages[2] = {MakePage(1728, 2338, [](int x, int y) { return x < 100 || y < 100; }),
                      MakePage(1728, 1000, [](int x, int) { return x % 50 == 0; })};
  ASSERT_EQ(ImgPrintPages(pages, 2, "zuvaq", "Fax von 0301234"), 1);
  WaitIdle();
  ASSERT_GE(CheckLastJob("Fax von 0301234"), 1);
  std::string info;
  ASSERT_EQ(zt::Shell("pdfinfo '" + out_ + "'", &info), 0) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  // Sheets of the queue's media; one factor from the first page's width for
  // both axes, the images hung from the top of the printable area.
  PrintDest* dest = PrintOpen("zuvaq");
  ASSERT_NE(dest, nullptr);
  PrintMediaInfo m;
  ASSERT_EQ(PrintMedia(dest, &m), 1);
  PrintClose(dest);
  EXPECT_NEAR(m.width, 595, 0.1);
  EXPECT_NEAR(m.left, 18, 0.1);
  EXPECT_NEAR(m.top, 36, 0.1);
  std::string pdf = zt::ReadFile(out_);
  auto matrix = [&](int image, double* w, double* h, double* x, double* y) {
    std::string key = " cm /Im" + std::to_string(image) + " Do Q";
    size_t end = pdf.find(key);
    if (end == std::string::npos) return false;
    size_t start = pdf.rfind("0 0 cm ", end) + 7;
    double b, c;
    return sscanf(pdf.c_str() + start, "%lf %lf %lf %lf %lf %lf", w, &b, &c, h, x, y) == 6;
  };
  double w, h, x, y;
  ASSERT_TRUE(matrix(0, &w, &h, &x, &y)) << pdf.substr(0, 2000);
  const double scale = (m.width - m.left - m.right) / 1728;
  EXPECT_NEAR(w, 1728 * scale, 0.01);
  EXPECT_NEAR(h, 2338 * scale, 0.01);
  EXPECT_NEAR(x, m.left, 0.01);
  EXPECT_NEAR(y + h, m.length - m.top, 0.01);
  ASSERT_TRUE(matrix(1, &w, &h, &x, &y));
  EXPECT_NEAR(h, 1000 * scale, 0.01);
  EXPECT_NEAR(y + h, m.length - m.top, 0.01);
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
}

TEST_F(Cups, PrintModeOneUsesTheWholeSheetWidth) {
  ASSERT_TRUE(ready_);
  WaitIdle();
  BmpPage page = MakePage(864, 1169, [](int x, int y) { return x == y; });
  ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
  ASSERT_EQ(ProfileSetInt("main", "printmode", 1), 1);
  ASSERT_EQ(ImgPrintPages(&page, 1, "zuvaq", "ganzes Blatt"), 1);
  ProfileSetInt("main", "printmode", 0);
  WaitIdle();
  std::string pdf = zt::ReadFile(out_);
  size_t at = pdf.find(" cm /Im0 Do Q");
  ASSERT_NE(at, std::string::npos);
  double w = 0, b, c, h = 0, x = -1, y;
  sscanf(pdf.c_str() + pdf.rfind("0 0 cm ", at) + 7, "%lf %lf %lf %lf %lf %lf", &w, &b, &c, &h, &x, &y);
  EXPECT_NEAR(w, 595, 0.1);  // the queue's sheet, margins included
  EXPECT_NEAR(h, 1169 * w / 864, 0.01);
  EXPECT_EQ(x, 0);
  BmpFree(&page);
}

// A received fax is printed from its slot as one job of its pages; a slot
// without data or outside the table prints nothing.
TEST_F(Cups, ReceivedFaxIsPrintedFromItsSlot) {
  ASSERT_TRUE(ready_);
  WaitIdle();
  cups_job_t* jobs = nullptr;
  const int before = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "zuvaq", 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(before, jobs);
  BmpPage pages[2] = {MakePage(1728, 400, [](int x, int y) { return (x + y) % 40 == 0; }),
                      MakePage(1728, 300, [](int x, int) { return x % 30 == 0; })};
  size_t length = 0;
  uint8_t* sff = SffWrite(pages, 2, &length);
  ASSERT_NE(sff, nullptr);
  int slot = FaxAllocBuffer();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(FaxPrintReceived(slot, "zuvaq", "leer"), 0);
  EXPECT_EQ(FaxAppendData(slot, sff, length), 1);
  free(sff);
  EXPECT_EQ(FaxPrintReceived(-1, "zuvaq", "kein Puffer"), 0);
  EXPECT_EQ(FaxPrintReceived(256, "zuvaq", "kein Puffer"), 0);
  ASSERT_EQ(FaxPrintReceived(slot, "zuvaq", "Fax von 0301234"), 1);
  FaxFreeBuffer(slot);
  WaitIdle();
  // One job: the refused calls made none.
  ASSERT_EQ(CheckLastJob("Fax von 0301234"), before + 1);
  std::string info;
  ASSERT_EQ(zt::Shell("pdfinfo '" + out_ + "'", &info), 0) << info;
  EXPECT_NE(info.find("Pages:           2"), std::string::npos) << info;
  BmpFree(&pages[0]);
  BmpFree(&pages[1]);
}

TEST_F(Cups, MissingPrinterAndRefusedJob) {
  ASSERT_TRUE(ready_);
  BmpPage page = MakePage(100, 100, [](int x, int) { return x < 5; });
  EXPECT_EQ(ImgPrintPages(&page, 1, "nosuchprinter", "x"), 0);
  EXPECT_EQ(ImgPrintPages(&page, 1, "", "x"), 0);
  std::string log = faxtest::LogText();
  size_t first = log.find("print error: CreateDC():");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("print error: CreateDC():", first + 1), std::string::npos) << log;
  std::string out;
  ASSERT_EQ(zt::Shell("cupsreject -h '" + socket_ + "' zuvaq", &out), 0) << out;
  EXPECT_EQ(ImgPrintPages(&page, 1, "zuvaq", "refused"), 0);
  EXPECT_NE(faxtest::LogText().find("print error: StartDoc() returned 0"), std::string::npos);
  zt::Shell("cupsaccept -h '" + socket_ + "' zuvaq");
  BmpFree(&page);
}

}  // namespace
