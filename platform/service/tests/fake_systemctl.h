// fake_systemctl.h - the test fixture around fake_systemctl: the service
// layer is pointed at the fake and at a unit folder of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/service/service.h"
#include "testsupport/testsupport.h"

// The fake systemctl (fake_systemctl beside this test) with a folder of its
// own for the calls it records and the answer it gives.
class FakeSystemctl : public testing::Test {
 protected:
  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = zt::Root() + "/" + info->name();
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    units_ = dir_ + "/units";
    ASSERT_EQ(mkdir(units_.c_str(), 0700), 0);
    ASSERT_EQ(setenv("FAKE_SYSTEMCTL_DIR", dir_.c_str(), 1), 0);
    std::string prog = zt::SourceDir() + "/platform/service/tests/fake_systemctl";
    ServiceSetSystemctl(prog.c_str());
    // never the machine's own accounts: the account is there unless a
    // test takes it away
    ServiceSetSysusers(prog.c_str());
    Accounts(true);
    ServiceSetUnitFolder(units_.c_str());
  }
  void Accounts(bool withZuva) {
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    if (withZuva) {
      passwd += "zuva:x:999:999:ZUVABOX server:/var/lib/ZUVABOX:/usr/sbin/nologin\n";
      group += "zuva:x:999:\n";
    }
    zt::WriteFile(dir_ + "/passwd", passwd);
    zt::WriteFile(dir_ + "/group", group);
    ServiceSetAccountFiles((dir_ + "/passwd").c_str(), (dir_ + "/group").c_str());
  }
  void TearDown() override {
    ServiceSetSystemctl(nullptr);
    ServiceSetSysusers(nullptr);
    ServiceSetAccountFiles(nullptr, nullptr);
    ServiceSetUnitFolder(nullptr);
  }
  void Answer(int status, const std::string& out, const std::string& err = "") {
    zt::WriteFile(dir_ + "/status", std::to_string(status) + "\n");
    zt::WriteFile(dir_ + "/out", out);
    zt::WriteFile(dir_ + "/err", err);
  }
  std::string Calls() { return zt::FileExists(dir_ + "/calls") ? zt::ReadFile(dir_ + "/calls") : ""; }

  std::string dir_, units_;
};
