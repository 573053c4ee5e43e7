/*
 * Writes the adapter's log lines to two files and turns CAPI codes and party-number bytes into
 * text. Lines go through CapiLog, which copies the settings, decides by level which file takes the
 * line, formats it in stack buffers and appends it under a critical section. The shared state sits
 * in one LogState: the settings have their own mutex, and the two file names are fixed once by
 * NameFiles, which must run before either path is read. CapiLogLoadSettings fills the settings
 * from the profile; until then the defaults of CapiLogSettings hold. The text functions at the end
 * keep no log state and can be called from different threads.
 */
#include "audio/capi/capilog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "audio/audioapi.h"
#include "common/csection.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/strings.h"

namespace {

// Two locks with separate jobs: settingsMu covers the short copies of settings, lock covers the
// file writes. A caller whose line is filtered out therefore never waits for another thread's disk
// access. The three strings have no lock, because they are written once inside call_once and only
// read afterwards.
struct LogState {
  std::mutex settingsMu;
  CapiLogSettings settings;
  std::once_flag named;
  std::string folder, logPath, tempPath;
  CriticalSection lock;
  LogState() { CriticalSectionInit(&lock); }
};

LogState& St() {
  // The function-local static is built at the first call, and the language lets just one thread
  // build it. The critical section is thus initialised before anyone can enter it, even when the
  // first log lines come from several threads at once.
  static LogState* s = new LogState;  // lives as long as the plug-in: threads may log at exit
  return *s;
}

// Fixes both paths at the first call and does nothing later, so the names stay the same for the
// life of the process. call_once also makes concurrent callers wait until the strings are
// complete, which is why they can be read without a lock afterwards.
void NameFiles() {
  LogState& s = St();
  std::call_once(s.named, [&] {
    char folder[ZUVA_MAX_PATH] = {};
    LogGetFolder(folder, sizeof folder);
    s.folder = folder;
    // An empty folder gets no slash: the file then has a bare name and lands in the working
    // directory, not in the root directory.
    if (!s.folder.empty() && s.folder.back() != '/') s.folder += '/';
    char name[40];
    snprintf(name, sizeof name, "capi_%08x.log", unsigned(time(nullptr)));
    s.logPath = s.folder + name;
    snprintf(name, sizeof name, "_capitmp_%08x.log", unsigned(time(nullptr)));
    s.tempPath = s.folder + name;
  });
}

// Opens and closes the file for each line, so a log that was deleted while the adapter runs is
// created again by the next line. When the open fails the line is dropped without a report, since
// the log itself would be the place to report it.
void Append(const std::string& path, const char* line, size_t n) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return;
  (void)!write(fd, line, n);
  close(fd);
}

}  // namespace

void CapiLogLoadSettings() {
  CapiLogSettings s;
  s.debug = ProfileGetInt(kCapiSection, "debug");
  char days[32] = {};
  ProfileGetString(kCapiSection, "tmplog_days", days, sizeof days);
  // An empty value and "0" differ: empty is replaced by 3 and written to the profile, where the
  // user then finds the key, while "0" stays and turns the temporary log off. A text that is no
  // number also gives 0 through atoi.
  if (!days[0]) {
    ProfileSetInt(kCapiSection, "tmplog_days", 3);
    s.tmplogDays = 3;
  } else {
    s.tmplogDays = atoi(days);
  }
  s.knocking = ProfileGetYesNo(kCapiSection, "knocking");
  CapiLogSetSettings(s);
}

// Returns a copy taken under the mutex, so the caller sees values that belong together and holds
// no lock while it uses them.
CapiLogSettings CapiLogGetSettings() {
  std::lock_guard<std::mutex> g(St().settingsMu);
  return St().settings;
}

void CapiLogSetSettings(const CapiLogSettings& settings) {
  std::lock_guard<std::mutex> g(St().settingsMu);
  St().settings = settings;
  // A negative debug value is raised to 0, so lines of level 0 pass the test in CapiLog whatever
  // the profile holds. tmplogDays is stored as given.
  if (St().settings.debug < 0) St().settings.debug = 0;
}

// The inner block ends the lock before CapiLog runs. CapiLog takes settingsMu itself to copy the
// settings, and a std::mutex locked twice by one thread would hang, so the call must stay outside
// the block.
void CapiLogSetDebug(int level) {
  {
    std::lock_guard<std::mutex> g(St().settingsMu);
    St().settings.debug = level < 0 ? 0 : level;
  }
  CapiLog(0, -1, "set logging to %d", level < 0 ? 0 : level);
}

void CapiLog(int level, int channel, const char* format, ...) {
  const CapiLogSettings set = CapiLogGetSettings();
  // The two targets are chosen independently. With debug 0 and tmplogDays 3, a level 1 line goes
  // to the temporary log only, a level 0 line to both and a level 2 line to neither. With debug 2
  // the level 2 line goes to the log file only.
  const bool toLog = level <= set.debug;
  const bool toTemp = set.tmplogDays != 0 && level <= 1;
  // Leaves before any formatting or file naming, so a filtered line costs one copy of the
  // settings.
  if (!toLog && !toTemp) return;
  NameFiles();
  char text[256];
  va_list args;
  va_start(args, format);
  // Text beyond 255 characters is cut off here; vsnprintf still ends the buffer with a null byte.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  // strftime leaves the buffer's content undefined when it returns 0, so the stamp is emptied
  // before it is printed.
  if (strftime(stamp, sizeof stamp, "%d.%m.%Y %H:%M:%S", &tm) == 0) stamp[0] = 0;
  char line[320];
  int n = channel >= 0 ? snprintf(line, sizeof line, "[%s] (%04d) %s\n", stamp, channel, text)
                       : snprintf(line, sizeof line, "[%s] %s\n", stamp, text);
  if (n < 0) return;
  // snprintf returns the length the line would have had, which may exceed the buffer, and writing
  // that many bytes would read past its end. A usual line stays below the limit: 21 characters of
  // bracketed stamp, " (0001) ", 255 of text and the line feed make 285 bytes.
  if (size_t(n) >= sizeof line) n = int(sizeof line - 1);
  LogState& s = St();
  // The result may be 0 when the lock was not obtained. The line is written all the same, and the
  // section is left only when it was entered. One lock spans all the targets, so lines keep the
  // same order in both files.
  const int held = CSectionEnterOrGiveUp(&s.lock, 30000, "capilog.cpp", __LINE__);
  if (toLog && isatty(STDOUT_FILENO)) (void)!write(STDOUT_FILENO, line, size_t(n));
  if (toLog) Append(s.logPath, line, size_t(n));
  if (toTemp) Append(s.tempPath, line, size_t(n));
  if (held) CSectionLeave(&s.lock, "capilog.cpp", __LINE__);
}

// Builds the whole dump as one string and logs it as one line of level 1, so bytes of two threads
// do not mix. A null title is treated like an empty one.
void CapiLogStruct(int channel, const char* title, size_t length, const uint8_t* bytes) {
  if (!length || !bytes) return;
  std::string text = title && *title ? std::string(title) + " struct: [" : std::string("struct: [");
  text += std::to_string(length) + "]";
  // Each byte takes three characters, and the loop stops before the text would pass the 255 that
  // CapiLog keeps, so no byte is cut in half. For an untitled struct of 100 bytes, "struct: [100]"
  // takes 13 characters and 80 bytes follow; the length in brackets still says 100.
  for (size_t i = 0; i < length && text.size() + 3 <= 255; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02x", bytes[i]);
    text += hex;
  }
  // The text goes through "%s" and not as the format itself, since a percent sign in the title
  // would otherwise be read as a conversion.
  CapiLog(1, channel, "%s", text.c_str());
}

// Names the files if no line has done so yet, so the caller gets a path even before the file
// exists. The result is a copy.
std::string CapiLogPath() {
  NameFiles();
  return St().logPath;
}

std::string CapiTempLogPath() {
  NameFiles();
  return St().tempPath;
}

// Goes by the time of the last write, not by the time in the file name. With 3 days the limit lies
// 259200 seconds back. With 0 days the limit is the present second, so temporary logs left from
// earlier runs go as well. A folder that cannot be opened ends the call quietly.
void CapiPurgeTempLogs() {
  NameFiles();
  const int days = CapiLogGetSettings().tmplogDays;
  const std::string& folder = St().folder;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  const time_t limit = time(nullptr) - time_t(days) * 86400;
  while (dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    // Both the nine-character prefix and the ending must match, because the folder is shared with
    // other logs of the suite and with the "capi_" files, which are kept.
    if (strncmp(name, "_capitmp_", 9) != 0 || !StrEndsWithNoCase(name, ".log")) continue;
    const std::string path = folder + name;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is seen as a link, fails the test for a
    // regular file and stays where it is.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < limit) unlink(path.c_str());
  }
  closedir(dir);
}

// Uses level 0, so the header reaches the log file at any debug setting. __DATE__ and __TIME__ are
// those of compiling this source file, which need not be the time the rest of the plug-in was
// built.
void CapiLogHeader() {
  const std::string dashes(42, '-');
  CapiLog(0, -1, "%s", dashes.c_str());
  CapiLog(0, -1, "%s %s (%s %s)", kCapiSection, kCapiAdapterVersion, __DATE__, __TIME__);
  CapiLog(0, -1, "%s", dashes.c_str());
}

const char* CapiCipName(int cip) {
  // Values between the listed ones, such as 10 to 15, and negative values leave the switch and
  // give "unknown". The results are string literals, so callers may keep the pointer.
  switch (cip) {
    case 0: return "no predefined profile";
    case 1: return "speech";
    case 2: return "unrestricted digital information";
    case 3: return "restricted digital information";
    case 4: return "3.1 kHz audio";
    case 5: return "7 kHz audio";
    case 6: return "video";
    case 7: return "packet mode";
    case 8: return "56 kbit/s rate adaptation";
    case 9: return "unrestricted digital information with tones/announcements";
    case 16: return "telephony";
    case 17: return "group 2/3 facsimile";
    case 18: return "group 4 facsimile class 1";
    case 19: return "teletex basic and mixed mode, group 4 facsimile classes II and III";
    case 20: return "teletex basic and processable mode";
    case 21: return "teletex basic mode";
    case 22: return "videotex international interworking";
    case 23: return "telex";
    case 24: return "message handling systems";
    case 25: return "OSI application";
    case 26: return "7 kHz telephony";
    case 27: return "video telephony, first connection";
    case 28: return "video telephony, second connection";
  }
  return "unknown";
}

// Bits 4 to 6 choose the type and the low four bits the plan; the top bit is ignored. For 0x21 the
// type index is 2 and the plan 1, which gives "national number, ISDN/telephony", and 0xA1 gives
// the same. The mask with 7 keeps the index inside the eight entries, and plans without a case
// stay "reserved plan".
std::string CapiNumberTypeText(uint8_t octet) {
  static const char* const kTypes[] = {"unknown type",       "international number", "national number",
                                       "network specific number", "subscriber number", "reserved type",
                                       "abbreviated number", "reserved type"};
  const char* plan = "reserved plan";
  switch (octet & 0x0F) {
    case 0: plan = "unknown plan"; break;
    case 1: plan = "ISDN/telephony"; break;
    case 3: plan = "data"; break;
    case 4: plan = "telex"; break;
    case 8: plan = "national standard"; break;
    case 9: plan = "private"; break;
  }
  return std::string(kTypes[(octet >> 4) & 7]) + ", " + plan;
}

// Bits 5 and 6 choose the presentation, bits 0 and 1 the screening; the others are ignored. For
// 0x83 the indexes are 0 and 3, which gives "presentation allowed, network provided". Two-bit
// masks match the four entries of each table, so any byte is a legal input.
std::string CapiScreeningText(uint8_t octet) {
  static const char* const kPresentation[] = {"presentation allowed", "presentation restricted",
                                              "number not available", "reserved presentation"};
  static const char* const kScreening[] = {"user provided, not screened", "user provided, verified and passed",
                                           "user provided, verified and failed", "network provided"};
  return std::string(kPresentation[(octet >> 5) & 3]) + ", " + kScreening[octet & 3];
}

std::string CapiPrintable(const char* text, size_t length) {
  std::string out;
  // Stops at the length or at a null byte, whichever comes first, and tests the length before it
  // reads. A fixed-size field that is filled to its last byte therefore needs no terminator.
  for (size_t i = 0; i < length && text[i]; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c < 0x20 || c > 0x7E ? ' ' : char(c);
  }
  return out;
}

namespace {

// One row of the code tables. The texts are literals, so a pointer handed out by Find stays valid
// for good.
struct CodeText {
  int code;
  const char* text;
};

// CAPI 2.0 info values and reasons, and the adapter's own rows.
const CodeText kCapiTexts[] = {
    {0x0000, "Request accepted"},
    {0x0001, "NCPI not supported by current protocol, NCPI ignored"},
    {0x0002, "Flags not supported by current protocol, flags ignored"},
    {0x0003, "Alert already sent by another application"},
    {0x1001, "Too many applications"},
    {0x1002, "Logical block size too small, must be at least 128 bytes"},
    {0x1003, "Buffer exceeds 64 kByte"},
    {0x1004, "Message buffer size too small, must be at least 1024 bytes"},
    {0x1005, "Max. number of logical connections not supported"},
    {0x1006, "Reserved"},
    {0x1007, "The message could not be accepted because of an internal busy condition"},
    {0x1008, "OS resource error (no memory ?)"},
    {0x1009, "CAPI not installed"},
    {0x100A, "Controller does not support external equipment"},
    {0x100B, "Controller does only support external equipment"},
    {0x1101, "Illegal application number"},
    {0x1102, "Illegal command or subcommand or message length less than 12 bytes"},
    {0x1103, "The message could not be accepted because of a queue full condition"},
    {0x1104, "Queue is empty"},
    {0x1105, "Queue overflow, a message was lost"},
    {0x1106, "Unknown notification parameter"},
    {0x1107, "The message could not be accepted because of an internal busy condition"},
    {0x1108, "OS resource error (no memory ?)"},
    {0x1109, "CAPI not installed"},
    {0x110A, "Controller does not support external equipment"},
    {0x110B, "Controller does only support external equipment"},
    {0x2001, "Message not supported in current state"},
    {0x2002, "Illegal Controller / PLCI / NCCI"},
    {0x2003, "Out of PLCI"},
    {0x2004, "Out of NCCI"},
    {0x2005, "Out of LISTEN"},
    {0x2006, "Out of FAX resources (protocol T.30)"},
    {0x2007, "Illegal message parameter coding"},
    {0x2008, "No interconnection resources available"},
    {0x3001, "B1 protocol not supported"},
    {0x3002, "B2 protocol not supported"},
    {0x3003, "B3 protocol not supported"},
    {0x3004, "B1 protocol parameter not supported"},
    {0x3005, "B2 protocol parameter not supported"},
    {0x3006, "B3 protocol parameter not supported"},
    {0x3007, "B protocol combination not supported"},
    {0x3008, "NCPI not supported"},
    {0x3009, "CIP Value unknown"},
    {0x300A, "Flags not supported (reserved bits)"},
    {0x300B, "Facility not supported"},
    {0x300C, "Data length not supported by current protocol"},
    {0x300D, "Reset procedure not supported by current protocol"},
    {0x300E, "Supplementary service not supported"},
    {0x300F, "Unsupported interoperability"},
    {0x3010, "Request not allowed in this state"},
    {0x3011, "Facility specific function not supported"},
    {0x3201, "Controller error"},
    {0x3202, "Conflict between registrations"},
    {0x3203, "Function is not supported"},
    {0x3204, "PLCI not active"},
    {0x3205, "NCCI not active"},
    {0x3206, "B2 protocol not supported"},
    {0x3207, "Change of B2 protocol not possible in this state"},
    {0x3208, "B3 protocol not supported"},
    {0x3209, "Change of B3 protocol not possible in this state"},
    {0x320A, "Parameters not supported in DLPD"},
    {0x320B, "Parameters not supported in NCPD"},
    {0x320C, "Parameters not supported in NCPI"},
    {0x320D, "Data length not supported"},
    {0x320E, "DTMF number unknown"},
    {0x320F, "Supplementary service not supported"},
    {0x3301, "Protocol error layer 1 (broken line or B-channel removed by signalling protocol)"},
    {0x3302, "Protocol error layer 2"},
    {0x3303, "Protocol error layer 3"},
    {0x3304, "Another application got that call"},
    {0x3305, "Cleared by Call Control Supervision"},
    {0x3311, "Connecting not successful (remote station is no FAX G3 machine)"},
    {0x3312, "Connecting not successful (training error)"},
    {0x3313, "Disconnected before transfer (remote station does not support transfer mode, e.g. resolution)"},
    {0x3314, "Disconnected during transfer (remote abort)"},
    {0x3315, "Disconnected during transfer (remote procedure error, e.g. unsuccessful repetition of T.30 commands)"},
    {0x3316, "Disconnected during transfer (local tx data underrun)"},
    {0x3317, "Disconnected during transfer (local rx data overflow)"},
    {0x3318, "Disconnected during transfer (local abort)"},
    {0x3319, "Illegal parameter coding (e.g. SFF coding error)"},
    {0x3400, "Normal Disconnect, no reason available"},
    {0x3411, "User busy (XCAPI)"},
    {0x3480, "Normal Disconnect"},
    {0x3484, "Channel unacceptable (BT interim)"},
    {0x3500, "Normal end of connection"},
    {0x3501, "Carrier lost"},
    {0x3502, "Error on negotiation, i.e. no modem with error correction at other end"},
    {0x3503, "No answer to protocol request"},
    {0x3504, "Remote modem only works in synchronous mode"},
    {0x3505, "Framing fails"},
    {0x3506, "Protocol negotiation fails"},
    {0x3507, "Other modem sends wrong protocol request"},
    {0x3508, "Sync information (data or flags) missing"},
    {0x3509, "Normal end of connection from the other modem"},
    {0x350A, "No answer from other modem"},
    {0x350B, "Protocol error"},
    {0x350C, "Error on compression"},
    {0x350D, "No connect (timeout or wrong modulation)"},
    {0x350E, "No protocol fall-back allowed"},
    {0x350F, "No modem or fax at requested number"},
    {0x3510, "Handshake error"},
    {0x3600, "Supplementary service: timeout"},
    {0x3603, "Supplementary service not subscribed"},
    {0x3604, "Supplementary service not available"},
    {0x3606, "Supplementary service: invalid served user number"},
    {0x3607, "Supplementary service: invalid call state"},
    {0x3608, "Supplementary service: basic service not provisioned"},
    {0x3609, "Supplementary service: not incoming call"},
    {0x360A, "Supplementary service: interaction not allowed"},
    {0x360B, "Supplementary service: resource unavailable"},
    {0x3700, "Line interconnect: no error"},
    {0x3701, "Line interconnect: not supported"},
    {0x3702, "Line interconnect: illegal PLCI"},
    {0x3703, "Line interconnect: connection not established"},
    {0x3704, "Line interconnect: connection already established"},
    {0x3705, "Line interconnect: resource error"},
    {0x3706, "Line interconnect: connection rejected"},
    {0x3707, "Line interconnect: invalid parameter"},
    {0x3800, "Line interconnect: disconnected, no reason"},
    {0x3801, "Line interconnect: disconnected by the other party"},
    {0x3802, "Line interconnect: disconnected for lack of resources"},
};

// ISDN causes (Q.850), as 0x3480 plus the cause value.
const CodeText kCauseTexts[] = {
    {0x00, "Normal Disconnect"},
    {0x01, "Unallocated (unassigned) number"},
    {0x02, "No route to specified transit network"},
    {0x03, "No route to destination"},
    {0x04, "Send special information tone"},
    {0x06, "Channel unacceptable"},
    {0x07, "Call awarded and being delivered in an established channel"},
    {0x10, "Normal call clearing"},
    {0x11, "User busy"},
    {0x12, "No user responding"},
    {0x13, "No answer from user (user alerted)"},
    {0x15, "Call rejected"},
    {0x16, "Number changed"},
    {0x1A, "Non-selected user clearing"},
    {0x1B, "Destination out of order"},
    {0x1C, "Invalid number format (address incomplete)"},
    {0x1D, "Facility rejected"},
    {0x1E, "Response to STATUS ENQUIRY"},
    {0x1F, "Normal, unspecified"},
    {0x22, "No circuit/channel available"},
    {0x26, "Network out of order"},
    {0x29, "Temporary failure"},
    {0x2A, "Switching equipment congestion"},
    {0x2B, "Access information discarded"},
    {0x2C, "Requested circuit/channel not available"},
    {0x2F, "Resources unavailable, unspecified"},
    {0x31, "Quality of service unavailable"},
    {0x32, "Requested facility not subscribed"},
    {0x39, "Bearer capability not authorized"},
    {0x3A, "Bearer capability not presently available"},
    {0x3F, "Service or option not available, unspecified"},
    {0x41, "Bearer capability not implemented"},
    {0x42, "Channel type not implemented"},
    {0x45, "Requested facility not implemented"},
    {0x46, "Only restricted digital information bearer capability is available"},
    {0x4F, "Service or option not implemented, unspecified"},
    {0x51, "Invalid call reference value"},
    {0x52, "Identified channel does not exist"},
    {0x53, "A suspended call exists, but this call identity does not"},
    {0x54, "Call identity in use"},
    {0x55, "No call suspended"},
    {0x56, "Call having the requested call identity has been cleared"},
    {0x57, "User not member of CUG"},
    {0x58, "Incompatible destination"},
    {0x5A, "Non-existent CUG"},
    {0x5B, "Invalid transit network selection"},
    {0x5F, "Invalid message, unspecified"},
    {0x60, "Mandatory information element is missing"},
    {0x61, "Message type non-existent or not implemented"},
    {0x62, "Message not compatible with call state or message type non-existent or not implemented"},
    {0x63, "Information element/parameter non-existent or not implemented"},
    {0x64, "Invalid information element contents"},
    {0x65, "Message not compatible with call state"},
    {0x66, "Recovery on timer expiry"},
    {0x6F, "Protocol error, unspecified"},
    {0x7F, "Interworking, unspecified"},
};

// A linear search that returns the first match, so with a repeated code the earlier row would win.
// Null for an absent code lets CapiCodeText go on to the next table.
const char* Find(const CodeText* table, size_t n, int code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

}  // namespace

// The order of the lookups decides when a code has several texts: adapter results first, then the
// CAPI rows, then the causes. 0x3484 gets its own CAPI row although cause 4 has a text too,
// whereas 0x3491 has no CAPI row and becomes cause 0x11, "User busy".
const char* CapiCodeText(int code) {
  if (const char* t = AudioResultText(code)) return t;
  if (const char* t = Find(kCapiTexts, std::size(kCapiTexts), code)) return t;
  if (code > 0x3480 && code <= 0x34FF) {
    if (const char* t = Find(kCauseTexts, std::size(kCauseTexts), code - 0x3480)) return t;
  }
  // One buffer per thread: a text handed to one caller is not overwritten
  // by another thread's unknown code.
  thread_local char unknown[32];
  // A second unknown code on the same thread overwrites the first text, so a caller that needs two
  // at once must copy one. The longest result is 13 characters, eight hex digits and the null
  // byte, which fits the 32 bytes; a negative code without a text prints as eight digits.
  snprintf(unknown, sizeof unknown, "unknown code %04x", unsigned(code) & 0xFFFFFFFFu);
  return unknown;
}
