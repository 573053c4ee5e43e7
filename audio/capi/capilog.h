// capilog.h - the adapter's own log, its settings and the texts of codes.
//
// Settings of the profile section "lindra.zba" read when the plug-in is
// loaded: `debug` (lines of a level up to it go to "capi_%08x.log"),
// `tmplog_days` (days to keep "_capitmp_%08x.log", which takes the lines of
// level 0 and 1; written back as 3 when empty; 0: no temporary log) and
// `knocking`. Both files lie in the suite's log folder (the plug-in's own
// folder is read-only on Linux), are named at the first line with the time
// in seconds as eight hex digits, and take each line with one write() to a
// file opened with O_APPEND. Lines the log file takes are echoed to standard
// output only when that is a terminal: a pipe nobody reads would stop every
// adapter thread at the log lock.
//
// Levels: 1 events, 2 data traffic, 3 returns from the callback and the
// CAPI library's own debug lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr const char* kCapiSection = "lindra.zba";
constexpr const char* kCapiAdapterVersion = "1.1.15.16";

struct CapiLogSettings {
  int debug = 0;
  int tmplogDays = 3;
  int knocking = 0;
};

// Reads the three keys of the section (tmplog_days written back as 3 when
// empty).
void CapiLogLoadSettings();
CapiLogSettings CapiLogGetSettings();
void CapiLogSetSettings(const CapiLogSettings& settings);
void CapiLogSetDebug(int level);

// One line; channel -1 for none. At most 255 characters of text.
void CapiLog(int level, int channel, const char* format, ...) __attribute__((format(printf, 3, 4)));
// "%s struct: [%d]" (or "struct: [%d]") and the bytes; nothing when empty.
void CapiLogStruct(int channel, const char* title, size_t length, const uint8_t* bytes);
// The two file paths of this process (named at the first line; empty before).
std::string CapiLogPath();
std::string CapiTempLogPath();
// Deletes temporary logs last written more than tmplog_days days ago.
void CapiPurgeTempLogs();
// The header of an open: dashes, name, version and build date, dashes.
void CapiLogHeader();

// Text of an adapter result, a CAPI info value or reason, or an ISDN cause;
// "unknown code %04x" in a buffer of the calling thread for others.
const char* CapiCodeText(int code);
// The name of a CIP value ("unknown" for values without one).
const char* CapiCipName(int cip);
// The first byte of a party number: type of number and numbering plan,
// e.g. "national number, ISDN/telephony".
std::string CapiNumberTypeText(uint8_t octet);
// The second byte of a calling or connected number: presentation and
// screening, e.g. "presentation allowed, network provided".
std::string CapiScreeningText(uint8_t octet);
// Bytes below 0x20 or above 0x7E become blanks (texts from the line).
std::string CapiPrintable(const char* text, size_t length);
