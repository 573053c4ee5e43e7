// service.h - the watchdog as a systemd service.
//
// The unit "<name>.service" is written by WatchInstallService into the unit
// folder (/etc/systemd/system) through the file committer, so a crash never
// leaves half a unit. Its text is the unit template beside the programs
// (systemd/zuvaWatchService.service.in) with the installation's values
// filled in: the program, the data root, the account and the folders the
// service may write under ProtectSystem=strict. The service runs as the system user `zuva` (group
// `zuva`), which install makes first from the account file beside the
// programs (sysusers.d/zuva.conf, through systemd-sysusers); when that
// account cannot be had, nothing is installed - the service never runs as
// root. Install also refuses an installation that a user other than root
// could change (see ServiceInstallationTrusted), and makes the key file for
// stored secrets when it is missing (owner root, group zuva, mode 0640). systemd is then told through `systemctl`, which runs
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
  const char* unitTemplate = nullptr;  // the template's text (required)
  const char* description = nullptr;
  const char* execStart = nullptr;  // absolute path of the program
  const char* root = nullptr;       // ZUVA_ROOT for the service; null or "": none
  const char* user = nullptr;       // account to run as (required)
  std::vector<std::string> writable;  // absolute folders; missing ones are passed over
};

// The text of the unit file; "" when a value cannot stand in a unit (a line
// end or another control byte, a relative path), no account is named or
// there is no template.
std::string ServiceUnitText(const ServiceUnit& unit);
// The template's place below the program folder.
extern const char kServiceUnitTemplate[];

// The folders the server writes besides its state folder: the data root
// (when named), and the spool, record, prompt cache, mail and POP3 folders
// of the profile at profilePath (read only, never written back). Relative
// values count from the profile's [main] basedir, else from programFolder.
std::vector<std::string> ServiceWritableFolders(const char* profilePath, const char* root,
                                                const char* programFolder);
// The profile the server of this installation reads: zuva.zbp in the
// program folder or one or two folders above it, else in the common data
// folder ("" when none exists).
std::string ServiceProfilePath(const char* programFolder);

// 1 when no user but root can change the program at path: the file (after
// symbolic links) and every folder above it are owned by root and writable
// by neither group nor others, where a sticky folder (such as /tmp) counts
// as closed. 0 otherwise, with the path and the reason in why.
int ServiceProgramTrusted(const char* path, std::string* why);
// 1 when no user but root can change what the service runs, loads or
// applies from the program folder: the server program `zuva`, every
// plug-in (.zba, .zbd) and shared library (.so) below the folder (as the
// plug-in scan finds them, hidden folders passed over), every folder the
// scan enters, the account file and the unit template, each judged as
// ServiceProgramTrusted judges a program. 0 with the first refusal in why.
int ServiceInstallationTrusted(const char* programFolder, std::string* why);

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
