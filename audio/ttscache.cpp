// ttscache.cpp - the prompt cache: entries, the index file, lookup with
// conversion, cache file names and removal.
//
// State: the cache folder and the entry list, guarded by the cache lock (a
// CSection whose waits name "tts_cache"; it is entered again by the thread
// that saves after a lookup). Entries live in a deque so the strings whose
// addresses callers keep never move; a removed entry stays as a hole.
#include "audio/ttscache.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "common/csection.h"
#include "common/files.h"
#include "common/sysdefs.h"
#include "audio/tts.h"
#include "audio/wav.h"

namespace {

struct Entry {
  bool used = false;     // false: a hole left by a removal
  std::string file;      // full path
  bool hasText = false;  // entries of static files hold only a path
  std::string text;
  int format = 0;
  int kind = 0;
  TtsVoiceParams voice{};
};

std::string g_folder;
std::deque<Entry> g_entries;

CSection& CacheLock() {
  static CSection lock;
  return lock;
}

class CacheGuard {
 public:
  explicit CacheGuard(unsigned line) : line_(line) { CacheLock().CSectionLock("tts_cache", line_); }
  ~CacheGuard() { CacheLock().CSectionUnlock("tts_cache", line_); }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;

 private:
  unsigned line_;
};

// A prompt text as the index can hold it: one line. A CR or LF would start
// a line of its own in the index; blanks speak the same.
std::string OneLine(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

const char* NamePart(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// A name from the index must stay inside the cache folder: it is joined to
// the folder, and the file of a temporary entry is deleted at load.
bool SafeIndexName(const std::string& name) {
  return name.find_first_of("/\\") == std::string::npos && name.find("..") == std::string::npos;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next token of line from pos; false when none is left.
bool NextToken(const std::string& line, size_t* pos, std::string* token) {
  size_t i = *pos;
  while (i < line.size() && IsSeparator(line[i])) ++i;
  if (i >= line.size()) return false;
  const size_t start = i;
  while (i < line.size() && !IsSeparator(line[i])) ++i;
  *token = line.substr(start, i - start);
  *pos = i;
  return true;
}

bool ParseInt(const std::string& token, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(token.c_str(), &end, 10);
  if (end == token.c_str() || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

// One index line; false when it is skipped.
bool LoadLine(const std::string& line, bool version3) {
  size_t pos = 0;
  std::string name, tok;
  if (!NextToken(line, &pos, &name) || name[0] == '#') return false;
  if (!SafeIndexName(name)) return false;
  const std::string full = g_folder + name;
  if (access(full.c_str(), F_OK) != 0) return false;
  int format = 0, kind = 0;
  if (!NextToken(line, &pos, &tok) || !ParseInt(tok, &format)) return false;
  if (!NextToken(line, &pos, &tok) || !ParseInt(tok, &kind)) return false;
  if (kind & TTS_KIND_TEMPORARY) {
    // Left over from a run that ended without clearing its temporary files.
    unlink(full.c_str());
    return false;
  }
  TtsVoiceParams voice{};
  if (version3) {
    if (!NextToken(line, &pos, &tok)) return false;
    const auto parts = TtsSplitList(tok, ',');
    if (parts.size() != 8) return false;
    uint16_t* words[4] = {&voice.language, &voice.sublanguage, &voice.gender, &voice.age};
    for (int i = 0; i < 4; ++i) {
      unsigned v = 0;
      if (!TtsParseUnsigned(parts[i], &v)) return false;
      *words[i] = static_cast<uint16_t>(v);
    }
  }
  // The text: everything behind the separator that ends the last token.
  if (pos < line.size()) ++pos;
  size_t end = line.find_first_of("\r\n", pos);
  if (end == std::string::npos) end = line.size();
  if (end <= pos) return false;
  const std::string text = line.substr(pos, end - pos);
  if (!version3) {
    if (text[0] == '@') voice = TtsVoiceParams{};
    else TtsVoiceInit(&voice);
  }
  TtsCacheAdd(full.c_str(), text.c_str(), format, kind, &voice);
  return true;
}

uint32_t TickMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace

int TtsCacheOpen(const char* folder) {
  CacheGuard guard(__LINE__);
  g_folder = folder ? std::string(folder).substr(0, ZUVA_MAX_PATH - 1) : std::string();
  TtsCacheLoad();
  return 1;
}

int TtsCacheLoad() {
  CacheGuard guard(__LINE__);
  if (g_folder.empty()) return 1;
  bool version3 = true;
  std::string index = g_folder + "cache3.list";
  if (access(index.c_str(), F_OK) != 0) {
    version3 = false;
    index = g_folder + "cache.list";
  }
  FILE* f = fopen(index.c_str(), "r");
  if (!f) return 1;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) LoadLine(std::string(buf, static_cast<size_t>(n)), version3);
  free(buf);
  fclose(f);
  return 1;
}

int TtsCacheSave() {
  CacheGuard guard(__LINE__);
  if (g_folder.empty()) return 1;
  // Committed, not rewritten in place: a save cut short would leave an
  // empty index and lose every entry of the cache.
  FileCommitter file;
  if (!file.Open((g_folder + "cache3.list").c_str(), 0666, FILE_COMMIT_KEEP_MODE)) return 0;
  FILE* f = file.Stream();
  if (!f) return 0;
  // A failed write shows in the stream's error, and Commit refuses it.
  fputs("# generated file. do not edit!\n", f);
  for (const Entry& e : g_entries) {
    if (!e.used || !e.hasText) continue;
    const TtsVoiceParams& v = e.voice;
    fprintf(f, "%s %d %d %u,%u,%u,%u,%u,%u,%u,%u %s\n", NamePart(e.file), e.format, e.kind,
            v.language & 0x7FFFu, v.sublanguage & 0x7FFFu, v.gender & 0x7FFFu, v.age & 0x7FFFu, 0u, 0u, 0u, 0u,
            e.text.c_str());
  }
  return file.Commit();
}

const char* TtsCacheAdd(const char* file, const char* text, int format, int kind, const TtsVoiceParams* voice) {
  if (!file) return nullptr;
  CacheGuard guard(__LINE__);
  for (const Entry& e : g_entries) {
    if (e.used && strcasecmp(e.file.c_str(), file) == 0) return e.file.c_str();
  }
  Entry& e = g_entries.emplace_back();
  e.used = true;
  e.file = file;
  e.hasText = text != nullptr;
  if (text) e.text = OneLine(text);
  e.format = format & 0xFFFF;
  e.kind = kind;
  if (voice) e.voice = *voice;
  else TtsVoiceInit(&e.voice);
  return e.file.c_str();
}

const char* TtsCacheLookup(const char* text, int format, const TtsVoiceParams* wanted, int persistent) {
  if (!text) return nullptr;
  const std::string t = OneLine(text);
  TtsVoiceParams want{};
  if (wanted) want = *wanted;
  else TtsVoiceInitPreferred(&want);
  CacheGuard guard(__LINE__);

  // The best entry for the text, in the format or (anyFormat) in any.
  auto find = [&](bool anyFormat) -> const Entry* {
    const Entry* best = nullptr;
    int bestScore = 0;
    for (const Entry& e : g_entries) {
      if (!e.used || !e.hasText || e.text != t) continue;
      if (!anyFormat && e.format != (format & 0xFFFF)) continue;
      if (SizeOf(e.file) <= 0) continue;
      if (e.voice.language == 0) return &e;
      const int score = TtsVoiceScore(&e.voice, &want);
      if (score > bestScore) {
        best = &e;
        bestScore = score;
      }
    }
    return best;
  };

  if (const Entry* hit = find(false)) return hit->file.c_str();
  const Entry* src = find(true);
  if (!src) return nullptr;
  char name[ZUVA_MAX_PATH];
  if (!TtsCacheFileName(name, sizeof name, format, &src->voice)) return nullptr;
  if (!WavConvertFile(name, format, src->file.c_str(), src->format)) {
    unlink(name);
    return nullptr;
  }
  const TtsVoiceParams voice = src->voice;
  const char* path = TtsCacheAdd(name, t.c_str(), format, persistent ? TTS_KIND_GENERATED : TTS_KIND_GENERATED | TTS_KIND_TEMPORARY, &voice);
  TtsCacheSave();
  return path;
}

int TtsCacheFileName(char* buffer, size_t size, int format, const TtsVoiceParams* voice) {
  if (!buffer || size == 0) return 0;
  std::string folder;
  {
    CacheGuard guard(__LINE__);
    folder = g_folder;
  }
  const char* enc;
  switch ((format >> 8) & 0xFF) {
    case 1: enc = "pcm"; break;
    case 2: enc = "alaw"; break;
    case 3: enc = "ulaw"; break;
    case 4: enc = "isdn"; break;
    default: enc = "unknown"; break;
  }
  char formatTag[32];
  snprintf(formatTag, sizeof formatTag, "%dkHz.%s", format & 0xFF, enc);

  const TtsVoiceParams v = voice ? *voice : TtsVoiceParams{};
  char locale[32];
  TtsLocaleName(locale, sizeof locale, ((v.language & 0x7FFFu) | (static_cast<unsigned>(v.sublanguage) << 10)) & 0xFFFFu);
  std::string tag = locale;
  const unsigned gender = v.gender & 0x7FFFu, age = v.age & 0x7FFFu;
  if (gender == 1) tag += "-f";
  else if (gender == 2) tag += "-m";
  switch (age) {
    case 0:
    case 30: break;
    case 6: tag += "-child"; break;
    case 14: tag += "-teen"; break;
    case 70: tag += "-senior"; break;
    default: tag += std::to_string(age); break;
  }
  tag.resize(std::min<size_t>(tag.size(), 31));

  const uint32_t tid = static_cast<uint32_t>(gettid());
  for (uint32_t attempt = 0; attempt < 10000; ++attempt) {
    const int n = snprintf(buffer, size, "%s%08x.%s.%s", folder.c_str(), tid + attempt + TickMs(), tag.c_str(), formatTag);
    if (n < 0 || static_cast<size_t>(n) >= size) {
      buffer[0] = 0;
      return 0;
    }
    // O_EXCL: the name is ours only when this call made the file.
    const int fd = open(buffer, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
      close(fd);
      return 1;
    }
    if (errno != EEXIST) break;
  }
  buffer[0] = 0;
  return 0;
}

int TtsCacheRemove(int mask, int value) {
  CacheGuard guard(__LINE__);
  for (Entry& e : g_entries) {
    if (!e.used || !e.hasText || (e.kind & mask) != value) continue;
    unlink(e.file.c_str());
    e = Entry{};
  }
  return TtsCacheSave();
}

int TtsCacheClearTemporary() { return TtsCacheRemove(TTS_KIND_TEMPORARY, TTS_KIND_TEMPORARY); }

int TtsCacheClearSynthesized() { return TtsCacheRemove(TTS_KIND_GENERATED, TTS_KIND_GENERATED); }

void TtsCacheFree() {
  CacheGuard guard(__LINE__);
  g_entries.clear();
}
