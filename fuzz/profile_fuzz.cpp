// profile_fuzz.cpp - the profile engine on arbitrary file text.
//
// The profile is edited by hand and by every program of the suite, so the
// engine must read any text. The target takes the bytes as the profile
// file and reads the sections and keys the text names twice (each read
// writes back what it found, a missing key as a new line): the second read
// must give what the first gave. Then every getter runs over them, and
// each key gets a value of its own: every value must then read back as
// written.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/profile.h"
#include "fuzz/fuzzsupport.h"

namespace {

constexpr size_t kMaxPairs = 12;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Names compare without regard to case, Latin-1 letters included.
std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) ch = static_cast<char>(c + 32);
  }
  return out;
}

using Pair = std::pair<std::string, std::string>;

// The section and key names the text holds, the way a reader of the file
// sees them, plus a new key in each section and a new section.
std::vector<Pair> Names(std::string_view text) {
  std::vector<Pair> pairs;
  std::vector<std::string> sections;
  std::string section = "main";
  auto add = [&pairs](const std::string& s, std::string_view k) {
    if (pairs.size() >= kMaxPairs || k.find('\0') != std::string_view::npos) return;
    for (const auto& p : pairs)
      if (p.first == s && p.second == k) return;
    pairs.emplace_back(s, std::string(k));
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty()) continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(1, close - 1));
      if (name.find('\0') != std::string_view::npos) continue;
      section = std::string(name);
      if (sections.size() < 4) sections.push_back(section);
    } else if (line[0] != ';' && line[0] != '#') {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos) add(section, Trim(line.substr(0, eq)));
    }
  }
  for (const auto& s : sections) add(s, "fuzzkey");
  add("fuzznew", "k");
  return pairs;
}

// A value as it reads back after a write: CR as a blank, blanks and one
// pair of quotes around it stripped.
std::string StoredForm(std::string v) {
  for (char& c : v)
    if (c == '\r') c = ' ';
  std::string_view t = Trim(v);
  if (t.size() >= 2 && (t[0] == '"' || t[0] == '\'') && t.back() == t[0]) t = t.substr(1, t.size() - 2);
  return std::string(t);
}

// A name or value for a failure message, control bytes as escapes.
std::string Shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char b[8];
    if (c < 0x20 || c == 0x7F) snprintf(b, sizeof b, "\\x%02X", c);
    else snprintf(b, sizeof b, "%c", c);
    out += b;
  }
  return out;
}

std::string Identity(const Pair& p) {
  return Folded(p.first.empty() ? "main" : p.first) + '\n' + Folded(p.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzRoot() + "fuzz.zbp";
  ProfileSetFileName(path.c_str());
  FuzzWriteFile(path, data, size);
  const std::vector<Pair> pairs = Names(std::string_view(reinterpret_cast<const char*>(data), size));

  // Reading a key writes it back, a missing one as a new empty line: no
  // such write may change what an earlier read returned. The write-back
  // turns a CR inside a value into a blank (one value per line), and a
  // value read up to a NUL byte may lose its blanks or quotes, so values
  // compare the way the file reads them back.
  char small[6], big[300];
  const bool hasNul = memchr(data, 0, size) != nullptr;
  std::vector<std::string> first;
  for (const auto& p : pairs) first.emplace_back(ProfileGetString(p.first.c_str(), p.second.c_str(), big, sizeof big));
  for (size_t i = 0; i < pairs.size() && !hasNul; ++i) {
    ProfileGetString(pairs[i].first.c_str(), pairs[i].second.c_str(), big, sizeof big);
    if (StoredForm(first[i]) != big) {
      fprintf(stderr, "[%s] %s: read \"%s\" first, then \"%s\"\n", Shown(pairs[i].first).c_str(),
              Shown(pairs[i].second).c_str(), Shown(first[i]).c_str(), Shown(big).c_str());
      FuzzFail(__FILE__, __LINE__, "a read changes no other value");
    }
  }

  for (const auto& [section, key] : pairs) {
    const char* s = section.c_str();
    const char* k = key.c_str();
    ProfileGetString(s, k, small, sizeof small);
    FuzzCheck(strlen(small) < sizeof small);
    ProfileGetString(s, k, big, sizeof big);
    ProfileGetInt(s, k);
    ProfileGetInt64(s, k);
    ProfileGetYesNo(s, k);
    uint8_t block[4];
    ProfileGetStruct(s, k, block, sizeof block);
    ProfileGetPath(s, k, big, sizeof big);
    FuzzCheck(strlen(big) < sizeof big);
  }
  if (!pairs.empty()) {
    // a structure written and read back
    uint8_t block[5] = {0, 1, 0x7F, 0x80, 0xFF}, back[5] = {};
    if (size > 0) block[0] = data[0];
    FuzzCheck(ProfileSetStruct(pairs[0].first.c_str(), pairs[0].second.c_str(), block, sizeof block) == 1);
    FuzzCheck(ProfileGetStruct(pairs[0].first.c_str(), pairs[0].second.c_str(), back, sizeof back) == 1);
    FuzzCheck(memcmp(block, back, sizeof block) == 0);
  }

  // One value per key; names that differ only in case are one key.
  std::map<std::string, std::string> want;
  for (size_t i = 0; i < pairs.size(); ++i) {
    std::string value = "v" + std::to_string(i);
    FuzzCheck(ProfileSetString(pairs[i].first.c_str(), pairs[i].second.c_str(), value.c_str()) == 1);
    want[Identity(pairs[i])] = value;
  }
  for (const auto& p : pairs) {
    ProfileGetString(p.first.c_str(), p.second.c_str(), big, sizeof big);
    if (want[Identity(p)] != big) {
      fprintf(stderr, "[%s] %s: want \"%s\", got \"%s\"\n", Shown(p.first).c_str(),
              Shown(p.second).c_str(), want[Identity(p)].c_str(), Shown(big).c_str());
      FuzzFail(__FILE__, __LINE__, "value reads back as written");
    }
  }
  if (!pairs.empty()) ProfilePurgeSection(pairs[0].first.c_str());
  return 0;
}
