// Tests of voices, the prompt cache and the text-to-speech binding, with
// broken adapters for every binding step and the espeak-ng adapter for real
// speech.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/tts.h"
#include "audio/ttscache.h"
#include "audio/wav.h"
#include "testsupport/testsupport.h"

namespace {

TtsVoiceParams V(uint16_t lang, uint16_t sub, uint16_t gender, uint16_t age, uint16_t flags = 0) {
  return TtsVoiceParams{lang, sub, gender, age, {0, 0, 0}, flags};
}

const TtsVoiceParams kGerman = V(7, 1, 1, 30);
constexpr uint16_t P = TTS_VOICE_PREFERRED;

// A fresh cache folder (with its trailing '/'), the cache opened on it.
std::string OpenCache(const std::string& name) {
  TtsCacheFree();
  const std::string dir = zt::Root() + "/cache_" + name + "/";
  mkdir(dir.c_str(), 0700);
  TtsCacheOpen(dir.c_str());
  return dir;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Log() {
  // The log folder may not be there before the first line.
  zt::Shell("mkdir -p " + zt::Root() + "/lib/ZUVABOX/log");
  return zt::ReadFile(zt::Root() + "/lib/ZUVABOX/log/tts_test.log");
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Writes n samples of a tone in the format.
void WriteTone(const std::string& path, int format, int n) {
  int size = 0;
  WavSampleWriter w = WavGetWriter(format, &size);
  std::string data(static_cast<size_t>(n) * size, '\0');
  for (int i = 0; i < n; ++i) w(reinterpret_cast<uint8_t*>(&data[i * size]), static_cast<int16_t>(9000 * std::sin(i * 0.2)));
  zt::WriteFile(path, data);
}

std::string Str(const char* p) { return p ? p : "(null)"; }

// dir + eight lower-case hex digits + suffix.
bool CacheName(const std::string& path, const std::string& dir, const std::string& suffix) {
  if (path.size() != dir.size() + 8 + suffix.size() || path.compare(0, dir.size(), dir) != 0) return false;
  for (size_t i = dir.size(); i < dir.size() + 8; ++i) {
    if (!isdigit(static_cast<unsigned char>(path[i])) && (path[i] < 'a' || path[i] > 'f')) return false;
  }
  return path.compare(dir.size() + 8, std::string::npos, suffix) == 0;
}

}  // namespace

TEST(TtsVoice, Scores) {
  struct Case { const char* name; TtsVoiceParams voice; TtsVoiceParams wanted; int want; } cases[] = {
      {"default against default", kGerman, kGerman, 15},
      {"preferred default", kGerman, V(7 | P, 1 | P, 1 | P, 30 | P), 15},
      {"any", kGerman, V(0, 0, 0, 0), 5},
      {"flag bit 0", V(7, 1, 1, 30, 1), kGerman, 16},
      {"language 9 required", kGerman, V(9, 1, 1, 30), 0},
      {"language 9 preferred", kGerman, V(9 | P, 1, 1, 30), 11},
      {"gender 2 required", kGerman, V(7, 1, 2, 30), 0},
      {"gender 2 preferred", kGerman, V(7, 1, 2 | P, 30), 13},
      {"age and sublanguage preferred misses", kGerman, V(7, 2 | P, 1, 70 | P), 11},
      {"stored with preferred bits", V(7 | P, 1 | P, 1 | P, 30 | P), kGerman, 15},
  };
  for (const auto& c : cases) EXPECT_EQ(TtsVoiceScore(&c.voice, &c.wanted), c.want) << c.name;

  struct ParamCase { uint16_t value, wanted; int want; } params[] = {
      {1, 0, 1}, {1, 1, 3}, {1, 2, 4096}, {1, 2 | P, 1}, {2, 2 | P, 3},
  };
  for (const auto& c : params) EXPECT_EQ(TtsVoiceParamScore(c.value, c.wanted), c.want) << c.value << "/" << c.wanted;

  TtsVoiceInfo voices[3] = {};
  voices[0].params = V(7, 1, 2, 30);
  voices[1].params = kGerman;
  voices[2].params = V(9, 1, 1, 30);
  int score = -1;
  EXPECT_EQ(TtsAdapterScore(voices, 3, &kGerman, &score), 15);
  EXPECT_EQ(score, 15);
  EXPECT_EQ(TtsAdapterScore(voices, 1, &kGerman, &score), 0);
  EXPECT_EQ(TtsAdapterScore(voices, 0, &kGerman, nullptr), 0);

  TtsVoiceParams init{}, pref{};
  TtsVoiceInit(&init);
  TtsVoiceInitPreferred(&pref);
  EXPECT_EQ(memcmp(&init, &kGerman, sizeof init), 0);
  EXPECT_EQ(pref.language, 7 | P);
  EXPECT_EQ(pref.age, 30 | P);
  EXPECT_EQ(pref.flags, 0);
}

TEST(TtsLocale, NamesAndIds) {
  char buf[32];
  struct Case { unsigned langid; const char* name; } cases[] = {
      {0x0407, "de-DE"}, {0x0807, "de-CH"}, {0x0409, "en-US"}, {0x0007, "de"}, {0x1234, "1234"}, {0, "0000"},
  };
  for (const auto& c : cases) EXPECT_STREQ(TtsLocaleName(buf, sizeof buf, c.langid), c.name) << c.langid;
  char16_t wide[8];
  TtsLocaleNameW(wide, 8, 0x0407);
  EXPECT_EQ(std::u16string(wide), u"de-DE");
  EXPECT_EQ(TtsLocaleLangId("de"), 0x0407u);
  EXPECT_EQ(TtsLocaleLangId("en-gb"), 0x0809u);
  EXPECT_EQ(TtsLocaleLangId("en-gb-x-rp"), 0u);
  EXPECT_EQ(TtsLocaleLangId("xx"), 0u);

  const auto parts = TtsSplitList(" 7, 1 ,\t1,30 ", ',');
  EXPECT_EQ(parts, (std::vector<std::string>{"7", "1", "1", "30"}));
  EXPECT_EQ(TtsSplitList("", ','), (std::vector<std::string>{""}));
  unsigned v = 0;
  EXPECT_TRUE(TtsParseUnsigned("4294967295", &v));
  EXPECT_EQ(v, 4294967295u);
  EXPECT_FALSE(TtsParseUnsigned("4294967296", &v));
  EXPECT_FALSE(TtsParseUnsigned("", &v));
  EXPECT_FALSE(TtsParseUnsigned("12a", &v));
}

TEST(TtsCache, FileNames) {
  const std::string dir = OpenCache("names");
  struct Case { TtsVoiceParams voice; int format; const char* suffix; } cases[] = {
      {kGerman, 264, ".de-DE-f.8kHz.pcm"},
      {V(7 | P, 1 | P, 1 | P, 30 | P), 264, ".de-DE-f.8kHz.pcm"},
      {V(7, 1, 2, 6), 0x0210, ".de-DE-m-child.16kHz.alaw"},
      {V(9, 2, 1, 14), 0x0308, ".en-GB-f-teen.8kHz.ulaw"},
      {V(7, 1, 0, 70), 0x0408, ".de-DE-senior.8kHz.isdn"},
      {V(7, 1, 1, 45), 0x0108, ".de-DE-f45.8kHz.pcm"},
      {V(0, 0, 0, 0), 0x0608, ".0000.8kHz.unknown"},
  };
  for (const auto& c : cases) {
    char name[260];
    ASSERT_EQ(TtsCacheFileName(name, sizeof name, c.format, &c.voice), 1) << c.suffix;
    EXPECT_TRUE(CacheName(name, dir, c.suffix)) << name;
    EXPECT_EQ(SizeOf(name), 0) << name;
  }
  char small[16];
  EXPECT_EQ(TtsCacheFileName(small, sizeof small, 264, &kGerman), 0);
}

// Names that exist already are never handed out again, whoever made them;
// threads making names at the same time get different files.
TEST(TtsCache, FileNamesAreExclusive) {
  const std::string dir = OpenCache("excl");
  // Fill the names the next calls of this thread would try first.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t now = static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  const uint32_t base = static_cast<uint32_t>(gettid()) + now;
  std::set<std::string> taken;
  for (uint32_t i = 0; i < 3000; ++i) {
    char n[300];
    snprintf(n, sizeof n, "%s%08x.de-DE-f.8kHz.pcm", dir.c_str(), base + i);
    zt::WriteFile(n, "X");
    taken.insert(n);
  }
  char name[260];
  ASSERT_EQ(TtsCacheFileName(name, sizeof name, 264, &kGerman), 1);
  EXPECT_EQ(taken.count(name), 0u) << name;
  EXPECT_EQ(SizeOf(name), 0);
  for (const auto& t : taken) ASSERT_EQ(zt::ReadFile(t), "X") << t;

  std::vector<std::string> made(8 * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        char n[260];
        if (TtsCacheFileName(n, sizeof n, 0x0208, &kGerman)) made[t * 50 + i] = n;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> unique(made.begin(), made.end());
  EXPECT_EQ(unique.size(), made.size());
  EXPECT_EQ(unique.count(""), 0u);
}

// Index lines as they are read: good ones become entries, broken ones are
// skipped, temporary files are deleted, and names that leave the folder
// are refused.
TEST(TtsCache, LoadIndex) {
  const std::string dir = OpenCache("load");
  TtsCacheFree();
  const std::string outside = zt::Root() + "/outside.pcm";
  zt::WriteFile(outside, "keep");
  for (const char* f : {"a.pcm", "b.pcm", "c.pcm", "d.pcm", "e.pcm", "tmp.pcm", "s p.pcm"}) zt::WriteFile(dir + f, "data");
  const std::string longText(600, 'x');
  zt::WriteFile(dir + "cache3.list",
                "# generated file. do not edit!\n"
                "a.pcm 264 2 7,1,1,30,0,0,0,0 Guten Tag\n"
                "b.pcm 264 2 7,1,1,30 Guten Abend\n"
                "tmp.pcm 264 3 7,1,1,30,0,0,0,0 Hallo\n"
                "../outside.pcm 264 1 7,1,1,30,0,0,0,0 weg\n"
                "missing.pcm 264 2 7,1,1,30,0,0,0,0 Fehlt\n"
                "c.pcm 264 2 7,x,1,30,0,0,0,0 Kaputt\n"
                "d.pcm 264 2 7,1,1,30,0,0,0,0 " + longText + "\r\n"
                "e.pcm 264 2 7,1,1,30,0,0,0,0\n"
                "#c.pcm 264 2 7,1,1,30,0,0,0,0 Kommentar\n"
                "\n"
                "a.pcm 264 2 9,1,1,30,0,0,0,0 Doppelt\n");
  TtsCacheLoad();
  EXPECT_EQ(Str(TtsCacheLookup("Guten Tag", 264, &kGerman, 1)), dir + "a.pcm");
  EXPECT_EQ(Str(TtsCacheLookup(longText.c_str(), 264, &kGerman, 1)), dir + "d.pcm");
  for (const char* gone : {"Guten Abend", "Hallo", "weg", "Fehlt", "Kaputt", "Kommentar", "Doppelt"}) {
    EXPECT_EQ(TtsCacheLookup(gone, 264, &kGerman, 1), nullptr) << gone;
  }
  EXPECT_FALSE(zt::FileExists(dir + "tmp.pcm"));
  EXPECT_EQ(zt::ReadFile(outside), "keep");

  ASSERT_EQ(TtsCacheSave(), 1);
  EXPECT_EQ(zt::ReadFile(dir + "cache3.list"),
            "# generated file. do not edit!\n"
            "a.pcm 264 2 7,1,1,30,0,0,0,0 Guten Tag\n"
            "d.pcm 264 2 7,1,1,30,0,0,0,0 " + longText + "\n");
  TtsCacheFree();
}

TEST(TtsCache, LoadsTheOlderIndex) {
  const std::string dir = OpenCache("v2");
  TtsCacheFree();
  zt::WriteFile(dir + "a.pcm", "data");
  zt::WriteFile(dir + "s.pcm", "data");
  zt::WriteFile(dir + "cache.list", "a.pcm 264 2 Guten Tag\ns.pcm 264 2 @500\n");
  TtsCacheOpen(dir.c_str());
  // The silence entry has no voice and matches any wanted voice.
  const TtsVoiceParams english = V(9, 1, 2, 30);
  EXPECT_EQ(Str(TtsCacheLookup("@500", 264, &english, 1)), dir + "s.pcm");
  ASSERT_EQ(TtsCacheSave(), 1);
  EXPECT_EQ(zt::ReadFile(dir + "cache3.list"),
            "# generated file. do not edit!\n"
            "a.pcm 264 2 7,1,1,30,0,0,0,0 Guten Tag\n"
            "s.pcm 264 2 0,0,0,0,0,0,0,0 @500\n");
  EXPECT_EQ(zt::ReadFile(dir + "cache.list"), "a.pcm 264 2 Guten Tag\ns.pcm 264 2 @500\n");
  TtsCacheFree();
}

// A prompt text with line breaks cannot add lines to the index; voices are
// saved without their preferred bits.
TEST(TtsCache, SaveKeepsOneLinePerEntry) {
  const std::string dir = OpenCache("save");
  zt::WriteFile(dir + "a.pcm", "data");
  zt::WriteFile(dir + "b.pcm", "data");
  const TtsVoiceParams pref = V(7 | P, 1 | P, 1 | P, 30 | P);
  TtsCacheAdd((dir + "a.pcm").c_str(), "Hallo\r\n../../x 264 1 0,0,0,0,0,0,0,0 y", 264, 2, &pref);
  TtsCacheAdd((dir + "b.pcm").c_str(), nullptr, 0, 0, nullptr);  // a path-only entry is not saved
  ASSERT_EQ(TtsCacheSave(), 1);
  EXPECT_EQ(zt::ReadFile(dir + "cache3.list"),
            "# generated file. do not edit!\n"
            "a.pcm 264 2 7,1,1,30,0,0,0,0 Hallo  ../../x 264 1 0,0,0,0,0,0,0,0 y\n");
  EXPECT_EQ(Str(TtsCacheLookup("Hallo\r\n../../x 264 1 0,0,0,0,0,0,0,0 y", 264, &kGerman, 1)), dir + "a.pcm");
  TtsCacheFree();
  TtsCacheOpen(dir.c_str());
  EXPECT_EQ(Str(TtsCacheLookup("Hallo  ../../x 264 1 0,0,0,0,0,0,0,0 y", 264, &kGerman, 1)), dir + "a.pcm");
  TtsCacheFree();
}

TEST(TtsCache, AddAndChoose) {
  const std::string dir = OpenCache("choose");
  for (const char* f : {"one.pcm", "two.pcm", "male.pcm", "silence.pcm"}) zt::WriteFile(dir + f, "data");
  zt::WriteFile(dir + "empty.pcm", "");
  const std::string one = dir + "one.pcm";
  const char* stored = TtsCacheAdd(one.c_str(), "Text", 264, 2, &kGerman);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(TtsCacheAdd((dir + "ONE.PCM").c_str(), "other", 0x0208, 3, nullptr), stored);
  TtsCacheAdd((dir + "two.pcm").c_str(), "Text", 264, 2, &kGerman);
  const TtsVoiceParams male = V(7, 1, 2, 30), none = V(0, 0, 0, 0);
  TtsCacheAdd((dir + "male.pcm").c_str(), "Text", 264, 2, &male);
  TtsCacheAdd((dir + "empty.pcm").c_str(), "Leer", 264, 2, &kGerman);
  TtsCacheAdd((dir + "silence.pcm").c_str(), "@200", 264, 2, &none);

  struct Case { const char* name; const char* text; TtsVoiceParams wanted; std::string want; } cases[] = {
      {"equal scores: the earlier entry", "Text", kGerman, one},
      {"male wanted", "Text", male, dir + "male.pcm"},
      {"language 9 required", "Text", V(9, 1, 1, 30), "(null)"},
      {"language 9 preferred", "Text", V(9 | P, 1, 1, 30), one},
      {"gender 2 required, female voices only", "Text", V(7, 1, 2 | P, 30), dir + "male.pcm"},
      {"a voiceless entry matches any voice", "@200", V(9, 2, 2, 70), dir + "silence.pcm"},
      {"an empty file is no hit", "Leer", kGerman, "(null)"},
      {"text is case-sensitive", "text", kGerman, "(null)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(TtsCacheLookup(c.text, 264, &c.wanted, 1)), c.want) << c.name;
  TtsCacheFree();
}

// A text cached only as A-law is converted into the wanted format, entered,
// saved, and found directly the next time.
TEST(TtsCache, LookupConverts) {
  const std::string dir = OpenCache("convert");
  const std::string alaw = dir + "src.alaw";
  WriteTone(alaw, 0x0208, 4000);
  TtsCacheAdd(alaw.c_str(), "Bitte warten", 0x0208, 2, &kGerman);
  const char* got = TtsCacheLookup("Bitte warten", 264, &kGerman, 1);
  ASSERT_NE(got, nullptr);
  const std::string path = got;
  EXPECT_TRUE(CacheName(path, dir, ".de-DE-f.8kHz.pcm")) << path;
  EXPECT_EQ(SizeOf(path), 3999 * 2);
  const std::string index = zt::ReadFile(dir + "cache3.list");
  EXPECT_NE(index.find(path.substr(dir.size()) + " 264 2 7,1,1,30,0,0,0,0 Bitte warten\n"), std::string::npos) << index;
  EXPECT_EQ(Str(TtsCacheLookup("Bitte warten", 264, &kGerman, 1)), path);

  // Not persistent: a temporary entry, deleted with the temporary files.
  const char* temp = TtsCacheLookup("Bitte warten", 0x0308, &kGerman, 0);
  ASSERT_NE(temp, nullptr);
  const std::string tempPath = temp;
  EXPECT_NE(zt::ReadFile(dir + "cache3.list").find(tempPath.substr(dir.size()) + " 776 3 "), std::string::npos);
  EXPECT_EQ(TtsCacheClearTemporary(), 1);
  EXPECT_FALSE(zt::FileExists(tempPath));
  EXPECT_TRUE(zt::FileExists(path));
  EXPECT_EQ(zt::ReadFile(dir + "cache3.list").find(" 776 3 "), std::string::npos);

  // A source that cannot be converted leaves neither entry nor file.
  const auto before = Files(dir);
  zt::WriteFile(dir + "odd.raw", "data");
  TtsCacheAdd((dir + "odd.raw").c_str(), "Seltsam", 0x0708, 2, &kGerman);
  EXPECT_EQ(TtsCacheLookup("Seltsam", 264, &kGerman, 1), nullptr);
  auto after = Files(dir);
  after.erase(std::remove(after.begin(), after.end(), "odd.raw"), after.end());
  EXPECT_EQ(after, before);

  // Removing the generated files leaves plain file entries alone.
  EXPECT_EQ(TtsCacheClearSynthesized(), 1);
  EXPECT_FALSE(zt::FileExists(path));
  EXPECT_EQ(TtsCacheLookup("Bitte warten", 264, &kGerman, 1), nullptr);
  TtsCacheFree();
}

// Dialog threads add, look up, convert and save at the same time.
TEST(TtsCache, ThreadsShareTheCache) {
  const std::string dir = OpenCache("threads");
  WriteTone(dir + "shared.alaw", 0x0208, 800);
  TtsCacheAdd((dir + "shared.alaw").c_str(), "geteilt", 0x0208, 2, &kGerman);
  std::vector<std::thread> threads;
  std::vector<int> misses(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string name = dir + "f" + std::to_string(t) + "_" + std::to_string(i) + ".pcm";
        const std::string text = "Text " + std::to_string(t) + " " + std::to_string(i);
        zt::WriteFile(name, "data");
        TtsCacheAdd(name.c_str(), text.c_str(), 264, 2, &kGerman);
        if (Str(TtsCacheLookup(text.c_str(), 264, &kGerman, 1)) != name) ++misses[t];
        if (!TtsCacheLookup("geteilt", 264, &kGerman, 1)) ++misses[t];
        if (i % 10 == 0 && TtsCacheSave() != 1) ++misses[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(misses[t], 0) << t;
  // One conversion of the shared text, whoever came first.
  ASSERT_EQ(TtsCacheSave(), 1);
  const std::string index = zt::ReadFile(dir + "cache3.list");
  size_t lines = 0;
  for (size_t at = index.find(" geteilt\n"); at != std::string::npos; at = index.find(" geteilt\n", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << index;
  TtsCacheFree();
}

TEST(TtsAdapter, BindingSteps) {
  Log();
  const std::string fakes = ZUVA_TTSFAKE_DIR;
  zt::WriteFile(zt::Root() + "/notelf.zba", "not a library");
  struct Case { std::string path; const char* log; } cases[] = {
      {zt::Root() + "/missing.zba", "TTS error: adapter not found: <"},
      {zt::Root() + "/notelf.zba", "TTS error loading adapter <"},
      {fakes + "/ttsfake_old.zba", "TTS error: product version is 3.0, but adapter version is 2.9"},
      {fakes + "/ttsfake_noinfo.zba", "TTS error: function 'GetInfo' not found in adapter"},
      {fakes + "/ttsfake_type1.zba", nullptr},
      {fakes + "/ttsfake_noex.zba", "TTS error: function 'TtsOutputEx' not found in adapter"},
      {fakes + "/ttsfake_initfail.zba", "TTS error: failure to initialize adapter"},
      {fakes + "/ttsfake_novoices.zba", "TTS error: no voices installed for adapter"},
  };
  for (const auto& c : cases) {
    const size_t before = Log().size();
    TtsAdapterInfo info;
    memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(TtsLoadAdapter(c.path.c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.module, nullptr);
    EXPECT_EQ(info.voices, nullptr);
    const std::string added = Log().substr(before);
    if (c.log) {
      EXPECT_NE(added.find(c.log), std::string::npos) << c.path << "\n" << added;
    } else {
      EXPECT_EQ(added, "") << c.path;
    }
  }

  const size_t before = Log().size();
  TtsAdapterInfo info;
  ASSERT_EQ(TtsLoadAdapter((fakes + "/ttsfake_good.zba").c_str(), &info), 1);
  EXPECT_STREQ(info.name, "fake voice");
  ASSERT_EQ(info.voiceCount, 2);
  EXPECT_EQ(info.voices[1].params.gender, 2);
  const std::string added = Log().substr(before);
  EXPECT_NE(added.find("TTS adapter <"), std::string::npos) << added;
  // the log is Latin-1: the euro sign is not in it
  EXPECT_NE(added.find("#1: Stimme M\xFCller\r\n"), std::string::npos) << added;
  EXPECT_NE(added.find("#2: Voice ?\r\n"), std::string::npos) << added;
  auto closed = reinterpret_cast<int (*)()>(dlsym(info.module, "FakeClosedCount"));
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed(), 0);
  EXPECT_EQ(TtsUnloadAdapter(&info), 1);
  EXPECT_EQ(info.module, nullptr);
  EXPECT_EQ(TtsUnloadAdapter(nullptr), 0);
}

namespace {

double SoxLength(const std::string& path, int hz) {
  std::string out;
  zt::Shell("sox -t raw -r " + std::to_string(hz) + " -e signed -b 16 -c 1 " + path + " -n stat 2>&1", &out);
  const size_t at = out.find("Length (seconds):");
  return at == std::string::npos ? -1 : atof(out.c_str() + at + 17);
}

}  // namespace

// The espeak-ng adapter speaks German with the default voice; its output
// goes through the cache into the line's format and survives a restart of
// the cache without the adapter.
TEST(TtsEspeak, SpeaksIntoTheCache) {
  const std::string dir = OpenCache("espeak");
  TtsAdapterInfo info;
  const size_t logged = Log().size();
  ASSERT_EQ(TtsLoadAdapter((zt::BinDir() + "/ttsespeak.zba").c_str(), &info), 1);
  EXPECT_STREQ(info.name, "espeak-ng");
  // espeak's UTF-8 voice names reach the voice list as UTF-16 and the log
  // as Latin-1, one byte per character
  const std::string voices = Log().substr(logged);
  EXPECT_NE(voices.find(": Norwegian Bokm\xE5l (nb-NO) male\r\n"), std::string::npos) << voices;
  int score = 0;
  EXPECT_EQ(TtsAdapterScore(info.voices, info.voiceCount, &kGerman, &score), 15);
  bool germanFemale = false;
  for (int i = 0; i < info.voiceCount; ++i) {
    germanFemale = germanFemale || memcmp(&info.voices[i].params, &kGerman, sizeof kGerman) == 0;
  }
  EXPECT_TRUE(germanFemale);
  const int type = info.TtsAudiotype();
  ASSERT_EQ(type & 0xFF00, 0x0100);
  const int hz = (type & 0xFF) == 22 ? 22050 : (type & 0xFF) * 1000;

  char raw[260];
  ASSERT_EQ(TtsCacheFileName(raw, sizeof raw, type, &kGerman), 1);
  ASSERT_EQ(info.TtsOutputEx("Guten Tag", raw, &kGerman), 1);
  const double seconds = SoxLength(raw, hz);
  EXPECT_GT(seconds, 0.5);
  EXPECT_LT(seconds, 2.0);
  ASSERT_EQ(WavTrimSilence(raw, type, 200), 1);
  EXPECT_EQ(Str(TtsCacheAdd(raw, "Guten Tag", type, 3, &kGerman)), std::string(raw));

  const char* got = TtsCacheLookup("Guten Tag", 264, &kGerman, 1);
  ASSERT_NE(got, nullptr);
  const std::string line = got;
  EXPECT_TRUE(CacheName(line, dir, ".de-DE-f.8kHz.pcm")) << line;
  EXPECT_NEAR(SoxLength(line, 8000), SoxLength(raw, hz), 0.01);

  // Other voices, Latin-1 text and several threads at once.
  const TtsVoiceParams male = V(7, 1, 2, 30), unknown = V(0x55, 1, 1, 30);
  ASSERT_EQ(info.TtsOutputEx("Gr\xFC\xDF Gott", (dir + "male.raw").c_str(), &male), 1);
  EXPECT_GT(SoxLength(dir + "male.raw", hz), 0.3);
  EXPECT_EQ(info.TtsOutputEx("Hallo", (dir + "x.raw").c_str(), &unknown), 0);
  std::vector<std::thread> threads;
  std::vector<int> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      results[t] = info.TtsOutputEx("Eins zwei", (dir + "t" + std::to_string(t) + ".raw").c_str(), &kGerman);
    });
  }
  for (auto& th : threads) th.join();
  // The female variant breathes at random: the lengths agree, not the bytes.
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(results[t], 1);
    EXPECT_NEAR(SoxLength(dir + "t" + std::to_string(t) + ".raw", hz), SoxLength(dir + "t0.raw", hz), 0.05);
  }
  EXPECT_EQ(info.TtsOutput("Hallo", (dir + "plain.raw").c_str()), 1);
  EXPECT_EQ(TtsUnloadAdapter(&info), 1);
  // Loaded again after unloading, espeak starts afresh.
  ASSERT_EQ(TtsLoadAdapter((zt::BinDir() + "/ttsespeak.zba").c_str(), &info), 1);
  EXPECT_EQ(info.TtsOutputEx("Hallo", (dir + "again.raw").c_str(), &kGerman), 1);
  EXPECT_GT(SoxLength(dir + "again.raw", hz), 0.2);
  EXPECT_EQ(TtsUnloadAdapter(&info), 1);

  // A restarted cache drops the temporary synthesis and keeps the line's file.
  ASSERT_EQ(TtsCacheSave(), 1);
  TtsCacheFree();
  TtsCacheOpen(dir.c_str());
  EXPECT_FALSE(zt::FileExists(raw));
  EXPECT_EQ(Str(TtsCacheLookup("Guten Tag", 264, &kGerman, 1)), line);
  TtsCacheFree();
}
