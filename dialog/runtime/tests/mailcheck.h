// mailcheck.h - what the runtime's tests read back from the files a call
// leaves: spooled or relayed mails parsed by Python's email package
// (net/tests/mail_tree.py), checksums, and the output of the format checkers.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace mailcheck {

inline std::string Sha256(const std::string& path) {
  std::string out;
  zt::Shell("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A mail as mail_tree.py sees it.
struct Parsed {
  std::vector<std::string> tree;  // "depth type filename sha256"
  std::string subject;            // UTF-8
  std::map<std::string, std::string> text;  // type -> UTF-8 body
  std::vector<std::string> cids;
  std::string to;
};

inline Parsed Parse(const std::string& path) {
  Parsed p;
  zt::RunResult r = zt::Run({"/usr/bin/python3", zt::SourceDir() + "/net/tests/mail_tree.py", path, "--text"}, 30000);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto unhex = [](const std::string& h) {
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return s;
  };
  size_t at = 0;
  const std::string& out = r.output;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.rfind("DEFECT", 0) == 0) ADD_FAILURE() << line;
    if (line.rfind("SUBJECT ", 0) == 0) {
      p.subject = unhex(line.substr(8));
    } else if (line.rfind("TEXT ", 0) == 0) {
      size_t a = line.find(' ', 5), b = line.find(' ', a + 1);
      EXPECT_EQ(line.substr(a + 1, b - a - 1), "iso-8859-1") << line;
      // The mail's lines end in CR LF.
      std::string body = unhex(line.substr(b + 1)), lf;
      for (char ch : body)
        if (ch != '\r') lf += ch;
      p.text[line.substr(5, a - 5)] = lf;
    } else if (line.rfind("CID ", 0) == 0) {
      p.cids.push_back(line.substr(4));
    } else if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) {
      // depth type filename encoding sha256: keep all but the encoding
      size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1), s3 = line.find(' ', s2 + 1), s4 = line.find(' ', s3 + 1);
      p.tree.push_back(line.substr(0, s3) + line.substr(s4));
    }
  }
  std::string raw = zt::ReadFile(path);
  size_t t = raw.find("\r\nTo: ");
  if (t != std::string::npos) p.to = raw.substr(t + 7, raw.find(">\r\n", t + 6) - t - 7);
  return p;
}

// The one file of a folder whose name ends in ext ("" when none or several).
inline std::string FileIn(const std::string& dir, const std::string& ext) {
  std::string out;
  // Files only: a folder such as the fax spool "fax.out" may share the name.
  zt::Shell("find '" + dir + "' -maxdepth 1 -type f -name '*" + ext + "' -printf '%f\\n'", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() || out.find('\n') != std::string::npos ? "" : dir + out;
}

// The output of a checker command, or "failed: " and its output.
inline std::string Checker(const std::string& command) {
  std::string out;
  int rc = zt::Shell(command, &out);
  return rc == 0 ? out : "failed: " + out;
}

// The mails the spooler wrote into spool (*.out), moved into aside under
// names of their own (aside is made when missing).
inline std::vector<std::string> TakeSpool(const std::string& spool, const std::string& aside) {
  static int taken = 0;
  mkdir(aside.c_str(), 0700);
  std::vector<std::string> files;
  std::string out;
  zt::Shell("ls '" + spool + "'", &out);
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    std::string name = out.substr(at, end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    struct stat st {};
    if (name.size() > 4 && name.substr(name.size() - 4) == ".out" && stat((spool + name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      files.push_back(aside + std::to_string(taken++) + ".out");
      EXPECT_EQ(rename((spool + name).c_str(), files.back().c_str()), 0);
    }
  }
  return files;
}

// The loopback relay net/tests/smtp_relay.py, storing into dir (ending in
// "/") with a fresh self-signed key pair; its port, 0 when it did not come up.
inline int StartRelay(const std::string& dir, zt::Child* relay) {
  EXPECT_EQ(zt::Shell("cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                      " -out cert.pem -days 2 -subj /CN=localhost 2>/dev/null"),
            0);
  *relay = zt::Spawn({"/usr/bin/python3", zt::SourceDir() + "/net/tests/smtp_relay.py", dir, dir + "cert.pem",
                      dir + "key.pem", "noauth-tls", "box", "geheim"});
  int port = 0;
  std::string line;
  pollfd p{relay->outFd, POLLIN, 0};
  while (port <= 0 && poll(&p, 1, 10000) == 1) {
    char c;
    if (read(relay->outFd, &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
    } else {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) port = atoi(line.c_str());
      line.clear();
    }
  }
  return port;
}

// The relay's mails (dir + "mail-<n>.eml"), once `count` have arrived or
// ms have passed.
inline std::vector<std::string> WaitMails(const std::string& dir, size_t count, int ms) {
  std::vector<std::string> mails;
  for (int waited = 0; waited <= ms; waited += 50) {
    mails.clear();
    while (zt::ReadFile(dir + "mail-" + std::to_string(mails.size() + 1) + ".eml").size() > 0)
      mails.push_back(dir + "mail-" + std::to_string(mails.size() + 1) + ".eml");
    if (mails.size() >= count) break;
    usleep(50 * 1000);
  }
  return mails;
}

}  // namespace mailcheck
