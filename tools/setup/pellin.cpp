// pellin.cpp - install-time conditions and executions for a setup program.
#include "tools/setup/pellin.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "platform/firewall/firewall.h"

namespace {

// The library's own log stays off, and so does every program of the suite
// started while the setup program runs: its files are being replaced.
__attribute__((constructor)) void SwitchLogsOff() { LogSetMode(LOG_MODE_OFF); }

// Null until the host registers a handler; Box reads it for every message. It is atomic so that
// registering on one thread and showing a box on another do not race.
std::atomic<PellinMessageHandler> g_handler{nullptr};

// The position is the number in the export's name: entry 2 belongs to GetCondition_2. A null entry
// keeps a number free, so removing one would shift every later alias away from its function.
const char* const kConditions[] = {"MessageBoxYesNo", nullptr, "StringStartsWith"};
const char* const kExecutions[] = {"Newer Version Available",
                                   "Newer Version Available (Silent)",
                                   nullptr,
                                   "Add Application to Firewall Rules",
                                   "Add Port Monitor",
                                   "Remove Port Monitor",
                                   "MessageBox",
                                   "KillProcess"};

// The longest alias, "Add Application to Firewall Rules", has 33 characters and with its
// terminator fills the 34 bytes exactly. Callers size their buffers by this number, so a longer
// alias would be cut.
constexpr size_t kAliasSize = 34;
// The tests hold copies of this caption and the three texts below and compare them exactly, so a
// change here needs the same change there.
constexpr char kCaption[] = "Update-Info";
constexpr char kNoInfo[] = "Es sind keine Update-Informationen verfügbar";
constexpr char kNoNewer[] = "Es sind keine neueren Programmversionen erhältlich";
constexpr char kNewer[] =
    "Es ist eine neuere Programmversion verfügbar. Neue Versionen erhalten Sie über dieselbe\n"
    "Bezugsquelle über die Sie auch diese Version erhalten haben. Falls Sie dies tun wollen,\n"
    "brechen Sie das Setup nun ab.\n"
    "Sie können eine neue Programmversion aber auch zu jedem späteren Zeitpunkt installieren.";

char* Alias(const char* const* names, size_t count, unsigned number, char* buffer) {
  // The range check comes first, as number is the caller's and indexes the table. A free number
  // and a null buffer give null too.
  if (number >= count || !names[number] || !buffer) return nullptr;
  StrLCpy(buffer, names[number], kAliasSize);
  return buffer;
}

int Box(const char* text, const char* caption, int kind) {
  // The pointer is loaded once, so the test and the call use the same handler even if it is
  // replaced in between. Its answer is returned unchanged.
  if (PellinMessageHandler handler = g_handler.load()) return handler(text, caption, kind);
  fprintf(stderr, "%s: %s\n", caption, text);
  // The low four bits hold the buttons and the bits above them the icon, so 0x24 (Yes/No with the
  // question icon) masks to 0x04.
  if ((kind & 0x0F) != PELLIN_BOX_YESNO) return PELLIN_ANSWER_OK;
  // With a pipe or a file on standard input nobody can be asked, and an unattended setup must not
  // block or take stray input as consent.
  if (!isatty(0)) return PELLIN_ANSWER_NO;
  fputs("(j/n) ", stderr);
  char answer[16];
  if (!fgets(answer, sizeof answer, stdin)) return PELLIN_ANSWER_NO;
  // Only the first character counts, so "ja" is a yes. strchr also finds the terminating zero of
  // its list, hence the extra test that the character is not zero.
  return strchr("jJyY", answer[0]) && answer[0] ? PELLIN_ANSWER_YES : PELLIN_ANSWER_NO;
}

bool Newer(long major, long minor, long build) {
  // The first part that differs decides. Against 3.0.27, 3.1.0 is newer by its minor number
  // although its build number is smaller.
  if (major != PELLIN_MAJOR) return major > PELLIN_MAJOR;
  if (minor != PELLIN_MINOR) return minor > PELLIN_MINOR;
  return build > PELLIN_BUILD;
}

// One line of the update-info file: true for a line of key that is newer
// than this build, with its note ("~" as line breaks) in note.
bool NewerLine(char* line, const char* key, std::string* note) {
  const char* kSeparators = " \t\r\n";
  char* rest = nullptr;
  char* first = strtok_r(line, kSeparators, &rest);
  // A blank line has no first token.
  if (!first || first[0] == '#' || first[0] == ';' || strcasecmp(first, key) != 0) return false;
  long numbers[3] = {0, 0, 0};
  // Missing numbers stay 0, so "zuva 4" reads as 4.0.0. Each word up to the third is used up as a
  // number, so a note can only follow three of them.
  for (long& n : numbers) {
    rest += strspn(rest, kSeparators);
    if (!*rest) break;
    size_t length = strcspn(rest, kSeparators);
    n = strtol(rest, nullptr, 10);
    rest += length;
  }
  if (!Newer(numbers[0], numbers[1], numbers[2])) return false;
  rest += strspn(rest, " \t");
  std::string text(rest, strcspn(rest, "\r\n"));
  // A note of 1024 bytes or more is dropped, not cut; the line still counts as newer and
  // UpdateCheck shows its standard text.
  if (text.size() >= 1024) text.clear();
  std::replace(text.begin(), text.end(), '~', '\n');
  *note = text;
  return true;
}

// Returns 1 when the file could be read, whether or not it names a newer version; that result
// reaches the user only through the box. The first newer line wins, even if a later one is higher.
int UpdateCheck(const char* file, const char* key, const char* mode) {
  if (!file || !key || !mode) return 0;
  FILE* f = fopen(file, "r");
  // Reported in "hide" mode too, which silences only the box about finding nothing newer.
  if (!f) {
    Box(kNoInfo, kCaption, PELLIN_BOX_OK | PELLIN_ICON_INFORMATION);
    return 0;
  }
  char line[2048];
  std::string note;
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = NewerLine(line, key, &note);
  fclose(f);
  if (found) {
    Box(note.empty() ? kNewer : note.c_str(), kCaption, PELLIN_BOX_OK | PELLIN_ICON_INFORMATION);
  } else if (strcasecmp(mode, "hide") != 0) {
    Box(kNoNewer, kCaption, PELLIN_BOX_OK | PELLIN_ICON_INFORMATION);
  }
  return 1;
}

// A pidfd stays tied to one process, so the signals and waits that use it cannot reach another one
// that gets the same number later.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int fd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}
// A pidfd becomes readable when its process terminates, even before the parent has collected it. A
// time-out (0) and an error (-1) both count as not ended.
bool Ends(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// Ends one process: SIGTERM stands for the quit message, then SIGKILL.
bool EndProcess(int pidfd, unsigned ms) {
  // a short grace even for 0 ms: a process cannot end within no time
  const int termWait = static_cast<int>(std::max(ms, 100u));
  // SIGKILL cannot be ignored, but the kernel still needs time to tear the process down. For ms =
  // 500 the waits are 500 and 2000, for 5000 both are 5000.
  const int killWait = static_cast<int>(std::max(ms, 2000u));
  if (PidfdSignal(pidfd, SIGTERM) == 0 && Ends(pidfd, termWait)) return true;
  return PidfdSignal(pidfd, SIGKILL) == 0 && Ends(pidfd, killWait);
}

}  // namespace

extern "C" {

int GetDllVersion(void) { return 1; }

char* GetConditionAlias(unsigned number, char* buffer) {
  return Alias(kConditions, sizeof kConditions / sizeof *kConditions, number, buffer);
}

char* GetExecutionAlias(unsigned number, char* buffer) {
  return Alias(kExecutions, sizeof kExecutions / sizeof *kExecutions, number, buffer);
}

// The caption comes first and the text last, the reverse of SetExecution_6. Any answer other than
// yes gives 0.
int GetCondition_0(void*, void*, const char* caption, const char*, const char* text) {
  return Box(text ? text : "", caption ? caption : "", PELLIN_BOX_YESNO | PELLIN_ICON_QUESTION) ==
                 PELLIN_ANSWER_YES
             ? 1
             : 0;
}

int GetCondition_2(void*, void*, const char* text, const char*, const char* prefix) {
  return text && prefix && StrStartsWithNoCase(text, prefix) ? 1 : 0;
}

int SetExecution_0(void*, void*, const char* file, const char* key, const char* mode) {
  return UpdateCheck(file, key, mode);
}

int SetExecution_1(void*, void*, const char* file, const char* key, const char*) {
  // The mode is fixed here because UpdateCheck refuses a null one, and this execution ignores its
  // third argument.
  return UpdateCheck(file, key, "hide");
}

// Programs need no rule of their own in the nftables chain: the firewall
// layer counts them as authorised.
int SetExecution_3(void*, void*, const char* image, const char* name, const char*) {
  return FirewallAddApplication(image, name) == 1 ? 1 : 0;
}

// A print-spooler port monitor has no Linux counterpart that a setup step
// registers (CUPS backends come with their packages).
int SetExecution_4(void*, void*, const char*, const char*, const char*) { return 0; }
int SetExecution_5(void*, void*, const char*, const char*, const char*) { return 0; }

int SetExecution_6(void*, void*, const char* text, const char* caption, const char* icon) {
  if (!text || !caption) return 0;
  static const struct {
    const char* name;
    int kind;
  } kIcons[] = {{"MB_ICONINFORMATION", PELLIN_ICON_INFORMATION},
                {"MB_ICONQUESTION", PELLIN_ICON_QUESTION},
                {"MB_ICONWARNING", PELLIN_ICON_WARNING},
                {"MB_ICONERROR", PELLIN_ICON_ERROR}};
  // The warning icon (0x30) has the bits of error and question together, so at most one icon may
  // be added. The names differ, so at most one matches; a null or unknown name leaves a box
  // without icon.
  int kind = PELLIN_BOX_OK;
  for (const auto& i : kIcons)
    if (icon && strcasecmp(icon, i.name) == 0) kind |= i.kind;
  return Box(text, caption, kind);
}

int SetExecution_7(void*, void*, const char* name, const char* ms, const char*) {
  if (!name) return 0;
  // A null or non-numeric time becomes 0, which EndProcess raises to its minimum waits.
  return SetupKillProcess(name, ms ? static_cast<unsigned>(strtoul(ms, nullptr, 10)) : 0);
}

int SetupKillProcess(const char* name, unsigned ms) {
  if (!name || !*name) return 0;
  const char* slash = strrchr(name, '/');
  // Only the file name is compared, so a caller may pass a full path, but its directory does not
  // narrow the search.
  const char* wanted = slash ? slash + 1 : name;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  int ended = 0;
  const pid_t self = getpid();
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Skips entries that are not process numbers, such as "self" or "meminfo", and the calling
    // process, which would otherwise end itself when its own name is given.
    if (*end || pid <= 0 || pid == self) continue;
    char link[64], exe[4096];
    snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    // readlink writes no terminator, so one byte is kept back for it. It fails for kernel threads,
    // for processes already gone and for those the caller may not inspect; these are passed over.
    ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    // a program whose file was replaced while it runs (an update) reads as
    // "<path> (deleted)"; it is still that program
    static const char kDeleted[] = " (deleted)";
    const size_t suffix = sizeof kDeleted - 1;
    // The length test keeps the pointer inside the buffer. "/opt/zuva (deleted)" becomes
    // "/opt/zuva" and then matches "zuva".
    if (static_cast<size_t>(n) > suffix && strcmp(exe + n - suffix, kDeleted) == 0) exe[n - suffix] = '\0';
    const char* base = strrchr(exe, '/');
    if (strcasecmp(base ? base + 1 : exe, wanted) != 0) continue;
    int pidfd = PidfdOpen(static_cast<pid_t>(pid));
    if (pidfd < 0) continue;
    // The search goes on after a success so that every instance is reached. The waits run one
    // after the other, so several stubborn processes add up their time-outs.
    if (EndProcess(pidfd, ms)) ended = 1;
    close(pidfd);
  }
  closedir(proc);
  return ended;
}

// Null brings back the output on standard error. The function must stay callable for as long as it
// is registered.
void SetupSetMessageHandler(PellinMessageHandler handler) { g_handler = handler; }

}  // extern "C"
