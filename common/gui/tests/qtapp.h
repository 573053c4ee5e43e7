// qtapp.h - one offscreen QApplication for a GUI test program, made before
// the first test and removed after the last; boxes and pickers are
// answered from a script so nothing modal waits for a person.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <deque>
#include <string>

#include "common/gui/ctl.h"
#include "common/log.h"
#include "testsupport/testsupport.h"

namespace zt {

class QtApp : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "guitest";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    CtlInitApp();
  }
  void TearDown() override {
    CtlSetAnswerer(nullptr);
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
};

// Records every box and picker and answers them in order (IDOK, or a
// cancelled picker, when the script has run out).
struct ScriptedAnswers {
  std::deque<CtlAnswer> script;
  std::vector<CtlAsk> asked;
  ScriptedAnswers() {
    CtlSetAnswerer([this](const CtlAsk& ask) {
      asked.push_back(ask);
      if (script.empty()) return CtlAnswer{ask.kind == CtlAsk::MessageBox ? IDOK : 0, {}};
      CtlAnswer a = script.front();
      script.pop_front();
      return a;
    });
  }
  ~ScriptedAnswers() { CtlSetAnswerer(nullptr); }
};

// This program's own log, flushed.
inline std::string OwnLog() {
  LogFlushAll();
  char path[512];
  LogGetPath(path, sizeof path, nullptr);
  return ReadFile(path);
}

}  // namespace zt
