// strings.h - bounded string copies and the suite's string helpers.
//
// Every text of the suite lives in a fixed-size array (paths of
// ZUVA_MAX_PATH, names of ZUVA_MAX_NAME), and every copy or append into one
// goes through the bounded functions here: they cut, terminate and never
// write beyond the size they are given (the size always counts the
// terminator). Texts are ISO-8859-1 bytes unless a function says UTF-16
// (char16_t; wchar_t is 32-bit on Linux). Comparisons "without regard to
// case" fold Latin-1 letters with StrCharValue and never consult the locale.
//
// Two containers sit on top: StrList, a growable array of strings in the
// order of adding, and StrSet, the same with an open-addressing hash index
// for membership tests on large sets (the mail code's message ids). Both
// are plain records owned by the caller: Init before use, Free after.
// Memory comes from malloc; a failed allocation is logged and ends the
// process. Heap copies returned by StrDupN/StrMemDup are freed with free().
//
// Missing (null) arguments give 0 or null where a result is documented.
// Callers: every module of the suite; the containers mainly the profile,
// mail and web code.
#pragma once

#include "common/sysdefs.h"

// --- Bounded copies --------------------------------------------------------

// Copies at most size - 1 characters of src into dst and terminates (size 0
// writes nothing); returns strlen(src), so a result >= size means "cut".
size_t StrLCpy(char* dst, const char* src, size_t size);
// Appends src behind the text in dst within size and terminates; returns
// the length dst had (at most size) plus strlen(src). When dst holds no
// terminator within size nothing is written.
size_t StrLCat(char* dst, const char* src, size_t size);
// The same for UTF-16 text, sizes in characters.
size_t StrLCpyW(char16_t* dst, const char16_t* src, size_t size);
size_t StrLCatW(char16_t* dst, const char16_t* src, size_t size);
size_t StrLenW(const char16_t* str);
// StrLCat with the arguments in this order; returns dst.
char* StrCat(char* dst, size_t size, const char* src);
// Appends one character; the caller guarantees the room.
void StrAppendChar(char* str, char c);
// Appends one character only when the text is shorter than size - 1.
void StrAppendCharN(char* str, size_t size, char c);
// Copies src (the empty text when null) with its terminator into dst,
// counting *remaining down per character and stopping when it reaches 0;
// returns the position behind the last character written. Nothing is
// copied when *remaining is 0. A cut copy is not terminated: the caller
// builds a sequence of texts and closes it itself.
char* StrCopyCounted(char* dst, size_t* remaining, const char* src);
// New heap copy of at most n characters of src, terminated.
char* StrDupN(const char* src, size_t n);
// New heap copy of n bytes; null when memory is short.
void* StrMemDup(const void* block, size_t n);

// --- Tests and searches ----------------------------------------------------

int StrStartsWith(const char* str, const char* prefix);        // empty prefix: 0
int StrStartsWithNoCase(const char* str, const char* prefix);  // empty prefix: 1
int StrEndsWith(const char* str, const char* suffix);          // empty suffix: 1
int StrEndsWithNoCase(const char* str, const char* suffix);    // empty suffix: 1
// First position of sub in str without regard to case; an empty sub gives
// str itself.
char* StrFindNoCase(const char* str, const char* sub);
// First / last position of a (non-zero) character; null for an empty text.
char* StrChr(const char* str, char c);
char* StrRChr(const char* str, char c);
// First position in buffer[0, length) at which text starts, including a
// text that ends exactly at the end of the buffer; null for an empty text or
// a buffer shorter than the text.
char* StrMemFind(const void* buffer, const char* text, size_t length);
// 1 when every byte up to and including the terminator can be read by this
// process (probed with process_vm_readv, which fails instead of faulting).
int StrIsReadable(const char* str);
int StrIsSpace(int c);  // tab, LF, CR and blank
// Turns control bytes (below 0x20, and 0x7f) into blanks in place: a peer's
// text in a log line cannot start a line of its own or steer a terminal.
void StrBlankControls(char* str);
char StrLastChar(const char* str);  // 0 for an empty or missing text
int StrHexDigit(int c);             // 0..15, or -1
// Latin-1 lower case: 'A'..'Z' and 0xC0..0xDE except 0xD7 map 32 up.
unsigned char StrCharValue(unsigned char c);

// One-star wildcards: "*tail" matches every text ending with tail, "head*"
// every text beginning with head, anything else the equal text. A star
// elsewhere is an ordinary character. Empty text or pattern never match.
int StrMatchWildcard(const char* text, const char* pattern);
int StrMatchWildcardNoCase(const char* text, const char* pattern);

// --- Rewriting and cleaning (in place) --------------------------------------

// Number translation: when the text matches pattern (one-star form, without
// regard to case), rebuilds it within size from replacement, each '*' of
// the replacement standing for the part the pattern's star matched.
// Returns 1, or 0 (text unchanged) when it does not match.
int StrReplaceWildcard(char* text, size_t size, const char* pattern, const char* replacement);
// Removes blanks, tabs, CR and LF at both ends.
void StrTrimWhite(char* str);
// StrTrimWhite, then folds every run of blanks inside into one blank.
void StrTrim(char* str);
// Removes leading characters in `leading` and trailing ones in `trailing`
// (either set may be null).
void StrTrimChars(char* str, const char* leading, const char* trailing);
// Replaces the extension of the last path component: cuts at the last '.'
// behind the last separator ('/' or '\'), then appends "." (unless the
// extension starts with one) and the extension, within size. A '.' in a
// folder name ("~/.local/share/...") is never taken for an extension.
void StrSetExtension(char* path, size_t size, const char* extension);
// Makes a text usable as a file name (control and 8-bit bytes become '_',
// characters with a meaning in paths or shells get a letter or sign).
void StrToFileName(char* str);
// dst[i] ^= src[i] for n bytes.
void StrMemXor(void* dst, const void* src, size_t n);

// --- Code-page conversions ---------------------------------------------------

// UTF-8 to Latin-1 in place. Sequences of 2, 3 and 4 bytes are decoded; a
// code point below 256 becomes that byte, any other a blank; a sequence cut
// short by the end of the text is dropped. Every other byte from 128 up is
// kept as it is: a continuation byte without lead byte, 0xF8..0xFF, and a
// lead byte whose sequence is broken by a byte that is no continuation byte
// (that byte is then read afresh). So Latin-1 text handed in by mistake
// keeps its letters ("\xC4rger" stays as it is).
void StrUtf8ToLatin1(char* str);
// Latin-1 to UTF-8 into dst of size bytes: each byte from 128 up becomes
// two bytes; a two-byte sequence is never split by the cut. Returns the
// length the whole UTF-8 text needs (a result >= size means "cut").
size_t StrLatin1ToUtf8(char* dst, size_t size, const char* src);
// UTF-8 to UTF-16 into dst of sizeBytes bytes, decoded as StrUtf8ToLatin1
// does (stray bytes as their Latin-1 characters); characters beyond
// U+FFFF become surrogate pairs, never split by the cut. At most
// sizeBytes / 2 - 1 units and the terminator; returns the units written.
size_t StrUtf8ToWide(char16_t* dst, size_t sizeBytes, const char* src);
// Each byte becomes one UTF-16 unit; at most size / 2 - 1 characters and
// the terminator (size in bytes). Returns the characters copied.
size_t StrLatin1ToWide(char16_t* dst, size_t sizeBytes, const char* src);
// Characters below 256 become that byte, others one '?' each (a surrogate
// pair is one character); at most size - 1 characters and the terminator
// (size in bytes). Returns the characters copied.
size_t StrWideToLatin1(char* dst, size_t size, const char16_t* src);
// Converts between Windows code page numbers (0 = the suite's ANSI code
// page, ISO-8859-1; 1 = OEM, CP850; 65001 UTF-8; 1250..1258; 28591..28606
// ISO-8859-n; 20127 ASCII; others as iconv's "CPnnn") of 8-bit or
// multi-byte texts. Characters the target lacks become '?', and so do
// invalid bytes of the source. The result is copied into dst with StrLCpy;
// returns the length of the converted text, or 0 with dst emptied when a
// code page is unknown.
size_t StrConvertCodePage(int toCodePage, char* dst, size_t size, int fromCodePage,
                          const char* src);

// --- String lists and sets ----------------------------------------------------

enum : int32_t {
  STR_BORROWED = 0,  // the container stores the caller's pointers
  STR_OWNED = 1,     // the container stores heap copies and frees them
};
enum : uint32_t {
  STR_UNIQUE = 1,  // an add of a string already present is refused
  STR_NOCASE = 2,  // compare without regard to case (owned containers only)
};

// Comparison rule of both containers: a borrowed container compares
// pointers, an owned one compares texts (with STR_NOCASE without regard to
// case).
struct StrList {
  int32_t kind;
  uint32_t flags;
  int32_t count;
  int32_t capacity;
  int32_t growStep;  // 16, doubling after each growth up to 8192
  const char** items;
};

void StrListInit(StrList* list, int32_t kind, uint32_t flags);
void StrListFree(StrList* list);
// 1, or 0 for a missing list or string or a refused duplicate.
int StrListAdd(StrList* list, const char* str);
int32_t StrListCount(const StrList* list);
int32_t StrListKind(const StrList* list);  // -1 for none
const char* StrListGet(const StrList* list, int32_t index);
int StrListContains(const StrList* list, const char* str);
// Initialises list as owned (flags 0) and adds the tokens of text split at
// any of the separator characters; '"' or '\'' opening a token quote it up
// to the same quote character. Returns the number of tokens. The list must
// be new or freed: its former contents are not released.
int32_t StrListSplit(StrList* list, const char* text, const char* separators);

struct StrSetEntry {
  uint32_t hash;
  const char* str;
};

struct StrSet {
  int32_t kind;
  uint32_t flags;
  int32_t count;
  int32_t capacity;
  int32_t growStep;
  StrSetEntry* entries;
  int32_t indexSize;  // 0 until the first add, then 1024, doubling
  int32_t* index;     // entry numbers, -1 for a free slot
};

void StrSetInit(StrSet* set, int32_t kind, uint32_t flags);
void StrSetFree(StrSet* set);
int StrSetAdd(StrSet* set, const char* str);
int32_t StrSetCount(const StrSet* set);
int32_t StrSetKind(const StrSet* set);
const char* StrSetGet(const StrSet* set, int32_t index);
int StrSetContains(const StrSet* set, const char* str);
// The set's hash of a text: the exclusive or of the CRC-32 table entries
// of its bytes (lower-cased first in an owned STR_NOCASE set).
uint32_t StrSetHash(const StrSet* set, const char* str);

// Copies text into out (size bytes, counting the terminator) with every "'"
// doubled, for use between single quotes in SQL. A doubled quote is never
// cut in half. Returns the length the whole quoted text needs.
size_t OdbcQuote(const char* text, char* out, size_t size);
