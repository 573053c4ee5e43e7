// control.cpp - the server program's start-up and control loop (see
// control.h).
#include "server/control.h"

#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/binlog.h"
#include "common/crash.h"
#include "common/csection.h"
#include "common/eventlog.h"
#include "common/files.h"
#include "common/log.h"
#include "common/procinfo.h"
#include "common/process.h"
#include "common/profile.h"
#include "common/thread.h"
#include "common/time.h"
#include "net/httpd.h"
#include "net/pop3.h"
#include "net/smtpc.h"
#include "net/sntp.h"
#include "net/ssdp/ssdp.h"
#include "platform/firewall/firewall.h"
#include "directory/adsi.h"
#include "server/dialoglist.h"
#include "server/dialogmgr.h"
#include "db/odbc.h"
#include "server/rules.h"

namespace {

constexpr int kProductVersion[3] = {3, 0, 27};
constexpr int kEngineVersion[3] = {4, 0, 25};

// SIGINT asks for a stop (3), SIGTERM for a kill (4); the control loop
// takes it like a command written into the entry. The signal may run on
// any thread, so the word is atomic (lock-free, safe in a handler).
std::atomic<int> g_signalCommand{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What the control loop takes as now (ServerSetClock); null: TimeNow.
std::atomic<int32_t (*)(void)> g_clock{nullptr};

int32_t Now() {
  auto fn = g_clock.load();
  return fn ? fn() : TimeNow();
}

void OnSignal(int sig) { g_signalCommand = sig == SIGINT ? PROCINFO_CMD_STOP_SERVER : PROCINFO_CMD_KILL_SERVER; }

ProcInfoEntry* Self() { return ProcInfoGetCurrent(); }

std::string LimitText(rlim_t n) { return n == RLIM_INFINITY ? "unlimited" : std::to_string(n); }

// Listeners, calls, the spool, the database and the log all take
// descriptors, and the soft limit a process starts with is often far below
// what the system grants the service; running out fails accepts and opens
// everywhere at once. So the server takes all it may have.
void RaiseDescriptorLimit() {
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    LogWrite("warning: can't read the open file limit: %s", strerror(errno));
    return;
  }
  const rlim_t soft = rl.rlim_cur;
  if (soft != rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) == 0) {
      LogWrite("open file limit: soft %s raised to the hard limit %s", LimitText(soft).c_str(),
               LimitText(rl.rlim_max).c_str());
      return;
    }
    LogWrite("warning: can't raise the open file limit: %s", strerror(errno));
  }
  LogWrite("open file limit: soft %s, hard %s", LimitText(soft).c_str(), LimitText(rl.rlim_max).c_str());
}

std::atomic_ref<uint32_t> Command() { return std::atomic_ref<uint32_t>(Self()->command); }

// The low byte of the command word or a signal asks to end the server.
bool EndRequested() {
  uint32_t code = Command().load() & PROCINFO_CMD_MASK;
  return code == PROCINFO_CMD_STOP_SERVER || code == PROCINFO_CMD_KILL_SERVER || g_signalCommand != 0;
}

void StopServices() {
  HttpInterfaceStop();
  AdStop();
  SsdpStop();
  SmtpInterfaceStop();
  Pop3InterfaceStop();
}

[[noreturn]] void EndProcess() {
  LogFlushAll();
  BinLogFlush();
  _exit(0);
}

[[noreturn]] void StopServer() {
  ProcInfoSetStatus(Self(), PROCINFO_TAKEN);
  DialogModuleStop();
  StopServices();
  ProcInfoSetStatus(Self(), PROCINFO_DONE);
  std::atomic_ref<uint32_t>(Self()->processId).store(0);
  ProcInfoClose();
  OdbcCloseAll();
  LogWrite("-- ZUVA server stopped");
  BinLogWriteState(BINLOG_STOPPED);
  LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_SERVER, EVENT_SERVER_STOPPED, nullptr);
  EndProcess();
}

void SetOption(bool on) {
  std::atomic_ref<uint32_t> o(Self()->options);
  if (on)
    o.fetch_or(1u);
  else
    o.fetch_and(~1u);
}

[[noreturn]] void KillServer() {
  ProcInfoSetStatus(Self(), PROCINFO_TAKEN);
  bool running = DialogModuleRunning() != 0;
  if (running) {
    SetOption(true);
    DialogModuleStop();
  } else {
    SetOption(false);
  }
  StopServices();
  // The watchdog starts the server again with "+r" when this bit is set.
  SetOption(running);
  ProcInfoSetStatus(Self(), PROCINFO_DONE);
  OdbcCloseAll();
  LogWrite("-- ZUVA server killed");
  BinLogWriteState(BINLOG_KILLED);
  LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_SERVER, EVENT_SERVER_STOPPED, nullptr);
  EndProcess();
}

[[noreturn]] void RestartServer() {
  bool running = DialogModuleRunning() != 0;
  if (running) DialogModuleStop();
  SetOption(running);
  StopServices();
  OdbcCloseAll();
  LogWrite("-- ZUVA server stopped for restart%s", running ? " (active dialogs)" : "");
  BinLogWriteState(BINLOG_RESTARTING);
  LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_SERVER, EVENT_SERVER_RESTARTING, nullptr);
  ProcInfoSetStatus(Self(), PROCINFO_RESTARTING);
  EndProcess();
}

// Runs one command of the table; 1 done, 0 failed.
int RunCommand(uint32_t code) {
  switch (code) {
    case PROCINFO_CMD_START_SMTP: return SmtpInterfaceStart();
    case PROCINFO_CMD_STOP_SMTP: return SmtpInterfaceStop();
    case PROCINFO_CMD_START_HTTP: return HttpInterfaceStart();
    case PROCINFO_CMD_STOP_HTTP: return HttpInterfaceStop();
    case PROCINFO_CMD_START_DIRECTORY: return AdStart();
    case PROCINFO_CMD_STOP_DIRECTORY: return AdStop();
    case PROCINFO_CMD_START_DIALOGS: return DialogModuleStart();
    case PROCINFO_CMD_STOP_DIALOGS: DialogModuleStop(); return 1;
    case PROCINFO_CMD_RESUME_DIALOGS: DialogSetAccepting(1); return 1;
    case PROCINFO_CMD_PAUSE_DIALOGS: DialogSetAccepting(0); return 1;
    default: return 0;
  }
}

[[noreturn]] void ControlLoop() {
  int32_t uptimeBase = Now();
  int32_t lastSecond = 0;
  for (;;) {
    usleep(900 * 1000);
    int32_t now = Now();
    if (now < uptimeBase) uptimeBase = now;
    if (now == lastSecond && !g_signalCommand) continue;
    std::atomic_ref<uint32_t>(Self()->heartbeat).store(static_cast<uint32_t>(now));
    if (ProcInfoWatchdogAlive() && TimeHour(now) == 3 && now - uptimeBase > 82800) {
      // Fax sends of the queue count as well: only a server without any
      // dialog thread restarts.
      DialogUpdateCounters();
      if (ProcInfoGetCounter(0) == 0 && DialogThreadCount() == 0) SysRestartFlag().store(1);
    }
    ProcInfoSetCounter(4, SysCpuUsage());
    size_t workingSet = SysWorkingSet();
    ProcInfoSetCounter(5, workingSet > INT32_MAX ? INT32_MAX : static_cast<int>(workingSet));
    uint32_t code = ProcInfoTakeCommand(Self());
    if (code == 0 && g_signalCommand) code = static_cast<uint32_t>(g_signalCommand.load());
    if (code == PROCINFO_CMD_STOP_SERVER) StopServer();
    if (code == PROCINFO_CMD_KILL_SERVER) KillServer();
    if (code != 0) {
      ProcInfoSetStatus(Self(), PROCINFO_TAKEN);
      ProcInfoSetStatus(Self(), RunCommand(code) ? PROCINFO_DONE : PROCINFO_FAILED);
    }
    if (SysRestartFlag().load()) RestartServer();
    lastSecond = now;
  }
}

unsigned ServerThread(void* arg) {
  const int sw = *static_cast<int*>(arg);
  LogWrite("starting server ...");
  char version[128];
  ServerVersionText(version, sizeof version);
  LogWrite("%s", version);
  char cpu[128] = "", os[128] = "", user[64] = "";
  SysCpuInfo(nullptr, cpu, sizeof cpu);
  SysOsInfo(nullptr, os, sizeof os);
  SysUserInfo(nullptr, user, sizeof user);
  char text[512];
  snprintf(text, sizeof text, "%s\r\n%s\r\n%s\r\n%s", version, cpu, os, user);
  LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_SERVER, EVENT_SERVER_STARTED, text);
  SmtpInterfaceStart();
  char self[ZUVA_MAX_PATH] = "";
  SysSelfPath(self, sizeof self);
  int fw = FirewallEnsureRules(self, "ZUVABOX Server");
  if (fw > 0) LogWrite("added firewall exception for %s", self);
  if (fw < 0) LogWrite("warning: failed to add firewall exception");
  AdStart();
  SsdpStart(SSDP_ROLE_SERVER, nullptr);
  HttpInterfaceStart();
  Pop3InterfaceStart();
  SntpStart();
  if (!ProcInfoWatchdogAlive()) LogWrite("warning: ZUVAWatch is not running");
  LogWrite("-- ZUVA server started");
  BinLogWriteState(BINLOG_STARTED);
  if (sw == 1) {
    LogWrite("starting dialogs ...");
    if (RuleCount() == 0) {
      LogWrite("error: no dialog rules defined");
    } else {
      for (int attempt = 1; attempt <= 3; attempt++) {
        if (DialogModuleStart()) break;
        if (attempt == 3 || EndRequested()) break;
        LogWrite("warning: can't start dialogs, retry after 1 minute");
        for (int k = 0; k < 600 && !EndRequested(); k++) usleep(100 * 1000);
        if (EndRequested()) break;
      }
      if (!DialogModuleRunning()) LogWrite("error: starting dialogs failed");
    }
  }
  ControlLoop();
}

// The crash report's list of running dialogs: fixed buffers and write()
// only, as inside the crash handler.
void CrashListDialogs(int fd) {
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    const DialogContext* c = DialogSlot(i);
    if (!c || DialogLoad(c->state) == DIALOG_FREE) continue;
    char line[512];
    int n = snprintf(line, sizeof line, "dialog %d: %.127s, state %d, thread %u, caller %.127s, called %.127s\n", i,
                     c->ruleName, DialogLoad(c->state), c->threadId, c->caller, c->called);
    if (n > 0 && write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1) < 0) return;
  }
}

// A crashed dialog thread: its dialog is released and only that thread ends.
int CrashReleaseDialog(unsigned threadId, SysThreadHandle* thread) {
  for (int i = 0; i < static_cast<int>(DIALOG_SLOTS); i++) {
    DialogContext* c = DialogSlot(i);
    if (!c || DialogLoad(c->state) == DIALOG_FREE || c->threadId != threadId) continue;
    // The thread holds its own reference to its handle until it ends.
    if (thread) *thread = static_cast<SysThreadHandle>(std::atomic_ref<void*>(c->threadHandle).load());
    return DialogReleaseCrashedThread(threadId);
  }
  return 0;
}

// A live entry of another server process on this root.
ProcInfoEntry* RunningServer(const ProcInfoEntry* own) {
  ProcInfoTable* t = ProcInfoBase();
  if (!t) return nullptr;
  for (auto& e : t->entries) {
    if (&e == own || std::atomic_ref<uint32_t>(e.processId).load() == 0) continue;
    if (strcasecmp(FileNamePart(e.modulePath), "zuva") != 0) continue;
    if (ProcInfoEntryAlive(&e)) return &e;
  }
  return nullptr;
}

}  // namespace

void ServerSetClock(int32_t (*now)(void)) { g_clock = now; }

void ServerVersionText(char* buffer, size_t size) {
  char product[32], engine[32];
  snprintf(product, sizeof product, "%d.%d.%d", kProductVersion[0], kProductVersion[1], kProductVersion[2]);
  snprintf(engine, sizeof engine, "%d.%d.%d", kEngineVersion[0], kEngineVersion[1], kEngineVersion[2]);
  snprintf(buffer, size, "Version: %s (Engine %s)", product, engine);
}

int ServerMain(int argc, char** argv) {
  // Before the first thread: it sets environment variables.
  OdbcPrepareEnvironment();
  CrashCleanupDumps(14, 16);
  CrashInstallHandler(CRASH_FORM_SERVER);
  CrashSetDialogHooks(CrashListDialogs, CrashReleaseDialog);
  int sw = 0;
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (a[0] != '-' && a[0] != '+') continue;
    if (a[1] == 'r')
      sw = a[0] == '+' ? 1 : -1;
    else
      LogWrite("unknown command switch '%s'", a);
  }
  if (!ProcInfoOpen()) {
    SysLogError("initialization error:", static_cast<unsigned>(errno));
    return 0;
  }
  ProcInfoEntry* own = ProcInfoGetEntry(nullptr);
  if (!own) {
    ProcInfoClose();
    LogWrite("error: can't initialize process info slot");
    return 0;
  }
  ProcInfoSetCurrent(own);
  if (ProcInfoCountInstances() < 2) {
    SysRestartFlag().store(0);
    RaiseDescriptorLimit();
    const char* folder = SysProgramFolder();
    if (chdir(folder) != 0) LogWrite("warning: can't change to %s", folder);
    ProfileSetString(nullptr, "basedir", folder);
    std::string batch = std::string(folder) + "setup.cmd";
    if (FileExists(batch.c_str())) SysRunStartupBatch(batch.c_str(), 0);
    std::atomic_ref<uint32_t>(own->command).store(0);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    DialogManagerInit();
    static int s_switch;
    s_switch = sw;
    SysThreadHandle t = SysCreateThread(ServerThread, &s_switch, nullptr);
    if (t) {
      // The server thread ends the process; this one only sleeps.
      for (;;) pause();
    }
    DialogModuleStop();
    StopServices();
    LogWrite("-- ZUVA server stopped");
    LogReportEvent(EVENTLOG_INFORMATION_TYPE, EVENT_CATEGORY_SERVER, EVENT_SERVER_STOPPED, nullptr);
    std::atomic_ref<uint32_t>(own->processId).store(0);
    return 0;
  }
  std::atomic_ref<uint32_t>(own->processId).store(0);
  ProcInfoEntry* server = RunningServer(own);
  if (!server || sw == 0) {
    LogWrite("error: server instance already running");
  } else {
    // A stop or start asked for just before is answered first: its dialog
    // bit is then in place, and this command is not written over it (the
    // server would mark this one answered with the other's bits, unrun).
    constexpr unsigned kCommandWaitMs = 120000;
    ProcInfoWaitCommandIdle(server, kCommandWaitMs);
    bool active = (std::atomic_ref<uint32_t>(server->options).load() & 1u) != 0;
    if (sw == -1) {
      if (active) {
        LogWrite("dialog stop requested");
        if (!ProcInfoPostCommand(server, PROCINFO_CMD_STOP_DIALOGS, kCommandWaitMs))
          LogWrite("error: server busy with another command");
      } else {
        LogWrite("dialog stop requested, but not running");
      }
    } else if (active) {
      LogWrite("dialog restart requested, but already running");
    } else {
      LogWrite("dialog restart requested");
      if (!ProcInfoPostCommand(server, PROCINFO_CMD_START_DIALOGS, kCommandWaitMs))
        LogWrite("error: server busy with another command");
    }
  }
  ProcInfoClose();
  return 0;
}
