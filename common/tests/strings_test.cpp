// Tests of the bounded copies, the string helpers and the string containers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/strings.h"

namespace {

// Writes bytes outside printable ASCII as \xNN, so that Latin-1 and broken UTF-8 can be read in a
// failure message.
std::string Hex(const std::string& s) {
  std::string out;
  char b[8];
  // The loop variable must be unsigned: as a negative char, 0xE4 would be printed as FFFFFFE4 and
  // no longer fit the two digits meant for it.
  for (unsigned char c : s) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

// Copies the entries into std::string, so the result stays valid after the list is freed.
std::vector<std::string> Items(const StrList& l) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < StrListCount(&l); ++i) v.push_back(StrListGet(&l, i));
  return v;
}

}  // namespace

TEST(StrLCpy, CutsAndReportsNeededLength) {
  // The result is the full source length, whatever was copied. A result of size or more therefore
  // means a cut: "hello" with size 5 leaves "hell" and returns 5.
  struct Case { const char* src; size_t size; const char* want; size_t ret; } cases[] = {
      {"hello", 10, "hello", 5},
      {"hello", 6, "hello", 5},
      {"hello", 5, "hell", 5},
      {"hello", 1, "", 5},
      {"", 4, "", 0},
      {"fifteen chars!!", 10, "fifteen c", 15},
  };
  for (const auto& c : cases) {
    char buf[16];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(StrLCpy(buf, c.src, c.size), c.ret) << c.src << "/" << c.size;
    EXPECT_STREQ(buf, c.want) << c.src << "/" << c.size;
    // The largest size is 10 and the buffer has 16 bytes, so the byte just behind the size always
    // exists and must still hold the fill.
    EXPECT_EQ(buf[c.size], 'x') << "wrote past the size: " << c.src << "/" << c.size;
  }
}

TEST(StrLCpy, SizeZeroWritesNothing) {
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(StrLCpy(buf, "abc", 0), 3u);
  EXPECT_EQ(buf[0], 'x');
}

TEST(StrLCat, AppendsWithinSize) {
  char buf[8] = "abc";
  // The result is the length the whole text would need, 3 + 5 = 8. As size counts the terminator,
  // only 7 characters fit.
  EXPECT_EQ(StrLCat(buf, "defgh", sizeof buf), 8u);
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(StrLCat, NoTerminatorWithinSizeWritesNothing) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // With no terminator in the first 5 bytes, the size itself counts as the length of the existing
  // text, which gives 5 + 3 and leaves no room to append.
  EXPECT_EQ(StrLCat(buf, "abc", 5), 5u + 3u);
  EXPECT_EQ(std::string(buf, 8), "xxxxxxxx");
  // StrCat is the same append, returning dst.
  char two[6] = "ab";
  EXPECT_EQ(StrCat(two, sizeof two, "cdefg"), two);
  EXPECT_STREQ(two, "abcde");
}

TEST(StrLCpyW, CutsLikeTheNarrowForm) {
  char16_t buf[6];
  // Sizes and results count char16_t units, not bytes: 6 units hold five characters and the
  // terminator, while the source has 9.
  EXPECT_EQ(StrLCpyW(buf, u"\u20ACuro-text", 6), 9u);
  EXPECT_EQ(std::u16string(buf), u"\u20ACuro-");
  EXPECT_EQ(StrLCatW(buf, u"x", 6), 6u);  // full: nothing more fits
  EXPECT_EQ(std::u16string(buf), u"\u20ACuro-");
  char16_t cat[8] = u"ab";
  EXPECT_EQ(StrLCatW(cat, u"cdefghij", 8), 10u);
  EXPECT_EQ(std::u16string(cat), u"abcdefg");
}

TEST(StrAppendChar, BoundedAndUnbounded) {
  char buf[4] = "ab";
  StrAppendCharN(buf, sizeof buf, 'c');
  EXPECT_STREQ(buf, "abc");
  StrAppendCharN(buf, sizeof buf, 'd');  // full: text is size - 1 long
  EXPECT_STREQ(buf, "abc");
  char big[8] = "ab";
  // This form gets no size, so the caller must make sure there is room for one more character and
  // the terminator.
  StrAppendChar(big, 'z');
  EXPECT_STREQ(big, "abz");
}

TEST(StrCopyCounted, BuildsSequencesAndStopsAtZero) {
  char buf[10];
  memset(buf, 'x', sizeof buf);
  // left is smaller than the buffer, so the last two bytes keep their fill and would show a write
  // past the limit.
  size_t left = 8;
  char* p = StrCopyCounted(buf, &left, "ab");
  // The returned pointer stands behind the terminator, where the next text begins: "ab" takes 3
  // bytes and lowers left from 8 to 5.
  EXPECT_EQ(p, buf + 3);
  EXPECT_EQ(left, 5u);
  p = StrCopyCounted(p, &left, nullptr);  // the empty text: its terminator only
  EXPECT_EQ(p, buf + 4);
  p = StrCopyCounted(p, &left, "cdefgh");  // cut after 4 characters
  // Only 4 bytes were left, and "cdef" uses them all, so a cut text gets no terminator.
  EXPECT_EQ(p, buf + 8);
  EXPECT_EQ(left, 0u);
  // The explicit length of 10 is needed because the expected bytes contain zeros, at which a plain
  // string conversion would stop.
  EXPECT_EQ(std::string(buf, 10), std::string("ab\0\0cdefxx", 10));
  // Once left is 0, a further call writes nothing and returns the pointer unchanged, so a sequence
  // of calls needs no check in between.
  EXPECT_EQ(StrCopyCounted(p, &left, "z"), p);
  EXPECT_EQ(buf[8], 'x');
}

TEST(StrDup, CopiesAtMostN) {
  // The limit counts characters without the terminator. The copy belongs to the caller, who
  // releases it with free.
  char* a = StrDupN("abcdef", 3);
  EXPECT_STREQ(a, "abc");
  free(a);
  char* b = StrDupN("ab", 10);
  EXPECT_STREQ(b, "ab");
  free(b);
  // The zero in the middle shows that StrMemDup goes by the length given and does not stop at a
  // terminator.
  const char bytes[] = {1, 0, 2};
  void* c = StrMemDup(bytes, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(memcmp(c, bytes, 3), 0);
  free(c);
}

TEST(StrTests, PrefixSuffixAndSearch) {
  // The functions differ on an empty affix: StrStartsWith answers 0, while StrStartsWithNoCase and
  // both suffix tests answer 1. A null text gives 0 even with an empty suffix.
  struct Case { int got; int want; const char* what; } cases[] = {
      {StrStartsWith("abc", "ab"), 1, "starts"},
      {StrStartsWith("abc", "AB"), 0, "starts case"},
      {StrStartsWith("abc", ""), 0, "starts empty prefix"},
      {StrStartsWith("ab", "abc"), 0, "starts longer prefix"},
      {StrStartsWith(nullptr, "a"), 0, "starts missing"},
      {StrStartsWithNoCase("ABC", "ab"), 1, "starts nocase"},
      {StrStartsWithNoCase("\xC4rger", "\xE4r"), 1, "starts nocase Latin-1"},
      {StrStartsWithNoCase("abc", ""), 1, "starts nocase empty prefix"},
      {StrStartsWithNoCase("ab", "abc"), 0, "starts nocase longer prefix"},
      {StrEndsWith("file.log", ".log"), 1, "ends"},
      {StrEndsWith("file.log", ".LOG"), 0, "ends case"},
      {StrEndsWith("file", ""), 1, "ends empty suffix"},
      {StrEndsWith("g", ".log"), 0, "ends longer suffix"},
      {StrEndsWithNoCase("FILE.LOG", ".log"), 1, "ends nocase"},
      {StrEndsWithNoCase("x", ""), 1, "ends nocase empty"},
      {StrEndsWithNoCase(nullptr, ""), 0, "ends nocase missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  const char* s = "Hello World";
  // EXPECT_EQ compares the addresses here, not the texts, so the checks below pin the exact
  // position of each hit, such as the dots at 1 and 3 in "a.b.c".
  EXPECT_EQ(StrFindNoCase(s, "WORLD"), s + 6);
  EXPECT_EQ(StrFindNoCase(s, ""), s);
  EXPECT_EQ(StrFindNoCase(s, "worlds"), nullptr);
  EXPECT_EQ(StrFindNoCase(nullptr, "x"), nullptr);
  const char* t = "a.b.c";
  EXPECT_EQ(StrChr(t, '.'), t + 1);
  EXPECT_EQ(StrRChr(t, '.'), t + 3);
  EXPECT_EQ(StrChr("", 'a'), nullptr);
  EXPECT_EQ(StrRChr(t, 'x'), nullptr);
}

TEST(StrMemFind, FindsEveryStartIncludingTheLast) {
  struct Case { std::string buf; const char* text; long want; } cases[] = {
      {"xxabc", "abc", 2},              // ends exactly at the end of the buffer
      {"abc", "abc", 0},                // buffer of the text's length
      {std::string("a\0bcbc", 6), "bc", 2},  // NUL bytes are data, not an end
      {"abcab", "abd", -1},
      {"ab", "abc", -1},                // buffer shorter than the text
      {"abc", "", -1},                  // empty text
  };
  for (const auto& c : cases) {
    // A heap copy of exactly the buffer's length: ASan catches a read past it.
    std::vector<char> heap(c.buf.begin(), c.buf.end());
    char* got = StrMemFind(heap.data(), c.text, heap.size());
    // The pointer becomes an offset so that the table can state positions, with -1 for no match.
    long at = got ? got - heap.data() : -1;
    EXPECT_EQ(at, c.want) << Hex(c.buf) << " / " << c.text;
  }
}

TEST(StrIsReadable, ProbesUpToTheTerminator) {
  // Two pages are mapped and the second is made unreadable, so a text at the end of the first has
  // forbidden memory directly behind it.
  long page = sysconf(_SC_PAGESIZE);
  char* map = static_cast<char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
  char* last = map + page - 4;
  memcpy(last, "abc", 4);  // terminator is the page's last byte
  EXPECT_EQ(StrIsReadable(last), 1);
  // Four letters without a terminator fill the page to its last byte, so looking for the end must
  // touch the next page. The probe has to answer 0 there instead of crashing.
  memcpy(last, "abcd", 4);  // runs into the unreadable page
  EXPECT_EQ(StrIsReadable(last), 0);
  EXPECT_EQ(StrIsReadable(map + page), 0);
  EXPECT_EQ(StrIsReadable(nullptr), 0);
  EXPECT_EQ(StrIsReadable("a longer text on the stack of the test"), 1);
  munmap(map, 2 * page);
}

TEST(StrChars, ClassesDigitsAndLowerCase) {
  // Many rows sit at the edge of a range: '/' comes just before '0', and '@' and '[' enclose the
  // capitals. Lower case follows Latin-1, where 0xC0 + 0x20 gives 0xE0, but 0xD7 and 0xDF are no
  // capitals and stay as they are.
  struct Case { int got; int want; const char* what; } cases[] = {
      {StrIsSpace(' '), 1, "blank"},   {StrIsSpace('\t'), 1, "tab"},
      {StrIsSpace('\v'), 0, "vtab"},   {StrIsSpace(0xA0), 0, "nbsp"},
      {StrHexDigit('0'), 0, "0"},      {StrHexDigit('9'), 9, "9"},
      {StrHexDigit('a'), 10, "a"},     {StrHexDigit('F'), 15, "F"},
      {StrHexDigit('g'), -1, "g"},     {StrHexDigit('/'), -1, "/"},
      {StrCharValue('A'), 'a', "A"},   {StrCharValue('Z'), 'z', "Z"},
      {StrCharValue('['), '[', "["},   {StrCharValue('@'), '@', "@"},
      {StrCharValue(0xC0), 0xE0, "A grave"}, {StrCharValue(0xDE), 0xFE, "thorn"},
      {StrCharValue(0xD7), 0xD7, "times"},   {StrCharValue(0xDF), 0xDF, "sharp s"},
      {StrCharValue(0xE4), 0xE4, "a umlaut"},
      {StrLastChar("abc"), 'c', "last"}, {StrLastChar(""), 0, "last empty"},
      {StrLastChar(nullptr), 0, "last missing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(StrMatchWildcard, OneStarForms) {
  // A star is special only at the start or the end of a pattern; in "a*b" it is an ordinary
  // character. It may stand for nothing, as "ab*" matches "ab", yet an empty text matches nothing.
  // In "**" the first star is the wildcard and the second is literal, so "x*" matches and "a" does
  // not.
  struct Case { const char* text; const char* pattern; int want; int wantNoCase; } cases[] = {
      {"61234", "61*", 1, 1},  {"1234", "*34", 1, 1},   {"", "*", 0, 0},
      {nullptr, "*", 0, 0},    {"a", "", 0, 0},         {"x", "*", 1, 1},
      {"axb", "a*b", 0, 0},    {"a*b", "a*b", 1, 1},    {"ABC", "abc", 0, 1},
      {"Xab", "*AB", 0, 1},    {"abX", "AB*", 0, 1},    {"ab", "ab*", 1, 1},
      {"b", "*ab", 0, 0},      {"a", "**", 0, 0},       {"x*", "**", 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrMatchWildcard(c.text, c.pattern), c.want)
        << (c.text ? c.text : "(null)") << " ~ " << c.pattern;
    EXPECT_EQ(StrMatchWildcardNoCase(c.text, c.pattern), c.wantNoCase)
        << (c.text ? c.text : "(null)") << " ~ " << c.pattern;
  }
}

TEST(StrReplaceWildcard, TranslatesNumbers) {
  // The text covered by the pattern's star replaces each star of the replacement: in "49301" the
  // pattern "49*" leaves "301", and "0*" turns it into "0301". Case is ignored, and a null
  // replacement empties the text. The result is 1 for a match even when the output was cut.
  struct Case {
    const char* text; size_t size; const char* pattern; const char* repl;
    int ret; const char* want;
  } cases[] = {
      {"49301", 32, "49*", "0*", 1, "0301"},
      {"49301", 32, "*", "9*", 1, "949301"},
      {"0301234", 32, "*234", "*-9", 1, "0301-9"},
      {"abc", 32, "ABC", "x*y", 1, "xy"},       // no star: the star part is empty
      {"49301", 32, "48*", "0*", 0, "49301"},   // no match: unchanged
      {"49301", 32, "49*", nullptr, 1, ""},
      {"", 32, "*", "9*", 0, ""},
      {"12345", 5, "*", "00*", 1, "0012"},       // cut within size
      {"12", 32, "*", "**", 1, "1212"},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The input is copied with the full buffer size; c.size limits only the replacement. So
    // "12345" arrives whole, and its result "0012345" is cut to the 4 characters that size 5
    // allows.
    StrLCpy(buf, c.text, sizeof buf);
    EXPECT_EQ(StrReplaceWildcard(buf, c.size, c.pattern, c.repl), c.ret) << c.text << " " << c.pattern;
    EXPECT_STREQ(buf, c.want) << c.text << " " << c.pattern;
  }
}

TEST(StrTrim, Family) {
  // fn selects the call in the switch below. Function 0 strips blanks, tabs and line ends from
  // both ends but leaves inner blanks alone, whereas 1 also folds runs of blanks into one.
  struct Case { int fn; const char* in; const char* want; } cases[] = {
      {0, " \t a  b \r\n", "a  b"},
      {0, " \t\r\n", ""},
      {1, "  a   b  c  ", "a b c"},
      {1, "a\t\tb", "a\t\tb"},  // only blanks fold
      {2, "--[x]--", "[x]--"},
      {3, "--[x]--", "--[x]"},
      {4, "\"quoted\"", "quoted"},
  };
  for (const auto& c : cases) {
    char buf[32];
    StrLCpy(buf, c.in, sizeof buf);
    switch (c.fn) {
      case 0: StrTrimWhite(buf); break;
      case 1: StrTrim(buf); break;
      // The first set applies to the start of the text and the second to its end. A null set
      // leaves that end untouched.
      case 2: StrTrimChars(buf, "-", nullptr); break;
      case 3: StrTrimChars(buf, nullptr, "-"); break;
      case 4: StrTrimChars(buf, "\"", "\""); break;
    }
    EXPECT_STREQ(buf, c.want) << c.fn << ": " << c.in;
  }
}

TEST(StrSetExtension, OnlyTheLastComponentCounts) {
  // A dot counts only behind the last slash or backslash: the one in "/x.y/zuva" belongs to a
  // folder, so the extension is appended instead of replacing "y/zuva". The extension may be given
  // with or without its own dot.
  struct Case { const char* path; size_t size; const char* ext; const char* want; } cases[] = {
      {"/x.y/zuva", 64, "log", "/x.y/zuva.log"},
      {"C:\\x.y\\zuva", 64, "log", "C:\\x.y\\zuva.log"},
      {"/home/u/.local/share/ZUVABOX/zuva", 64, ".bak", "/home/u/.local/share/ZUVABOX/zuva.bak"},
      {"/var/log/zuva.log", 64, "bak", "/var/log/zuva.bak"},
      {"a.b.c", 64, ".d", "a.b.d"},
      {"name.txt", 8, "log", "name.lo"},  // cut within size
  };
  for (const auto& c : cases) {
    char buf[64];
    StrLCpy(buf, c.path, sizeof buf);
    // "name.log" needs 9 bytes with its terminator, so size 8 leaves "name.lo".
    StrSetExtension(buf, c.size, c.ext);
    EXPECT_STREQ(buf, c.want) << c.path;
  }
}

TEST(StrToFileName, ReplacesEveryUnsafeCharacter) {
  // Each character is replaced by exactly one other, so the length never changes and the work can
  // be done in place. The mapping can't be reversed, because $, * and ? all become S. Bytes above
  // ASCII, such as 0xE4, become an underscore.
  struct Case { const char* in; const char* want; } cases[] = {
      {"a/b:c?", "asb;cS"},
      {" \"#$%&*+,/:<=>?@[\\]^`|\x7F", "_'-SPUSp.s;legSa_b_v'ph"},
      {"ok-name_1.txt'!(){}~", "ok-name_1.txt'!(){}~"},
      {"\x01M\xE4rz\xFF\t", "_M_rz__"},
  };
  for (const auto& c : cases) {
    char buf[64];
    StrLCpy(buf, c.in, sizeof buf);
    StrToFileName(buf);
    EXPECT_EQ(std::string(buf), c.want) << Hex(c.in);
  }
}

TEST(StrMemXor, XorsBytes) {
  unsigned char a[3] = {0x0F, 0xF0, 0xAA};
  const unsigned char b[3] = {0xFF, 0xFF, 0xAA};
  // The result goes into the first array. Equal bytes cancel out, as 0xAA with 0xAA gives 0.
  StrMemXor(a, b, 3);
  EXPECT_EQ(a[0], 0xF0);
  EXPECT_EQ(a[1], 0x0F);
  EXPECT_EQ(a[2], 0x00);
}

TEST(StrUtf8ToLatin1, DecodesAndKeepsStrayBytes) {
  // C3 A4 decodes to 3 * 64 + 0x24 = 0xE4. A sequence broken off by the end of the text is
  // dropped, but one broken by another character keeps its bytes, so text that was Latin-1 all
  // along survives.
  struct Case { const char* in; const char* want; } cases[] = {
      {"M\xC3\xA4rz \xC3\x9F", "M\xE4rz \xDF"},
      {"5 \xE2\x82\xAC", "5  "},            // the euro sign is not Latin-1: blank
      {"a\xF0\x9F\x98\x80z", "a z"},         // four bytes, above 255: blank
      {"\xE0\xA4\x85", " "},
      {"ab\xC3", "ab"},                     // cut short by the end: dropped
      {"ab\xE2\x82", "ab"},
      {"x\x80y\xBF", "x\x80y\xBF"},          // continuation bytes without lead
      {"\xF8\xFF", "\xF8\xFF"},
      {"\xC4rger", "\xC4rger"},              // Latin-1 given by mistake: kept
      {"\xE2\x82x", "\xE2\x82x"},            // broken three-byte sequence
      {"\xC3\xC3\xA4", "\xC3\xE4"},          // lead byte, then a whole sequence
  };
  for (const auto& c : cases) {
    char buf[32];
    StrLCpy(buf, c.in, sizeof buf);
    // The conversion works in place, which is possible because the decoded text is never longer
    // than its source.
    StrUtf8ToLatin1(buf);
    EXPECT_EQ(Hex(buf), Hex(c.want)) << Hex(c.in);
  }
}

TEST(StrLatin1ToUtf8, ConvertsWithinSize) {
  // The result is the length the whole conversion needs, not what was written: "ab\xE4" needs 4
  // bytes. With size 4 there is one byte left before the terminator, too little for the pair, so
  // only "ab" is stored.
  struct Case { const char* in; size_t size; const char* want; size_t ret; } cases[] = {
      {"M\xE4rz", 16, "M\xC3\xA4rz", 5},
      {"\xFF\x80", 16, "\xC3\xBF\xC2\x80", 4},
      {"ab\xE4", 4, "ab", 4},          // the pair is never split
      {"ab\xE4", 5, "ab\xC3\xA4", 4},
      {"abc", 1, "", 3},
  };
  for (const auto& c : cases) {
    // One byte more than the largest size in the table, so that buf[c.size] stays inside the
    // buffer.
    char buf[17];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(StrLatin1ToUtf8(buf, c.size, c.in), c.ret) << Hex(c.in);
    EXPECT_EQ(Hex(buf), Hex(c.want)) << Hex(c.in);
    EXPECT_EQ(buf[c.size], 'x') << Hex(c.in);
  }
  // Round trip of every Latin-1 byte.
  char all[256], utf8[512];
  // Code i goes to index i - 1, because a zero at the front would end the text at once. Index 255
  // is left for the terminator.
  for (int i = 1; i < 256; ++i) all[i - 1] = static_cast<char>(i);
  all[255] = 0;
  // The 127 ASCII codes take one byte each and the 128 codes above them two, 383 in all.
  EXPECT_EQ(StrLatin1ToUtf8(utf8, sizeof utf8, all), 127u + 2 * 128u);
  StrUtf8ToLatin1(utf8);
  EXPECT_STREQ(utf8, all);
}

TEST(StrWide, Latin1AndUtf16) {
  char16_t wide[4];
  // The size is in bytes: 8 bytes are four units, one of them for the terminator. Unlike StrLCpyW,
  // the result counts the characters written. The literal is split because b to f would otherwise
  // be read as further digits of the hex escape.
  EXPECT_EQ(StrLatin1ToWide(wide, sizeof wide, "\xE4" "bcdef"), 3u);
  EXPECT_EQ(std::u16string(wide), u"\u00E4bc");
  // One byte can't hold even a single unit, so nothing is converted.
  EXPECT_EQ(StrLatin1ToWide(wide, 1, "abc"), 0u);
  char narrow[4];
  // The euro sign becomes one '?', and the y is cut to leave room for the terminator.
  EXPECT_EQ(StrWideToLatin1(narrow, sizeof narrow, u"\u00E4\u20ACxy"), 3u);
  EXPECT_STREQ(narrow, "\xE4?x");
}

TEST(StrWide, Utf8ThroughUtf16ToLatin1PerCharacter) {
  // Voice names of a text-to-speech engine come as UTF-8, travel as UTF-16
  // and are logged in Latin-1: one byte, or one '?', per character.
  struct Case { const char* utf8; std::u16string wide; const char* latin1; } cases[] = {
      {"Norwegian Bokm\xC3\xA5l", u"Norwegian Bokm\u00E5l", "Norwegian Bokm\xE5l"},
      {"M\xC4\x81ori", u"M\u0101ori", "M?ori"},
      {"Ti\xE1\xBA\xBFng Vi\xE1\xBB\x87t", u"Ti\u1EBFng Vi\u1EC7t", "Ti?ng Vi?t"},
      {"a\xF0\x9F\x98\x80z", u"a\U0001F600z", "a?z"},            // one character in two units
      {"\xC3\x9F\xC3\xBF\xC2\xA0", u"\u00DF\u00FF\u00A0", "\xDF\xFF\xA0"},
      {"\xC4rger", u"\u00C4rger", "\xC4rger"},                     // Latin-1 given by mistake
      {"ab\xE2\x82", u"ab", "ab"},                                   // cut short: dropped
      {"\xED\xA0\x80x", u"\uFFFDx", "?x"},                          // no lone surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD", "?"},                         // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    char16_t wide[32];
    // The count is in UTF-16 units: the row with the emoji has 3 characters but 4 units. The way
    // back to Latin-1 must join the pair again to produce a single '?'.
    EXPECT_EQ(StrUtf8ToWide(wide, sizeof wide, c.utf8), c.wide.size()) << Hex(c.utf8);
    EXPECT_EQ(std::u16string(wide), c.wide) << Hex(c.utf8);
    char latin1[32];
    StrWideToLatin1(latin1, sizeof latin1, wide);
    EXPECT_EQ(Hex(latin1), Hex(c.latin1)) << Hex(c.utf8);
  }
  // The cut keeps a surrogate pair whole and leaves room for the terminator.
  char16_t small[4];
  // Filling each byte with 0x55 makes every unit 0x5555, a value the check below can recognise as
  // untouched.
  memset(small, 0x55, sizeof small);
  // 6 bytes are three units. After "ab" and the terminator there is no room for a pair, so the
  // character is left out whole and the fourth unit stays as it was.
  EXPECT_EQ(StrUtf8ToWide(small, 6, "ab\xF0\x9F\x98\x80"), 2u);
  EXPECT_EQ(std::u16string(small), u"ab");
  EXPECT_EQ(small[3], 0x5555);
  // 8 bytes fit exactly: one unit for the letter, two for the pair and one for the terminator.
  EXPECT_EQ(StrUtf8ToWide(small, 8, "a\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(std::u16string(small), u"a\U0001F600");
  EXPECT_EQ(StrUtf8ToWide(small, 1, "abc"), 0u);
}

TEST(StrConvertCodePage, ConvertsBetweenCodePages) {
  // The target code page comes first, then the source. The result is the uncut length, and the cut
  // may split a character here: three umlauts need 6 bytes, and size 4 ends in a lone C3, unlike
  // StrLatin1ToUtf8. Invalid source bytes become '?', where StrUtf8ToLatin1 would keep them.
  struct Case { int to; int from; const char* in; size_t size; const char* want; size_t ret; } cases[] = {
      {65001, 28591, "M\xE4rz", 32, "M\xC3\xA4rz", 5},
      {28591, 65001, "M\xC3\xA4rz", 32, "M\xE4rz", 4},
      {0, 65001, "\xC3\xA4", 32, "\xE4", 1},                  // 0: the suite's ANSI code page
      {1252, 65001, "5 \xE2\x82\xAC", 32, "5 \x80", 3},
      {28591, 65001, "5 \xE2\x82\xAC!", 32, "5 ?!", 4},       // not in Latin-1: one '?'
      {28591, 65001, "\xE4\xB8\xAD\xF0\x9F\x98\x80", 32, "??", 2},
      {932, 65001, "\xE4\xB8\xAD", 32, "\x92\x86", 2},         // multi-byte target
      {65001, 932, "\x92\x86\x81", 32, "\xE4\xB8\xAD", 3},    // cut-short source dropped
      {850, 28591, "\xE4\xF6\xFC", 32, "\x84\x94\x81", 3},
      {65001, 65001, "a\xFFz", 32, "a?z", 3},                 // invalid source byte
      {28591, 65001, "\xC3\xC3\xA4", 32, "?\xE4", 2},
      {65001, 28591, "\xE4\xE4\xE4", 4, "\xC3\xA4\xC3", 6},   // StrLCpy cut
      {65001, 99999, "abc", 32, "", 0},                       // unknown code page
  };
  for (const auto& c : cases) {
    char buf[32];
    // With the buffer filled, the row for the unknown code page also shows that an empty text is
    // really stored.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(StrConvertCodePage(c.to, buf, c.size, c.from, c.in), c.ret) << c.to << "<-" << c.from << " " << Hex(c.in);
    EXPECT_EQ(Hex(buf), Hex(c.want)) << c.to << "<-" << c.from << " " << Hex(c.in);
  }
}

TEST(StrList, GrowthByDoublingSteps) {
  StrList l;
  StrListInit(&l, STR_BORROWED, 0);
  std::vector<int32_t> caps;
  // The three first steps give room for 112 entries, so the last of the 113 adds forces a fourth
  // growth.
  for (int i = 0; i < 16 + 32 + 64 + 1; ++i) {
    ASSERT_EQ(StrListAdd(&l, "x"), 1);
    if (caps.empty() || caps.back() != l.capacity) caps.push_back(l.capacity);
  }
  // Each growth adds the current step and then doubles it: 16, then 32, 64 and 128 more. The next
  // step is therefore 256.
  EXPECT_EQ(caps, (std::vector<int32_t>{16, 48, 112, 240}));
  EXPECT_EQ(l.growStep, 256);
  EXPECT_EQ(StrListCount(&l), 113);
  StrListFree(&l);
  EXPECT_EQ(l.count, 0);
  EXPECT_EQ(l.capacity, 0);
  // Freeing returns the step to its first value but keeps the kind, so the list is left in an
  // empty, defined state.
  EXPECT_EQ(l.growStep, 16);
  EXPECT_EQ(l.kind, STR_BORROWED);

  // The step stops doubling at 8192.
  StrListInit(&l, STR_BORROWED, 0);
  // The sum of the ten steps is 16368. The loop adds one entry more, and that growth must use 8192
  // again instead of 16384.
  int32_t total = 16 + 32 + 64 + 128 + 256 + 512 + 1024 + 2048 + 4096 + 8192;
  for (int32_t i = 0; i <= total; ++i) StrListAdd(&l, "y");
  EXPECT_EQ(l.capacity, total + 8192);
  EXPECT_EQ(l.growStep, 8192);
  StrListFree(&l);
}

TEST(StrList, ComparisonRules) {
  StrList owned;
  StrListInit(&owned, STR_OWNED, STR_UNIQUE | STR_NOCASE);
  char text[8] = "abc";
  EXPECT_EQ(StrListAdd(&owned, text), 1);
  text[0] = 'z';  // the list holds its own copy
  EXPECT_STREQ(StrListGet(&owned, 0), "abc");
  EXPECT_EQ(StrListAdd(&owned, "ABC"), 0);
  // 0xC4 and 0xE4 are the capital and small a umlaut in Latin-1, so ignoring case reaches beyond
  // ASCII.
  EXPECT_EQ(StrListAdd(&owned, "\xC4"), 1);
  EXPECT_EQ(StrListAdd(&owned, "\xE4"), 0);
  EXPECT_EQ(StrListContains(&owned, "aBc"), 1);
  EXPECT_EQ(StrListCount(&owned), 2);
  StrListFree(&owned);

  StrList exact;
  StrListInit(&exact, STR_OWNED, STR_UNIQUE);
  EXPECT_EQ(StrListAdd(&exact, "abc"), 1);
  EXPECT_EQ(StrListAdd(&exact, "ABC"), 1);
  EXPECT_EQ(StrListAdd(&exact, "abc"), 0);
  StrListFree(&exact);

  StrList borrowed;
  // A borrowed list compares pointers, not texts, so unique here means that the same address is
  // taken only once.
  StrListInit(&borrowed, STR_BORROWED, STR_UNIQUE);
  // Two arrays are needed for two addresses, since equal string literals may share one.
  char one[] = "same", two[] = "same";
  EXPECT_EQ(StrListAdd(&borrowed, one), 1);
  EXPECT_EQ(StrListAdd(&borrowed, two), 1);  // equal text, another pointer
  EXPECT_EQ(StrListAdd(&borrowed, one), 0);
  EXPECT_EQ(StrListGet(&borrowed, 1), two);
  EXPECT_EQ(StrListContains(&borrowed, "same"), 0);
  // An index outside the list, on either side, gives null instead of reading beyond the entries.
  EXPECT_EQ(StrListGet(&borrowed, 2), nullptr);
  EXPECT_EQ(StrListGet(&borrowed, -1), nullptr);
  EXPECT_EQ(StrListAdd(&borrowed, nullptr), 0);
  StrListFree(&borrowed);

  // A null list is accepted by these calls: it counts as empty, has kind -1 and takes no entries.
  EXPECT_EQ(StrListCount(nullptr), 0);
  EXPECT_EQ(StrListKind(nullptr), -1);
  EXPECT_EQ(StrListAdd(nullptr, "x"), 0);
}

TEST(StrListSplit, Tokens) {
  // Runs of separators yield no empty items; only a pair of quotes does. A quote counts only at
  // the start of a token, and its closing partner ends the token even without a separator, so
  // 'ab'cd gives two items. With null separators the text stays one item.
  struct Case { const char* text; const char* seps; std::vector<std::string> want; } cases[] = {
      {"a, 'b c',d", ", ", {"a", "b c", "d"}},
      {",,a,,b,,", ",", {"a", "b"}},
      {"\"x,y\",\"\",z", ",", {"x,y", "", "z"}},
      {"it's,ok", ",", {"it's", "ok"}},        // a quote inside a token is ordinary
      {"a,'open rest", ",", {"a", "open rest"}},  // unclosed quote runs to the end
      {"'ab'cd", ",", {"ab", "cd"}},
      {"one two", nullptr, {"one two"}},
      {"", ",", {}},
      {nullptr, ",", {}},
  };
  for (const auto& c : cases) {
    StrList l;
    // StrListSplit sets up the list itself, so no StrListInit comes first. It does so for a null
    // text too, as the kind check and StrListFree below rely on it.
    EXPECT_EQ(StrListSplit(&l, c.text, c.seps), static_cast<int32_t>(c.want.size()))
        << (c.text ? c.text : "(null)");
    EXPECT_EQ(Items(l), c.want) << (c.text ? c.text : "(null)");
    EXPECT_EQ(StrListKind(&l), STR_OWNED);
    StrListFree(&l);
  }
}

TEST(StrSet, IndexGrowsAtThreeQuarters) {
  StrSet s;
  StrSetInit(&s, STR_OWNED, STR_UNIQUE);
  // The index is created only by the first add, so a lookup in a new set has to cope with having
  // no slots.
  EXPECT_EQ(s.indexSize, 0);
  EXPECT_EQ(StrSetContains(&s, "x"), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back("<" + std::to_string(i * 7919) + "@mail.example>");
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(StrSetAdd(&s, ids[i].c_str()), 1) << i;
    // The index doubles when the entries would exceed three quarters of it: 768 is the limit for
    // 1024 slots and 1536 for 2048, so adds 769 and 1537 make it grow.
    int32_t want = i + 1 <= 768 ? 1024 : i + 1 <= 1536 ? 2048 : 4096;
    ASSERT_EQ(s.indexSize, want) << "after add " << i + 1;
  }
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(StrSetContains(&s, ids[i].c_str()), 1) << ids[i];
    EXPECT_EQ(StrSetGet(&s, i), ids[i]);
  }
  EXPECT_EQ(StrSetAdd(&s, ids[5].c_str()), 0);
  // The number 1 is not a multiple of 7919, so this id was never added.
  EXPECT_EQ(StrSetContains(&s, "<1@mail.example>"), 0);
  EXPECT_EQ(StrSetCount(&s), 2000);
  // The index holds every entry exactly once.
  std::vector<int> seen(2000);
  // A slot holds the number of an entry, and a negative value marks it as free. Counting the hits
  // shows whether growing the index lost an entry or stored one twice.
  for (int32_t i = 0; i < s.indexSize; ++i)
    if (s.index[i] >= 0) ++seen[s.index[i]];
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 2000);
  StrSetFree(&s);
  EXPECT_EQ(s.indexSize, 0);
  EXPECT_EQ(s.index, nullptr);
}

TEST(StrSet, HashCollisionsAndComparisonRules) {
  StrSet s;
  StrSetInit(&s, STR_OWNED, STR_UNIQUE | STR_NOCASE);
  // The hash ignores the order of bytes: anagrams share a slot chain.
  EXPECT_EQ(StrSetHash(&s, "ab"), StrSetHash(&s, "BA"));
  EXPECT_EQ(StrSetAdd(&s, "ab"), 1);
  // Both texts have the same hash but differ, so the set must compare the texts themselves before
  // it calls something a duplicate. "BA" is then refused because it equals "ba" without case.
  EXPECT_EQ(StrSetAdd(&s, "ba"), 1);
  EXPECT_EQ(StrSetAdd(&s, "BA"), 0);
  EXPECT_EQ(StrSetAdd(&s, "\xC4ra"), 1);
  EXPECT_EQ(StrSetContains(&s, "\xE4RA"), 1);
  EXPECT_EQ(StrSetContains(&s, "aab"), 0);
  StrSetFree(&s);

  StrSet b;
  StrSetInit(&b, STR_BORROWED, 0);
  char one[] = "id", two[] = "id";
  EXPECT_EQ(StrSetAdd(&b, one), 1);
  EXPECT_EQ(StrSetContains(&b, one), 1);
  // A borrowed set goes by address as well, so equal text in another array is not found.
  EXPECT_EQ(StrSetContains(&b, two), 0);
  EXPECT_EQ(StrSetAdd(&b, one), 1);  // not unique: duplicates allowed
  EXPECT_EQ(StrSetCount(&b), 2);
  EXPECT_EQ(StrSetKind(&b), STR_BORROWED);
  EXPECT_EQ(StrSetKind(nullptr), -1);
  // Index 2 is one past the last of the two entries.
  EXPECT_EQ(StrSetGet(&b, 2), nullptr);
  StrSetFree(&b);
}
