// smtprelay.h - the scripted relay smtp_relay.py for tests of the SMTP
// client: a CA of the test's own with certificates of "localhost" and of a
// stranger, and the relay started on a loopback port the system chooses.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/profile.h"
#include "common/scramble.h"
#include "common/sysdefs.h"
#include "testsupport/testsupport.h"

namespace smtprelay {

// The folder of the certificates (made once), with the spool folder
// "spool/" inside.
inline const std::string& Dir() {
  static std::string d = [] {
    std::string r = zt::Root() + "/smtp";
    mkdir(r.c_str(), 0700);
    mkdir((r + "/spool").c_str(), 0770);
    // A CA, a certificate of the relay's name "localhost" and one of a
    // stranger's name.
    std::string cmd =
        "cd " + r +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj /CN=ZuvaTestCA 2>/dev/null"
        " && for n in localhost other.test; do"
        " openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n 2>/dev/null"
        " && printf 'subjectAltName=DNS:%s\\n' $n > $n.ext"
        " && openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile $n.ext -out $n.pem 2>/dev/null || exit 1; done";
    EXPECT_EQ(zt::Shell(cmd), 0);
    return r;
  }();
  return d;
}

inline std::string Spool() { return Dir() + "/spool/"; }

inline std::string NewRelayDir() {
  static int n = 0;
  std::string dir = Dir() + "/relay" + std::to_string(++n);
  mkdir(dir.c_str(), 0700);
  return dir;
}

struct Relay {
  std::string dir;
  zt::Child child;
  int port = 0;
  Relay(const std::string& variant, const std::string& certName = "localhost")
      : dir(NewRelayDir()),
        child(zt::Spawn({"/usr/bin/python3", zt::SourceDir() + "/net/tests/smtp_relay.py", dir,
                         Dir() + "/" + certName + ".pem", Dir() + "/" + certName + ".key",
                         variant, "box", "geheim"})) {
    // The first line that is a number is the port (warnings may come first).
    std::string line, all;
    pollfd p{child.outFd, POLLIN, 0};
    while (port <= 0 && poll(&p, 1, 10000) == 1) {
      char c;
      if (read(child.outFd, &c, 1) != 1) break;
      all += c;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
        port = atoi(line.c_str());
      line.clear();
    }
    if (port <= 0) line = all;
    EXPECT_GT(port, 0) << line;
  }
  ~Relay() { child.Kill(9); }
  std::string Commands() const { return zt::ReadFile(dir + "/commands.log"); }
  std::string Mail(int n) const { return zt::ReadFile(dir + "/mail-" + std::to_string(n) + ".eml"); }
  std::string Envelope(int n) const {
    return zt::ReadFile(dir + "/mail-" + std::to_string(n) + ".env");
  }
};

// The test root's profile with a key file, so that the relay's password
// can be stored enciphered (once per program).
inline void OpenProfile() {
  static bool once = [] {
    ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
    char key[ZUVA_MAX_PATH];
    ScrambleKeyFilePath(key, sizeof key);
    ScrambleCreateKeyFile(key);
    return true;
  }();
  (void)once;
}

}  // namespace smtprelay
