// mailcheck.h - what the runtime's tests read back from the files a call
// leaves: spooled or relayed mails parsed by Python's email package
// (net/tests/mail_tree.py), checksums, and the output of the format checkers.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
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
  zt::Shell("ls '" + dir + "' | grep '" + ext + "$'", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() || out.find('\n') != std::string::npos ? "" : dir + out;
}

// The output of a checker command, or "failed: " and its output.
inline std::string Checker(const std::string& command) {
  std::string out;
  int rc = zt::Shell(command, &out);
  return rc == 0 ? out : "failed: " + out;
}

}  // namespace mailcheck
