// strings.cpp - bounded string copies and the suite's string helpers.
#include "common/strings.h"

#include <iconv.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/checksum.h"
#include "common/log.h"

namespace {

// Growth of the containers: a failed allocation is not something a caller
// could recover from, so it is logged and the process ends, as it would on
// the heap's own failure - never a write through a null pointer.
[[noreturn]] void OutOfMemory(const char* what, size_t bytes) {
  LogWrite("%s: out of memory allocating %zu bytes", what, bytes);
  abort();
}

void* Realloc(void* p, size_t count, size_t each, const char* what) {
  if (count > SIZE_MAX / each) OutOfMemory(what, SIZE_MAX);
  void* q = realloc(p, count * each);
  if (!q) OutOfMemory(what, count * each);
  return q;
}

char* HeapCopy(const char* s, size_t n, const char* what) {
  char* p = static_cast<char*>(malloc(n + 1));
  if (!p) OutOfMemory(what, n + 1);
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}

inline unsigned char Lower(char c) { return StrCharValue(static_cast<unsigned char>(c)); }

bool EqualNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (Lower(*a) != Lower(*b)) return false;
    if (!*a) return true;
  }
}

}  // namespace

// --- Bounded copies ---------------------------------------------------------

size_t StrLCpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
  }
  return len;
}

size_t StrLCat(char* dst, const char* src, size_t size) {
  size_t have = strnlen(dst, size);
  if (have == size) return size + strlen(src);
  return have + StrLCpy(dst + have, src, size - have);
}

size_t StrLenW(const char16_t* str) {
  size_t n = 0;
  while (str[n]) ++n;
  return n;
}

size_t StrLCpyW(char16_t* dst, const char16_t* src, size_t size) {
  size_t len = StrLenW(src);
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n * sizeof(char16_t));
    dst[n] = 0;
  }
  return len;
}

size_t StrLCatW(char16_t* dst, const char16_t* src, size_t size) {
  size_t have = 0;
  while (have < size && dst[have]) ++have;
  if (have == size) return size + StrLenW(src);
  return have + StrLCpyW(dst + have, src, size - have);
}

char* StrCat(char* dst, size_t size, const char* src) {
  StrLCat(dst, src, size);
  return dst;
}

void StrAppendChar(char* str, char c) {
  size_t n = strlen(str);
  str[n] = c;
  str[n + 1] = 0;
}

void StrAppendCharN(char* str, size_t size, char c) {
  if (!size) return;
  size_t n = strnlen(str, size);
  if (n + 1 < size) {
    str[n] = c;
    str[n + 1] = 0;
  }
}

char* StrCopyCounted(char* dst, size_t* remaining, const char* src) {
  if (!src) src = "";
  while (*remaining) {
    *dst++ = *src;
    --*remaining;
    if (!*src++) break;
  }
  return dst;
}

char* StrDupN(const char* src, size_t n) {
  return HeapCopy(src, strnlen(src, n), "StrDupN");
}

void* StrMemDup(const void* block, size_t n) {
  void* p = malloc(n ? n : 1);
  if (p && n) memcpy(p, block, n);
  return p;
}

// --- Tests and searches -----------------------------------------------------

int StrStartsWith(const char* str, const char* prefix) {
  if (!str || !prefix || !*prefix) return 0;
  return strncmp(str, prefix, strlen(prefix)) == 0;
}

int StrStartsWithNoCase(const char* str, const char* prefix) {
  if (!str || !prefix) return 0;
  size_t n = strlen(prefix);
  return strnlen(str, n) == n && EqualNoCase(str, prefix, n);
}

int StrEndsWith(const char* str, const char* suffix) {
  if (!str || !suffix) return 0;
  size_t n = strlen(str), m = strlen(suffix);
  return m <= n && memcmp(str + n - m, suffix, m) == 0;
}

int StrEndsWithNoCase(const char* str, const char* suffix) {
  if (!str || !suffix) return 0;
  size_t n = strlen(str), m = strlen(suffix);
  return m <= n && EqualNoCase(str + n - m, suffix, m);
}

char* StrFindNoCase(const char* str, const char* sub) {
  if (!str || !sub) return nullptr;
  size_t m = strlen(sub);
  for (const char* p = str;; ++p) {
    if (strnlen(p, m) < m) return nullptr;
    if (EqualNoCase(p, sub, m)) return const_cast<char*>(p);
  }
}

char* StrChr(const char* str, char c) {
  if (!str || !*str || !c) return nullptr;
  return const_cast<char*>(strchr(str, c));
}

char* StrRChr(const char* str, char c) {
  if (!str || !*str || !c) return nullptr;
  return const_cast<char*>(strrchr(str, c));
}

char* StrMemFind(const void* buffer, const char* text, size_t length) {
  if (!buffer || !text) return nullptr;
  size_t m = strlen(text);
  if (!m || length < m) return nullptr;
  // Every start from 0 to length - m, so that a text ending exactly at the
  // end of the buffer is found too.
  return static_cast<char*>(memmem(buffer, length, text, m));
}

int StrIsReadable(const char* str) {
  if (!str) return 0;
  // process_vm_readv on our own process reports an unreadable address as
  // EFAULT instead of raising a signal. Read up to each page boundary at a
  // time and stop at the terminator.
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const pid_t self = getpid();
  char buf[4096];
  uintptr_t at = reinterpret_cast<uintptr_t>(str);
  for (;;) {
    size_t chunk = page - (at % page);
    if (chunk > sizeof buf) chunk = sizeof buf;
    struct iovec local = {buf, chunk};
    struct iovec remote = {reinterpret_cast<void*>(at), chunk};
    ssize_t got = process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got != static_cast<ssize_t>(chunk)) return 0;
    if (memchr(buf, 0, chunk)) return 1;
    at += chunk;
  }
}

int StrIsSpace(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

void StrBlankControls(char* str) {
  if (!str) return;
  for (char* p = str; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) *p = ' ';
  }
}

char StrLastChar(const char* str) {
  if (!str || !*str) return 0;
  return str[strlen(str) - 1];
}

int StrHexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned char StrCharValue(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  return c;
}

namespace {

int MatchWildcard(const char* text, const char* pattern, bool nocase) {
  if (!text || !pattern || !*text || !*pattern) return 0;
  size_t n = strlen(text), m = strlen(pattern);
  auto eq = [nocase](const char* a, const char* b, size_t len) {
    return nocase ? EqualNoCase(a, b, len) : memcmp(a, b, len) == 0;
  };
  if (pattern[0] == '*') return m - 1 <= n && eq(text + n - (m - 1), pattern + 1, m - 1);
  if (pattern[m - 1] == '*') return m - 1 <= n && eq(text, pattern, m - 1);
  return n == m && eq(text, pattern, n);
}

}  // namespace

int StrMatchWildcard(const char* text, const char* pattern) {
  return MatchWildcard(text, pattern, false);
}

int StrMatchWildcardNoCase(const char* text, const char* pattern) {
  return MatchWildcard(text, pattern, true);
}

// --- Rewriting and cleaning ---------------------------------------------------

int StrReplaceWildcard(char* text, size_t size, const char* pattern, const char* replacement) {
  if (!text || !pattern || !*text || !*pattern || !size) return 0;
  size_t n = strlen(text), m = strlen(pattern);
  std::string star;
  if (pattern[0] == '*') {
    if (m - 1 > n || !EqualNoCase(text + n - (m - 1), pattern + 1, m - 1)) return 0;
    star.assign(text, n - (m - 1));
  } else if (pattern[m - 1] == '*') {
    if (m - 1 > n || !EqualNoCase(text, pattern, m - 1)) return 0;
    star.assign(text + m - 1, n - (m - 1));
  } else if (n != m || !EqualNoCase(text, pattern, n)) {
    return 0;
  }
  text[0] = 0;
  if (!replacement) return 1;
  for (const char* r = replacement; *r; ++r) {
    if (*r == '*')
      StrLCat(text, star.c_str(), size);
    else
      StrAppendCharN(text, size, *r);
  }
  return 1;
}

void StrTrimWhite(char* str) {
  if (!str) return;
  size_t n = strlen(str);
  while (n && StrIsSpace(static_cast<unsigned char>(str[n - 1]))) --n;
  size_t i = 0;
  while (i < n && StrIsSpace(static_cast<unsigned char>(str[i]))) ++i;
  memmove(str, str + i, n - i);
  str[n - i] = 0;
}

void StrTrim(char* str) {
  StrTrimWhite(str);
  if (!str) return;
  char* out = str;
  for (const char* p = str; *p; ++p) {
    if (*p == ' ' && out > str && out[-1] == ' ') continue;
    *out++ = *p;
  }
  *out = 0;
}

void StrTrimChars(char* str, const char* leading, const char* trailing) {
  if (!str) return;
  size_t n = strlen(str);
  if (trailing && *trailing)
    while (n && strchr(trailing, str[n - 1])) --n;
  size_t i = 0;
  if (leading && *leading)
    while (i < n && strchr(leading, str[i])) ++i;
  memmove(str, str + i, n - i);
  str[n - i] = 0;
}

void StrSetExtension(char* path, size_t size, const char* extension) {
  if (!path || !size) return;
  // Only a '.' in the last component counts: folders such as ~/.local or
  // /x.y/ keep their names.
  char* name = path;
  for (char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  if (char* dot = strrchr(name, '.')) *dot = 0;
  if (!extension) extension = "";
  if (*extension != '.') StrLCat(path, ".", size);
  StrLCat(path, extension, size);
}

void StrToFileName(char* str) {
  // Replacements for the characters 32 to 127; 0 keeps the character.
  static const char kMap[96] = {
      '_', 0, '\'', '-', 'S', 'P', 'U', 0,   0,   0, 'S', 'p', '.', 0,   0,   's',  // 32-47
      0,   0, 0,    0,   0,   0,   0,   0,   0,   0, ';', 0,   'l', 'e', 'g', 'S',  // 48-63
      'a', 0, 0,    0,   0,   0,   0,   0,   0,   0, 0,   0,   0,   0,   0,   0,    // 64-79
      0,   0, 0,    0,   0,   0,   0,   0,   0,   0, 0,   '_', 'b', '_', 'v', 0,    // 80-95
      '\'', 0, 0,   0,   0,   0,   0,   0,   0,   0, 0,   0,   0,   0,   0,   0,    // 96-111
      0,   0, 0,    0,   0,   0,   0,   0,   0,   0, 0,   0,   'p', 0,   0,   'h',  // 112-127
  };
  if (!str) return;
  for (unsigned char* p = reinterpret_cast<unsigned char*>(str); *p; ++p) {
    if (*p < 32 || *p >= 128)
      *p = '_';
    else if (kMap[*p - 32])
      *p = static_cast<unsigned char>(kMap[*p - 32]);
  }
}

void StrMemXor(void* dst, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  for (size_t i = 0; i < n; ++i) d[i] ^= s[i];
}

// --- Code-page conversions ------------------------------------------------------

namespace {

// One character of UTF-8 text at in: its code point in *cp and the bytes it
// takes. A byte that starts no whole sequence is taken alone as its Latin-1
// value; 0 means a sequence cut short by the end of the text.
size_t DecodeUtf8(const unsigned char* in, uint32_t* cp) {
  const unsigned char c = *in;
  const int more = c >= 0xF0 && c <= 0xF7 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC0 && c <= 0xDF ? 1 : 0;
  uint32_t v = c & (0x3F >> more);
  for (int i = 1; i <= more; ++i) {
    if ((in[i] & 0xC0) != 0x80) {
      if (!in[i]) return 0;
      *cp = c;  // broken sequence: the lead byte stands for itself
      return 1;
    }
    v = (v << 6) | (in[i] & 0x3F);
  }
  *cp = more ? v : c;
  return static_cast<size_t>(more) + 1;
}

}  // namespace

void StrUtf8ToLatin1(char* str) {
  if (!str) return;
  const unsigned char* in = reinterpret_cast<unsigned char*>(str);
  unsigned char* out = reinterpret_cast<unsigned char*>(str);
  while (*in) {
    uint32_t cp = 0;
    const size_t n = DecodeUtf8(in, &cp);
    if (!n) break;  // cut short by the end of the text: dropped
    *out++ = cp < 256 ? static_cast<unsigned char>(cp) : ' ';
    in += n;
  }
  *out = 0;
}

size_t StrUtf8ToWide(char16_t* dst, size_t sizeBytes, const char* src) {
  const size_t units = sizeBytes / 2;
  if (!units) return 0;
  size_t n = 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(src);
  while (*in) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(in, &cp);
    if (!len) break;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    const size_t need = cp >= 0x10000 ? 2 : 1;
    if (n + need > units - 1) break;
    if (need == 2) {
      dst[n++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      dst[n++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      dst[n++] = static_cast<char16_t>(cp);
    }
    in += len;
  }
  dst[n] = 0;
  return n;
}

size_t StrLatin1ToUtf8(char* dst, size_t size, const char* src) {
  size_t need = 0, o = 0;
  bool full = !size;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src); *p; ++p) {
    size_t len = *p >= 128 ? 2 : 1;
    need += len;
    if (full || o + len > size - 1) {
      full = true;
      continue;
    }
    if (len == 2) {
      dst[o++] = static_cast<char>(0xC0 + (*p >> 6));
      dst[o++] = static_cast<char>(0x80 + (*p & 0x3F));
    } else {
      dst[o++] = static_cast<char>(*p);
    }
  }
  if (size) dst[o] = 0;
  return need;
}

size_t StrLatin1ToWide(char16_t* dst, size_t sizeBytes, const char* src) {
  size_t chars = sizeBytes / 2;
  if (!chars) return 0;
  size_t n = 0;
  for (; src[n] && n < chars - 1; ++n) dst[n] = static_cast<unsigned char>(src[n]);
  dst[n] = 0;
  return n;
}

size_t StrWideToLatin1(char* dst, size_t size, const char16_t* src) {
  if (!size) return 0;
  size_t n = 0;
  for (const char16_t* p = src; *p && n < size - 1; ++p) {
    // a surrogate pair is one character, and one '?'
    if (*p >= 0xD800 && *p < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) ++p;
    dst[n++] = *p < 256 ? static_cast<char>(*p) : '?';
  }
  dst[n] = 0;
  return n;
}

namespace {

// iconv's name of a Windows code page number; empty when unknown.
std::string CodePageName(int cp) {
  char name[24];
  if (cp == 0) return "ISO-8859-1";  // the suite's ANSI code page
  if (cp == 1) return "CP850";       // the OEM code page of a German system
  if (cp == 65001) return "UTF-8";
  if (cp == 20127) return "ASCII";
  if (cp == 20866) return "KOI8-R";
  if (cp == 21866) return "KOI8-U";
  if (cp >= 28591 && cp <= 28606 && cp != 28600 && cp != 28601 && cp != 28602) {
    snprintf(name, sizeof name, "ISO-8859-%d", cp - 28590);
    return name;
  }
  // UTF-16/32 (1200, 1201, 12000, 12001) cannot travel in a terminated
  // 8-bit text.
  if (cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001 || cp < 0) return "";
  snprintf(name, sizeof name, "CP%d", cp);
  return name;
}

// One iconv conversion, closed with its owner.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts in whole into out. A unit the conversion refuses (a byte the
  // source does not define, or a character the target lacks) is skipped,
  // `skip` bytes at a time, and `bad` (given in the source encoding) is
  // written in its place. A sequence cut short at the end is dropped.
  void Run(const char* in, size_t inLeft, size_t skip, const std::string& bad, std::string& out) {
    char* src = const_cast<char*>(in);
    while (inLeft) {
      if (Step(&src, &inLeft)) break;
      if (errno != EILSEQ) break;
      size_t n = skip < inLeft ? skip : inLeft;
      src += n;
      inLeft -= n;
      char* b = const_cast<char*>(bad.data());
      size_t bLeft = bad.size();
      Step(&b, &bLeft);
    }
    Step(nullptr, nullptr);  // closes a shift state of stateful encodings
    out.append(buf_, 0, used_);
    used_ = 0;
  }

 private:
  // One iconv call that grows the buffer as long as the output is short of
  // room; true when all of the input was converted.
  bool Step(char** in, size_t* inLeft) {
    for (;;) {
      if (buf_.size() - used_ < 64) buf_.resize(buf_.size() * 2 + 256);
      char* out = buf_.data() + used_;
      size_t outLeft = buf_.size() - used_;
      size_t rc = iconv(cd_, in, inLeft, &out, &outLeft);
      used_ = buf_.size() - outLeft;
      if (rc != static_cast<size_t>(-1)) return true;
      if (errno != E2BIG) return false;
      buf_.resize(buf_.size() * 2);
    }
  }

  iconv_t cd_;
  std::string buf_;
  size_t used_ = 0;
};

}  // namespace

size_t StrConvertCodePage(int toCodePage, char* dst, size_t size, int fromCodePage,
                          const char* src) {
  if (size) dst[0] = 0;
  if (!src) return 0;
  std::string from = CodePageName(fromCodePage), to = CodePageName(toCodePage);
  if (from.empty() || to.empty()) return 0;
  // Through a wide form as the system's own conversion does: the source is
  // decoded into UTF-32 first (a byte it does not define becomes '?'), then
  // encoded into the target (a character it lacks becomes '?', never a
  // transliteration that would change the text's length).
  Iconv decode("UTF-32LE", from.c_str());
  Iconv encode(to.c_str(), "UTF-32LE");
  if (!decode.ok() || !encode.ok()) return 0;
  // The replacement is given in each stage's source encoding: '?' is the
  // same byte in every 8-bit and multi-byte code page accepted here.
  static const std::string kQuestion("?");
  static const std::string kQuestionWide("?\0\0\0", 4);
  std::string wide, text;
  decode.Run(src, strlen(src), 1, kQuestion, wide);
  encode.Run(wide.data(), wide.size(), 4, kQuestionWide, text);
  // A converted text holds no zero byte for an 8-bit or multi-byte target;
  // cut at one all the same so the result is a terminated text.
  text.resize(strnlen(text.c_str(), text.size()));
  if (size) StrLCpy(dst, text.c_str(), size);
  return text.size();
}

// --- String lists ------------------------------------------------------------------

namespace {

constexpr int32_t kFirstStep = 16;
constexpr int32_t kMaxStep = 8192;

// Grows an item array by the container's growth step when it is full.
template <typename T>
void Grow(T*& items, int32_t& capacity, int32_t& step, int32_t count, const char* what) {
  if (count < capacity) return;
  if (capacity > INT32_MAX - step) OutOfMemory(what, SIZE_MAX);
  capacity += step;
  if (step < kMaxStep) step *= 2;
  items = static_cast<T*>(Realloc(items, static_cast<size_t>(capacity), sizeof(T), what));
}

bool Same(int32_t kind, uint32_t flags, const char* a, const char* b) {
  if (kind != STR_OWNED) return a == b;
  return (flags & STR_NOCASE) ? EqualNoCase(a, b) : strcmp(a, b) == 0;
}

}  // namespace

void StrListInit(StrList* list, int32_t kind, uint32_t flags) {
  if (!list) return;
  list->kind = kind;
  list->flags = flags;
  list->count = 0;
  list->capacity = 0;
  list->growStep = kFirstStep;
  list->items = nullptr;
}

void StrListFree(StrList* list) {
  if (!list) return;
  if (list->kind == STR_OWNED)
    for (int32_t i = 0; i < list->count; ++i) free(const_cast<char*>(list->items[i]));
  free(list->items);
  list->items = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->growStep = kFirstStep;
}

int StrListContains(const StrList* list, const char* str) {
  if (!list || !str) return 0;
  for (int32_t i = 0; i < list->count; ++i)
    if (Same(list->kind, list->flags, list->items[i], str)) return 1;
  return 0;
}

int StrListAdd(StrList* list, const char* str) {
  if (!list || !str) return 0;
  if ((list->flags & STR_UNIQUE) && StrListContains(list, str)) return 0;
  const char* item = list->kind == STR_OWNED ? HeapCopy(str, strlen(str), "StrListAdd") : str;
  Grow(list->items, list->capacity, list->growStep, list->count, "StrListAdd");
  list->items[list->count++] = item;
  return 1;
}

int32_t StrListCount(const StrList* list) { return list ? list->count : 0; }
int32_t StrListKind(const StrList* list) { return list ? list->kind : -1; }

const char* StrListGet(const StrList* list, int32_t index) {
  if (!list || index < 0 || index >= list->count) return nullptr;
  return list->items[index];
}

int32_t StrListSplit(StrList* list, const char* text, const char* separators) {
  if (!list) return 0;
  StrListInit(list, STR_OWNED, 0);
  if (!text) return 0;
  if (!separators) separators = "";
  auto isSep = [separators](char c) { return c && strchr(separators, c) != nullptr; };
  const char* p = text;
  while (*p) {
    if (isSep(*p)) {
      ++p;
      continue;
    }
    const char* start = p;
    const char* end;
    if (*p == '"' || *p == '\'') {
      char quote = *p;
      start = ++p;
      while (*p && *p != quote) ++p;
      end = p;
      if (*p) ++p;  // behind the closing quote
    } else {
      while (*p && !isSep(*p)) ++p;
      end = p;
    }
    std::string token(start, static_cast<size_t>(end - start));
    StrListAdd(list, token.c_str());
  }
  return list->count;
}

// --- String sets --------------------------------------------------------------------

namespace {

constexpr int32_t kFirstIndex = 1024;
constexpr int32_t kProbeStep = 17;

void IndexInsert(StrSet* set, int32_t n) {
  uint32_t mask = static_cast<uint32_t>(set->indexSize) - 1;
  uint32_t slot = set->entries[n].hash & mask;
  while (set->index[slot] != -1) slot = (slot + kProbeStep) & mask;
  set->index[slot] = n;
}

// Before entry n goes in: keep the index at most three quarters full.
void IndexMakeRoom(StrSet* set, int32_t n) {
  if (static_cast<int64_t>(n) * 4 / 3 < set->indexSize) return;
  if (set->indexSize > INT32_MAX / 2) OutOfMemory("StrSetAdd", SIZE_MAX);
  int32_t size = set->indexSize ? set->indexSize * 2 : kFirstIndex;
  free(set->index);
  set->index = static_cast<int32_t*>(Realloc(nullptr, static_cast<size_t>(size), sizeof(int32_t), "StrSetAdd"));
  set->indexSize = size;
  for (int32_t i = 0; i < size; ++i) set->index[i] = -1;
  for (int32_t i = 0; i < n; ++i) IndexInsert(set, i);
}

}  // namespace

uint32_t StrSetHash(const StrSet* set, const char* str) {
  const uint32_t* table = Crc32Table();
  bool nocase = set && set->kind == STR_OWNED && (set->flags & STR_NOCASE);
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(str); *p; ++p)
    h ^= table[nocase ? StrCharValue(*p) : *p];
  return h;
}

void StrSetInit(StrSet* set, int32_t kind, uint32_t flags) {
  if (!set) return;
  set->kind = kind;
  set->flags = flags;
  set->count = 0;
  set->capacity = 0;
  set->growStep = kFirstStep;
  set->entries = nullptr;
  set->indexSize = 0;
  set->index = nullptr;
}

void StrSetFree(StrSet* set) {
  if (!set) return;
  if (set->kind == STR_OWNED)
    for (int32_t i = 0; i < set->count; ++i) free(const_cast<char*>(set->entries[i].str));
  free(set->entries);
  free(set->index);
  set->entries = nullptr;
  set->index = nullptr;
  set->indexSize = 0;
  set->count = 0;
  set->capacity = 0;
  set->growStep = kFirstStep;
}

int StrSetContains(const StrSet* set, const char* str) {
  if (!set || !str || !set->indexSize) return 0;
  uint32_t hash = StrSetHash(set, str);
  uint32_t mask = static_cast<uint32_t>(set->indexSize) - 1;
  for (uint32_t slot = hash & mask; set->index[slot] != -1; slot = (slot + kProbeStep) & mask) {
    const StrSetEntry& e = set->entries[set->index[slot]];
    if (e.hash == hash && Same(set->kind, set->flags, e.str, str)) return 1;
  }
  return 0;
}

int StrSetAdd(StrSet* set, const char* str) {
  if (!set || !str) return 0;
  if ((set->flags & STR_UNIQUE) && StrSetContains(set, str)) return 0;
  const char* item = set->kind == STR_OWNED ? HeapCopy(str, strlen(str), "StrSetAdd") : str;
  Grow(set->entries, set->capacity, set->growStep, set->count, "StrSetAdd");
  int32_t n = set->count;
  set->entries[n].hash = StrSetHash(set, str);
  set->entries[n].str = item;
  IndexMakeRoom(set, n);
  IndexInsert(set, n);
  set->count = n + 1;
  return 1;
}

int32_t StrSetCount(const StrSet* set) { return set ? set->count : 0; }
int32_t StrSetKind(const StrSet* set) { return set ? set->kind : -1; }

const char* StrSetGet(const StrSet* set, int32_t index) {
  if (!set || index < 0 || index >= set->count) return nullptr;
  return set->entries[index].str;
}

size_t OdbcQuote(const char* text, char* out, size_t size) {
  size_t need = 0, w = 0;
  bool room = size > 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    size_t n = *p == '\'' ? 2 : 1;
    need += n;
    if (room && w + n < size) {
      out[w++] = *p;
      if (n == 2) out[w++] = '\'';
    } else {
      room = false;
    }
  }
  if (size > 0) out[w] = 0;
  return need;
}
