// service.h - the watchdog as a systemd service.
//
// The unit "<name>.service" is written by WatchInstallService into the unit
// folder (/etc/systemd/system) through the file committer, so a crash never
// leaves half a unit. The service runs as the system user `zuva` (group
// `zuva`), which install makes first from the account file beside the
// programs (sysusers.d/zuva.conf, through systemd-sysusers); when that
// account cannot be had, nothing is installed - the service never runs as
// root. Install also refuses a program that a user other than root could
// change (see ServiceProgramTrusted). systemd is then told through `systemctl`, which runs
// by absolute path with an argument array (never through a shell). The
// results follow the service functions the watchdog and its control window
// expect: install, start and stop give 1 or 0 (start also 1 when systemd
// took the name but the start failed); WatchQueryService gives 1 running,
// 0 installed and not running, -1 not installed, -2 when systemctl itself
// fails. Failures are logged with systemctl's exit status and the first
// line it wrote as code and text (errno and its text when it did not run).
//
// ServiceNotify sends one sd_notify message ("READY=1", "STOPPING=1", ...)
// to the manager that started us; without NOTIFY_SOCKET it does nothing.
// One thread at a time uses the settings below (tests set them first).
#pragma once

#include <string>
#include <vector>

struct ServiceUnit {
  const char* description = nullptr;
  const char* execStart = nullptr;  // absolute path of the program
  const char* root = nullptr;       // ZUVA_ROOT for the service; null or "": none
  const char* user = nullptr;       // account to run as (required)
};

// The text of the unit file; "" when a value cannot stand in a unit (a line
// end or another control byte, a relative program path) or no account is
// named.
std::string ServiceUnitText(const ServiceUnit& unit);

// 1 when no user but root can change the program at path: the file (after
// symbolic links) and every folder above it are owned by root and writable
// by neither group nor others, where a sticky folder (such as /tmp) counts
// as closed. 0 otherwise, with the path and the reason in why.
int ServiceProgramTrusted(const char* path, std::string* why);

// Test seams: the systemctl and systemd-sysusers programs and the unit
// folder (null puts back /usr/bin/systemctl, /usr/bin/systemd-sysusers and
// /etc/systemd/system).
void ServiceSetSystemctl(const char* path);
void ServiceSetSysusers(const char* path);
// The passwd and group files in which install looks for the account (null:
// the system's account database).
void ServiceSetAccountFiles(const char* passwd, const char* group);
void ServiceSetUnitFolder(const char* path);

struct ServiceRun {
  bool ran = false;       // the program started and ended by itself
  int status = -1;        // its exit status (128 + signal when killed)
  int error = 0;          // errno when it did not run
  std::string out;        // standard output
  std::string firstLine;  // first non-empty line of standard error (else of output)
};
// Runs systemctl with the arguments and waits for its end.
ServiceRun ServiceSystemctl(const std::vector<std::string>& args);

// Why the last call of the four functions below failed, for the console:
// the first line systemctl or systemd-sysusers wrote, or the system's text
// for the error; "" after a call that went through.
std::string ServiceLastError();

int WatchInstallService(const char* name, const char* displayName);
int WatchStartService(const char* name);
int WatchStopService(const char* name);
int WatchQueryService(const char* name);

// 1 when the message went to the manager, 0 when none listens, -1 on error.
int ServiceNotify(const char* state);
