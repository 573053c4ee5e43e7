// Tests of printing fax pages on a private CUPS scheduler (fax/tests/cupsd.h):
// the test reads the job list and the printed file.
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
#include "fax/tests/cupsd.h"
#include "fax/tests/faxtestutil.h"
#include "platform/print/print.h"
#include "testsupport/testsupport.h"

using faxtest::MakePage;

namespace {

// One scheduler serves the whole suite, so its jobs add up from test to test and out_ is the same
// path throughout. Set-up cannot fail a single test by itself, so the result is kept in ready_ and
// each test asserts it first.
class Cups : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    cupsd_ = new zt::Cupsd;
    std::string error;
    ready_ = cupsd_->Start(zt::Root() + "/cups", &error);
    if (!ready_) fprintf(stderr, "cupsd set-up failed: %s\n", error.c_str());
    socket_ = cupsd_->socket();
    out_ = cupsd_->printed();
  }
  static void TearDownTestSuite() {
    delete cupsd_;
    cupsd_ = nullptr;
  }
  static void WaitIdle() { cupsd_->WaitIdle(); }

  // The queue's job count; the last job's title and state are checked.
  static int CheckLastJob(const char* title) {
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "zuvaq", 0, CUPS_WHICHJOBS_ALL);
    // cupsGetJobs2 returns -1 on failure and 0 for an empty list; neither leaves a last job to
    // index.
    if (n >= 1) {
      EXPECT_STREQ(jobs[n - 1].title, title);
      EXPECT_EQ(jobs[n - 1].state, IPP_JSTATE_COMPLETED);
    }
    cupsFreeJobs(n, jobs);
    return n;
  }

  static inline zt::Cupsd* cupsd_ = nullptr;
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
  // Reads the six numbers of the matrix that places an image. From " cm /Im0 Do Q" it searches
  // back to the "0 0 cm " that ends the matrix before it and skips those 7 characters, so sscanf
  // starts at the width. b and c are read only to reach the height and the position.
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
  // With 18 points at the right as at the left, this is 559 / 1728, about 0.3235 points a pixel:
  // the first image is then about 756 points high and the second 323.5.
  const double scale = (m.width - m.left - m.right) / 1728;
  EXPECT_NEAR(w, 1728 * scale, 0.01);
  EXPECT_NEAR(h, 2338 * scale, 0.01);
  EXPECT_NEAR(x, m.left, 0.01);
  // PDF counts y upwards from the bottom of the sheet, so y + h is the image's top edge. The
  // shorter second page must reach the same height.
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
  // Later tests in this program read the same profile, so the setting goes back to 0 once the job
  // is handed over.
  ProfileSetInt("main", "printmode", 0);
  WaitIdle();
  std::string pdf = zt::ReadFile(out_);
  size_t at = pdf.find(" cm /Im0 Do Q");
  ASSERT_NE(at, std::string::npos);
  double w = 0, b, c, h = 0, x = -1, y;
  sscanf(pdf.c_str() + pdf.rfind("0 0 cm ", at) + 7, "%lf %lf %lf %lf %lf %lf", &w, &b, &c, &h, &x, &y);
  EXPECT_NEAR(w, 595, 0.1);  // the queue's sheet, margins included
  // The height follows the width's factor: 1169 * 595 / 864 is about 805 points.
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
  // Jobs of earlier tests are still listed, so the count is taken first and the check below is
  // relative to it; the test then works alone or after others.
  const int before = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "zuvaq", 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(before, jobs);
  BmpPage pages[2] = {MakePage(1728, 400, [](int x, int y) { return (x + y) % 40 == 0; }),
                      MakePage(1728, 300, [](int x, int) { return x % 30 == 0; })};
  size_t length = 0;
  uint8_t* sff = SffWrite(pages, 2, &length);
  ASSERT_NE(sff, nullptr);
  int slot = FaxAllocBuffer();
  ASSERT_GE(slot, 0);
  // The fresh slot holds no data yet, so this call must come before the append.
  EXPECT_EQ(FaxPrintReceived(slot, "zuvaq", "leer"), 0);
  EXPECT_EQ(FaxAppendData(slot, sff, length), 1);
  // Freed before printing, so the print below works only if the slot holds its own copy of the
  // bytes.
  free(sff);
  EXPECT_EQ(FaxPrintReceived(-1, "zuvaq", "kein Puffer"), 0);
  EXPECT_EQ(FaxPrintReceived(256, "zuvaq", "kein Puffer"), 0);
  ASSERT_EQ(FaxPrintReceived(slot, "zuvaq", "Fax von 0301234"), 1);
  // The slot is given back before the job is known to be finished, so the job must not depend on
  // it any more.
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
  // The unknown name and the empty one must each leave a line, hence the second search from just
  // past the first hit.
  size_t first = log.find("print error: CreateDC():");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("print error: CreateDC():", first + 1), std::string::npos) << log;
  std::string out;
  // A rejecting queue still exists, so the failure comes at the start of the document and not at
  // opening the printer, and the log line differs.
  ASSERT_EQ(zt::Shell("cupsreject -h '" + socket_ + "' zuvaq", &out), 0) << out;
  EXPECT_EQ(ImgPrintPages(&page, 1, "zuvaq", "refused"), 0);
  EXPECT_NE(faxtest::LogText().find("print error: StartDoc() returned 0"), std::string::npos);
  // The queue is shared by the suite, so it must accept jobs again for tests that run after this
  // one.
  zt::Shell("cupsaccept -h '" + socket_ + "' zuvaq");
  BmpFree(&page);
}

}  // namespace
