// watchctl_test.cpp - the watchdog's switches and its control window
// against the fake systemctl; the window runs on Qt's offscreen platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "platform/service/tests/fake_systemctl.h"
#include "watch/watch.h"
#include "watch/watchwindow.h"

namespace {

// The fake also stands in for systemd-sysusers, which install runs first.
const std::string kInstall = zt::BinDir() + "/sysusers.d/zuva.conf\n--\n" +
                             "daemon-reload\n--\nenable\nzuvaWatchService.service\n--\n";
// In the fake's record each argument stands on a line of its own and "--" ends a call. kInstall is
// three calls in that form, so kInstall + kStart expects four calls in exactly that order.
const char kStart[] = "start\nzuvaWatchService.service\n--\n";
const char kStop[] = "stop\nzuvaWatchService.service\n--\n";

// Runs the program's command line inside the test process by calling WatchMain directly, so what a
// run changes in the environment is still there for the test to read and has to be undone by it.
class Switches : public FakeSystemctl {
 protected:
  struct Result {
    int status;
    std::string calls, out, err;
  };
  Result Main(std::vector<std::string> args) {
    // The record is dropped first, so that the calls in the Result belong to this run alone and a
    // run without calls yields an empty string.
    unlink((dir_ + "/calls").c_str());
    args.insert(args.begin(), "zuvawatch");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken after the insert above, which
    // moves the strings; args is a copy, so the caller's list stays as it was.
    for (std::string& a : args) argv.push_back(a.data());
    // argv ends with a null pointer as main's does; the count passed below is args.size(), which
    // leaves it out.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = WatchMain(static_cast<int>(args.size()), argv.data());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, Calls(), out, err};
  }
};

TEST_F(Switches, EachFormRunsItsSystemctlCallsAndSaysWhatHappened) {
  Answer(0, "");
  struct Case {
    const char* arg;
    std::string calls, out;
  } cases[] = {
      {"-i", kInstall + kStart, "Service installiert\nService gestartet\n"},
      {"/I", kInstall + kStart, "Service installiert\nService gestartet\n"},
      {"-F", kInstall + kStart, "Service installiert\nService gestartet\n"},
      {"/f", kInstall + kStart, "Service installiert\nService gestartet\n"},
      {"-e", kStop, "Service gestoppt\n"},
      {"/E", kStop, "Service gestoppt\n"},
      {"-s", kStart, "Service gestartet\n"},
      {"/S", kStart, "Service gestartet\n"},
  };
  // The letter counts in either case and after "-" or "/", and f does the same as i: both install
  // and then start. Success writes nothing to standard error.
  for (const Case& c : cases) {
    Result r = Main({c.arg});
    EXPECT_EQ(r.status, 0) << c.arg << r.err;
    EXPECT_EQ(r.calls, c.calls) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
  }
  EXPECT_TRUE(zt::FileExists(units_ + "/zuvaWatchService.service"));

  // A failed install starts nothing, says why and ends with 1.
  Answer(1, "", "Failed to reload daemon: Access denied\n");
  // The fake would answer the sysusers step with the same exit code 1 and end the install there.
  // With /bin/true that step passes, so the failure comes from daemon-reload, and the record must
  // show neither enable nor start after it.
  ServiceSetSysusers("/bin/true");
  Result r = Main({"-i"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.calls, "daemon-reload\n--\n");
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Service Install Fehler: Failed to reload daemon: Access denied\n"), std::string::npos)
      << r.err;

  // A start that systemd took but that failed is a failure on the console,
  // and an unknown unit is named as not installed.
  Answer(1, "", "Job for zuvaWatchService.service failed.\n");
  r = Main({"-s"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Service Start Fehler: Job for zuvaWatchService.service failed.\n"), std::string::npos)
      << r.err;
  Answer(5, "LoadState=not-found\nActiveState=inactive\n", "Unit zuvaWatchService.service not loaded.\n");
  r = Main({"-e"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Service Stop Fehler: Unit zuvaWatchService.service not loaded.\n"), std::string::npos)
      << r.err;
}

// Help asked for is a success on standard output; a wrong command line ends with 2 and has the
// usage on standard error. A known switch followed by an extra argument counts as wrong too, so
// "-i extra" must not install anything.
TEST_F(Switches, HelpAndUnknownSwitchesPrintTheUsageAndTouchNothing) {
  Answer(0, "");
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usageOnOut;
  } cases[] = {
      {{"--help"}, 0, true}, {{"-h"}, 0, true},        {{"/H"}, 0, true},
      {{"-x"}, 2, false},    {{"--bogus"}, 2, false},  {{"-i", "extra"}, 2, false},
      {{"-ii"}, 2, false},
  };
  for (const Case& c : cases) {
    Result r = Main(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.calls, "") << c.args[0];
    const std::string& usage = c.usageOnOut ? r.out : r.err;
    EXPECT_NE(usage.find("Aufruf: zuvawatch"), std::string::npos) << c.args[0];
    // The stream that does not carry the usage has to stay empty.
    EXPECT_EQ((c.usageOnOut ? r.err : r.out), "") << c.args[0];
  }
}

// The copy that pkexec starts for a desktop user runs as root on what the
// user chose: only a data root that nobody but root can change, and no
// switch at all; it then only shows the window (without a display: the
// state, which is one query).
TEST_F(Switches, ElevatedCopyTakesOnlyARootOwnedFolderAndNoSwitch) {
  if (geteuid() != 0) GTEST_SKIP() << "folders of other owners need root to make";
  Answer(0, "LoadState=loaded\nActiveState=active\n");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Kept because a run that accepts its folder leaves ZUVA_ROOT changed in this process; the loop
  // puts this value back after each case.
  const std::string root = zt::Root();
  const std::string ok = dir_ + "/other", user = dir_ + "/user", group = dir_ + "/groupwritable";
  // The order matters: user must exist before user/inner. Later only user is given away, so inner
  // still belongs to root and its refusal has to come from the parent folder.
  for (const std::string& d : {ok, user, user + "/inner", group}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(chown(user.c_str(), 65534, 65534), 0);
  // Set with chmod because the mode given to mkdir is cut by the umask, which commonly removes the
  // group's write bit.
  ASSERT_EQ(chmod(group.c_str(), 0775), 0);
  ASSERT_EQ(symlink(ok.c_str(), (dir_ + "/link").c_str()), 0);
  // The folder really exists, so the refusal comes from the line break in its name and not from a
  // missing path.
  ASSERT_EQ(mkdir((dir_ + "/line\nend").c_str(), 0755), 0);
  zt::WriteFile(dir_ + "/file", "");
  const std::string query = "show\n-p\nLoadState,ActiveState\nzuvaWatchService.service\n--\n";
  // Either mark is enough for the strict rules: --root without PKEXEC_UID refuses -i, and so does
  // PKEXEC_UID without --root. With neither, the tests above have -i accepted.
  struct Case {
    std::vector<std::string> args;
    const char* pkexecUid;  // PKEXEC_UID, null: unset
    std::string why;        // "" for a copy that runs
  } cases[] = {
      {{"--root=" + ok}, "1000", ""},
      {{"--root=" + ok}, nullptr, ""},
      {{"--root=" + dir_ + "/other/../other/"}, nullptr, ""},
      {{}, "1000", ""},
      {{"--root=" + ok, "-s"}, "1000", "-s refused"},
      {{"--root=" + ok, "--foreground"}, "1000", "--foreground refused"},
      {{"--root=" + ok, "-i"}, nullptr, "-i refused"},
      {{"-i"}, "1000", "-i refused"},
      {{"--foreground"}, "1000", "--foreground refused"},
      {{"--root=" + user}, "1000", user + ": owned by user 65534, not by root"},
      {{"--root=" + user + "/inner"}, "1000", user + ": owned by user 65534, not by root"},
      {{"--root=" + group}, "1000", group + ": writable by its group"},
      {{"--root=" + dir_ + "/link"}, "1000", dir_ + "/link: a symbolic link"},
      {{"--root=" + dir_ + "/link/"}, "1000", dir_ + "/link: a symbolic link"},
      {{"--root="}, "1000", "refused"},
      {{"--root=other"}, "1000", "not an absolute path"},  // the copy runs in another folder
      {{"--root=" + dir_ + "/missing"}, "1000", "No such file or directory"},
      {{"--root=" + dir_ + "/file"}, "1000", "not a folder"},
      {{"--root=" + dir_ + "/line\nend"}, "1000", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    if (c.pkexecUid) setenv("PKEXEC_UID", c.pkexecUid, 1);
    else unsetenv("PKEXEC_UID");
    Result r = Main(c.args);
    unsetenv("PKEXEC_UID");
    // Read before the restore two lines down, since this is where the run shows which folder it
    // took.
    const char* now = getenv("ZUVA_ROOT");
    std::string taken = now ? now : "(unset)";
    setenv("ZUVA_ROOT", root.c_str(), 1);
    if (c.why.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.calls, query);  // the window's query, nothing else
      EXPECT_EQ(r.out, "Service aktiv\n");
      // 7 is the length of "--root=". The folder is taken over as written: "/other/../other/"
      // keeps its ".." and its last slash.
      if (!c.args.empty()) EXPECT_EQ(taken, c.args[0].substr(7));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.calls, "");
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
      // A refused run must leave the data root untouched as well as make no call.
      EXPECT_EQ(taken, root);
    }
  }
}

class Window : public FakeSystemctl {
 protected:
  static void SetUpTestSuite() {
    // Has to be set before the QApplication is made, which picks its platform then.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static and not locals of this function.
    static int argc = 1;
    static char name[] = "watchctl_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // Shows a window and lets its first query run.
  QWidget* Show() {
    QWidget* w = WatchControlWindowCreate();
    // The query runs from the event loop, so events are processed until the label leaves its first
    // text, for at most 50 rounds of 10 ms plus the time the events take. After that the window is
    // returned as it is, and the caller's check of the status fails.
    for (int i = 0; i < 50 && Status(w) == QString::fromUtf8("Prüfe Status ..."); i++) {
      QApplication::processEvents();
      usleep(10 * 1000);
    }
    return w;
  }
  // Children are found by object name and type: label 20 holds the status, and buttons 10, 11 and
  // 12 install, start and stop.
  static QString Status(QWidget* w) { return w->findChild<QLabel*>("20")->text(); }
  static QPushButton* Button(QWidget* w, const char* id) { return w->findChild<QPushButton*>(id); }

  static QApplication* app_;
};
QApplication* Window::app_ = nullptr;

TEST_F(Window, ShowsEachStateWithOnlyItsButton) {
  struct Case {
    const char* answer;
    const char* status;
    bool install, start, stop;
  } cases[] = {
      {"LoadState=not-found\nActiveState=inactive\n", "Service nicht installiert", true, false, false},
      {"LoadState=loaded\nActiveState=inactive\n", "Service nicht aktiv", false, true, false},
      {"LoadState=loaded\nActiveState=active\n", "Service aktiv", false, false, true},
  };
  for (const Case& c : cases) {
    // Set before the window is made, because its first query already reads this answer.
    Answer(0, c.answer);
    QWidget* w = Show();
    EXPECT_EQ(w->windowTitle(), "ZUVA Watch");
    EXPECT_EQ(w->size(), QSize(144, 96));
    EXPECT_EQ(Status(w), QString::fromUtf8(c.status));
    EXPECT_EQ(Button(w, "10")->isEnabled(), c.install) << c.status;
    EXPECT_EQ(Button(w, "11")->isEnabled(), c.start) << c.status;
    EXPECT_EQ(Button(w, "12")->isEnabled(), c.stop) << c.status;
    EXPECT_EQ(Button(w, "10")->text(), "Service installieren");
    // The lowest button leaves a border of one pixel in the 144 x 96 window: 1 + 142 = 143 across
    // and 73 + 22 = 95 down.
    EXPECT_EQ(Button(w, "12")->geometry(), QRect(1, 73, 142, 22));
    w->close();
  }
}

TEST_F(Window, ButtonRunsItsFunctionThenQueriesAgain) {
  Answer(0, "LoadState=not-found\nActiveState=inactive\n");
  QPointer<QWidget> w = Show();
  // Changed only after the first query saw "not-found"; the install calls and the query after them
  // get this answer.
  Answer(0, "LoadState=loaded\nActiveState=inactive\n");
  // Removes the first query from the record, leaving what the click causes.
  unlink((dir_ + "/calls").c_str());
  // click() runs the button's handler before it returns, so the calls and the new status can be
  // checked without processing events. Unlike the -i switch, the button installs without starting.
  Button(w, "10")->click();
  EXPECT_EQ(Calls(), kInstall +
                         "show\n-p\nLoadState,ActiveState\nzuvaWatchService.service\n--\n");
  EXPECT_EQ(Status(w), "Service nicht aktiv");
  EXPECT_TRUE(Button(w, "11")->isEnabled());
  w->close();
}

TEST_F(Window, FailedQueryShowsTheErrorBoxAndCloses) {
  Answer(1, "", "System has not been booted with systemd as init system (PID 1). Can't operate.\n");
  QString text, title;
  // The box is modal: read and close it from the event loop it runs.
  QTimer::singleShot(50, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  QPointer<QWidget> w = WatchControlWindowCreate();
  for (int i = 0; i < 200 && w; i++) {
    QApplication::processEvents();
    // processEvents() called outside a running event loop does not carry out deleteLater(), so the
    // deferred deletion is delivered by hand; the QPointer turns null once the window is gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    usleep(10 * 1000);
  }
  EXPECT_TRUE(w.isNull());
  EXPECT_EQ(title, "ZUVA-Watch");
  // The box shows this fixed text and not systemctl's own message; the spaces before the line
  // break and at the end are part of the comparison.
  EXPECT_EQ(text, QString::fromUtf8("Fehler beim Abfragen des Dienst-Status. \nEventuell sind "
                                    "Administratorrechte erforderlich. "));
}

}  // namespace
