// watchctl_test.cpp - the watchdog's switches and its control window
// against the fake systemctl; the window runs on Qt's offscreen platform.
#include <gtest/gtest.h>
#include <unistd.h>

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
const char kStart[] = "start\nzuvaWatchService.service\n--\n";
const char kStop[] = "stop\nzuvaWatchService.service\n--\n";

class Switches : public FakeSystemctl {
 protected:
  std::string RunMain(const char* arg) {
    unlink((dir_ + "/calls").c_str());
    char prog[] = "zuvawatch";
    std::string a = arg;
    char* argv[] = {prog, a.data(), nullptr};
    EXPECT_EQ(WatchMain(2, argv), 0) << arg;
    return Calls();
  }
};

TEST_F(Switches, EachFormRunsItsSystemctlCalls) {
  Answer(0, "");
  struct Case {
    const char* arg;
    std::string calls;
  } cases[] = {
      {"-i", kInstall + kStart}, {"/I", kInstall + kStart},
      {"-F", kInstall + kStart}, {"/f", kInstall + kStart},
      {"-e", kStop},                          {"/E", kStop},
      {"-s", kStart},                         {"/S", kStart},
  };
  for (const Case& c : cases) EXPECT_EQ(RunMain(c.arg), c.calls) << c.arg;
  EXPECT_TRUE(zt::FileExists(units_ + "/zuvaWatchService.service"));

  // A failed install starts nothing; the program still ends with 0.
  Answer(1, "", "Failed to reload daemon: Access denied\n");
  ServiceSetSysusers("/bin/true");
  EXPECT_EQ(RunMain("-i"), "daemon-reload\n--\n");
}

// "--root=FOLDER" ahead of the switches sets the data root, for the copy
// that pkexec starts without ZUVA_ROOT; only an absolute path of a folder
// counts, taken as it is written.
TEST_F(Switches, RootArgumentTakesOnlyAFolderByAbsolutePath) {
  Answer(0, "");
  const std::string root = zt::Root();
  ASSERT_EQ(mkdir((dir_ + "/other").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/line\nend").c_str(), 0700), 0);
  zt::WriteFile(dir_ + "/file", "");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string folder;
    bool taken;
  } cases[] = {
      {dir_ + "/other", true},
      {dir_ + "/other/../other/", true},
      {"", false},
      {"other", false},  // relative: the copy runs in another folder
      {dir_ + "/missing", false},
      {dir_ + "/file", false},
      {dir_ + "/line\nend", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    unlink((dir_ + "/calls").c_str());
    std::string a = "--root=" + c.folder;
    char prog[] = "zuvawatch", start[] = "-s";
    char* argv[] = {prog, a.data(), start, nullptr};
    EXPECT_EQ(WatchMain(3, argv), c.taken ? 0 : 1);
    EXPECT_EQ(Calls(), c.taken ? kStart : "");
    const char* now = getenv("ZUVA_ROOT");
    EXPECT_EQ(std::string(now ? now : "(unset)"), c.taken ? c.folder : root);
    setenv("ZUVA_ROOT", root.c_str(), 1);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

class Window : public FakeSystemctl {
 protected:
  static void SetUpTestSuite() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
    for (int i = 0; i < 50 && Status(w) == QString::fromUtf8("Prüfe Status ..."); i++) {
      QApplication::processEvents();
      usleep(10 * 1000);
    }
    return w;
  }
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
    Answer(0, c.answer);
    QWidget* w = Show();
    EXPECT_EQ(w->windowTitle(), "ZUVA Watch");
    EXPECT_EQ(w->size(), QSize(144, 96));
    EXPECT_EQ(Status(w), QString::fromUtf8(c.status));
    EXPECT_EQ(Button(w, "10")->isEnabled(), c.install) << c.status;
    EXPECT_EQ(Button(w, "11")->isEnabled(), c.start) << c.status;
    EXPECT_EQ(Button(w, "12")->isEnabled(), c.stop) << c.status;
    EXPECT_EQ(Button(w, "10")->text(), "Service installieren");
    EXPECT_EQ(Button(w, "12")->geometry(), QRect(1, 73, 142, 22));
    w->close();
  }
}

TEST_F(Window, ButtonRunsItsFunctionThenQueriesAgain) {
  Answer(0, "LoadState=not-found\nActiveState=inactive\n");
  QPointer<QWidget> w = Show();
  Answer(0, "LoadState=loaded\nActiveState=inactive\n");
  unlink((dir_ + "/calls").c_str());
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
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    usleep(10 * 1000);
  }
  EXPECT_TRUE(w.isNull());
  EXPECT_EQ(title, "ZUVA-Watch");
  EXPECT_EQ(text, QString::fromUtf8("Fehler beim Abfragen des Dienst-Status. \nEventuell sind "
                                    "Administratorrechte erforderlich. "));
}

}  // namespace
