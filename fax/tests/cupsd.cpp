// cupsd.cpp - see cupsd.h.
#include "fax/tests/cupsd.h"

#include <cups/cups.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zt {

namespace {

// Runs a private print scheduler for tests. Start writes two configuration files, launches cupsd
// on them, points libcups at the new socket and adds a queue that uses this PPD. WaitIdle and Jobs
// then query that queue through libcups, so they depend on the server name Start has set. Stop
// ends the child process, and the destructor calls it too.
const char kPpd[] =
    "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n*LanguageVersion: English\n"
    "*LanguageEncoding: ISOLatin1\n*PCFileName: \"ZUVAFILE.PPD\"\n*Manufacturer: \"ZUVA\"\n"
    "*Product: \"(File)\"\n*ModelName: \"ZUVA file\"\n*ShortNickName: \"ZUVA file\"\n"
    "*NickName: \"ZUVA file\"\n*PSVersion: \"(3010.000) 0\"\n"
    "*cupsFilter: \"application/pdf 0 gziptoany\"\n"
    "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n*PageSize A4/A4: \"\"\n*CloseUI: *PageSize\n"
    "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"18 36 577 806\"\n"
    "*DefaultPaperDimension: A4\n*PaperDimension A4/A4: \"595 842\"\n";

}  // namespace

bool Cupsd::Start(const std::string& dir, std::string* error) {
  // cupsd started as root runs its filters under an unprivileged account, which has to be able to
  // pass through this folder.
  chmod(Root().c_str(), 0755);
  // The empty entry comes first and makes dir itself, since mkdir creates no parents.
  for (const char* sub : {"", "/spool", "/tmp", "/cache", "/state", "/out", "/ppd", "/model"})
    mkdir((dir + sub).c_str(), 0755);
  socket_ = dir + "/cups.sock";
  out_ = dir + "/out/printed.pdf";
  WriteFile(dir + "/cupsd.conf",
            "LogLevel warn\nListen " + socket_ +
                "\nWebInterface No\nBrowsing Off\nDefaultAuthType None\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n  </Limit>\n"
                "</Policy>\n");
  // FileDevice Yes permits the file: device URI given to lpadmin below; cupsd refuses such queues
  // by default.
  WriteFile(dir + "/cups-files.conf",
            "FileDevice Yes\nServerRoot " + dir + "\nRequestRoot " + dir + "/spool\nTempDir " + dir +
                "/tmp\nCacheDir " + dir + "/cache\nStateDir " + dir + "/state\nErrorLog " + dir +
                "/error_log\nAccessLog " + dir + "/access_log\nPageLog " + dir + "/page_log\nPrintcap " + dir +
                "/printcap\nSystemGroup root\n");
  daemon_ = new Child(Spawn({"/usr/sbin/cupsd", "-f", "-c", dir + "/cupsd.conf", "-s", dir + "/cups-files.conf"}));
  // Polls for at most 200 x 50 ms = 10 s; on a timeout the FileExists test below makes ready
  // false.
  for (int i = 0; i < 200 && !FileExists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // libcups keeps the server it asked first (per thread): name this one.
  setenv("CUPS_SERVER", socket_.c_str(), 1);
  cupsSetServer(socket_.c_str());
  WriteFile(dir + "/model/file.ppd", kPpd);
  std::string out;
  // Placed after -p, -E enables the queue and makes it accept jobs; before -p it would request
  // encryption.
  bool ready = FileExists(socket_) && Shell("lpadmin -h '" + socket_ + "' -p " + kQueue + " -E -v 'file://" + out_ +
                                                "' -P '" + dir + "/model/file.ppd'",
                                            &out) == 0;
  if (!ready && error) *error = out + "\n" + ReadFile(dir + "/error_log");
  return ready;
}

void Cupsd::Stop() {
  // Makes a repeated Stop, or one without a Start, do nothing.
  if (!daemon_) return;
  daemon_->Kill(SIGTERM);
  daemon_->Wait(10000);
  delete daemon_;
  daemon_ = nullptr;
}

void Cupsd::WaitIdle() const {
  for (int i = 0; i < 200; ++i) {
    cups_job_t* jobs = nullptr;
    // The 0 asks for the jobs of all users. A failed query gives -1, which counts as not idle and
    // is retried, for about 10 s in all.
    int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(n, jobs);
    if (n == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Cupsd::Jobs() const {
  cups_job_t* jobs = nullptr;
  // CUPS_WHICHJOBS_ALL includes finished jobs; the result is -1 when the query fails.
  int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
  cupsFreeJobs(n, jobs);
  return n;
}

}  // namespace zt
