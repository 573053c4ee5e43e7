// files.h - the suite's folders, whole-file helpers, virtual folders,
// shared-object security, file versions and the registry functions.
//
// Folders returned here end with '/'. With ZUVA_ROOT=R every folder lives
// below R (R/lib/ZUVABOX/, R/data/ZUVABOX/, R/config/ZUVABOX/, R/tmp/,
// R/run/); without it the Linux folders of an installation are used:
// /var/lib/ZUVABOX/, $XDG_DATA_HOME/ZUVABOX/, $XDG_CONFIG_HOME/ZUVABOX/.
// Under the service unit the runtime folder is the one the service manager
// made ($RUNTIME_DIRECTORY) and the temporary folder "tmp/" below it;
// elsewhere the runtime folder is /run/zuvabox/ (root),
// $XDG_RUNTIME_DIR/zuvabox/ or $TMPDIR/zuvabox-<uid>/, and the temporary
// folder one that mkdtemp makes under $TMPDIR for each process.
//
// A module handle is any address inside the module (a function or object of
// it); none means the program's executable. Functions return 1 or 0 and
// leave errno where the system gave one; only the virtual-folder,
// access-check and FileOpenNoLink functions log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/sysdefs.h"

using SysModule = const void*;

// Folders and names.
int SysModuleFolder(SysModule module, char* out, size_t size);
int SysModuleName(SysModule module, char* out, size_t size);
// The program's own folder (the running executable), taken once.
const char* SysProgramFolder();
// Suite folder in the per-user data folder (mode 2) or the common one
// (other modes; 0 means the current log mode), created when missing.
int SysAppDataFolder(char* out, size_t size, int mode);
int SysCommonAppDataFolder(char* out, size_t size);
// The private temporary folder (mode 0700), created when missing; without
// ZUVA_ROOT or a unit its name is new for each process (never one another
// user could have taken first).
int SysTempFolder(char* out, size_t size);
// A new file in that folder that no name reaches (unlinked at once, or
// never named), open for reading and writing; -1 when none can be made.
// `prefix` names it for the moment it may have a name.
int SysUnlinkedTempFile(const char* prefix);
// The runtime folder for the suite's lock files, created when missing.
int SysRuntimeFolder(char* out, size_t size);
// The per-user registry store folder, created when missing.
int SysUserConfigFolder(char* out, size_t size);

const char* FileNamePart(const char* path);
// The part behind the last '.' of the file-name part; null when it has none.
const char* FileExtension(const char* path);
const char* FileStripProgramFolder(const char* path);

// Files.
int FileExists(const char* path);
uint64_t FileSize(const char* path);
// The whole file in a new malloc'd block with a terminating zero byte; free().
char* FileRead(const char* path, size_t* sizeOut);
int FileWrite(const char* path, const void* data, size_t size);
// A new file in the private temporary folder, created exclusively with mode
// 0600, open for binary writing; its full name goes to nameOut.
FILE* FileCreateTemp(char* nameOut, size_t size, const char* extension);
int FileRenameExtension(const char* path, const char* extension);
// Opens a regular file (flags as open(); close-on-exec added) without
// following a symbolic link in its place and without blocking on a FIFO:
// for the files of folders that others may write, such as the service
// account's data folder, where a root process must not reach another file
// through a planted name. A link (errno ELOOP), any file that is not regular
// (EPERM) and, when opened for writing, a file with a second name (EMLINK)
// are refused; -1 then, or on any other failure with open's errno.
// FileOpenRegular logs nothing (the log opens its own files with it);
// FileOpenNoLink logs a refusal ("error: refusing '<path>': ...").
int FileOpenRegular(const char* path, int flags, mode_t mode);
int FileOpenNoLink(const char* path, int flags, mode_t mode);
// Writes every byte to fd (EINTR retried) through the file layer's calls;
// 1, or 0 with errno.
int FileWriteAll(int fd, const void* data, size_t size);

// Durable commits. Every file that replaces another whole (or appears whole
// under its final name) is committed: its bytes go to a new temporary file
// in the target's folder, which is synced, renamed over the target, and the
// folder is synced. After a crash or a power cut the target then holds the
// old content or the new one, never an empty or partial file. On a failure
// before the rename the temporary file is removed and the target stays as
// it was; a failure to sync the folder afterwards returns 0 although the
// new content is already in place.
enum : int {
  // An existing target's permission bits and group carry over.
  FILE_COMMIT_KEEP_MODE = 1,
  // The mode is set as given, whatever the umask (else open() applies it).
  FILE_COMMIT_EXACT_MODE = 2,
};
// Commits size bytes as path in one go; 1, or 0 with errno.
int FileCommit(const char* path, const void* data, size_t size, mode_t mode, int flags);

// The form for writers that stream: Open creates the temporary file
// ("<path>.<pid>.<n>.part", or tempPath in the same folder when given;
// exclusively, close-on-exec), the writer writes through Write, Stream or
// the descriptor, Commit makes it the target. Whatever is not committed is
// removed by Abort or the destructor.
class FileCommitter {
 public:
  FileCommitter() = default;
  FileCommitter(const FileCommitter&) = delete;
  FileCommitter& operator=(const FileCommitter&) = delete;
  ~FileCommitter() { Abort(); }

  // 1, or 0 with errno (EEXIST when tempPath exists).
  int Open(const char* path, mode_t mode, int flags, const char* tempPath = nullptr);
  int Fd() const { return fd_; }
  // True when Open found a target to replace.
  bool Replacing() const { return replacing_; }
  // 1, or 0 (and Commit then fails).
  int Write(const void* data, size_t size);
  // A buffered stream over Write, made on first use; owned here (do not
  // fclose it). Its errors make Commit fail.
  FILE* Stream();
  // 1 when the target holds the new content durably, else 0 with errno.
  int Commit();
  void Abort();
  const char* TempPath() const { return temp_.c_str(); }

 private:
  std::string path_, temp_;
  int fd_ = -1;
  FILE* stream_ = nullptr;
  bool failed_ = false;
  bool replacing_ = false;
};

// Test seam of the committer: every system call it makes (and FileWriteAll)
// goes through this table. Only tests set it (FileCommitSetOps); null puts
// back the system's calls.
struct FileCommitOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};
const FileCommitOps* FileCommitSystemOps();
void FileCommitSetOps(const FileCommitOps* ops);
// Last-write time as a local-time count of seconds since 1970.
int64_t FileModTime(const char* path);
// A 100-ns count since 1601 (the suite's stored file times) to seconds since 1970.
int64_t FileTimeToUnix(uint64_t fileTime);

// Access rights for FileCheckAccess: the generic rights of the suite's
// callers and the specific data rights.
enum : uint32_t {
  FILE_ACCESS_READ_DATA = 0x0001,
  FILE_ACCESS_WRITE_DATA = 0x0002,
  FILE_ACCESS_APPEND_DATA = 0x0004,
  FILE_ACCESS_EXECUTE = 0x0020,
  FILE_ACCESS_GENERIC_ALL = 0x10000000,
  FILE_ACCESS_GENERIC_EXECUTE = 0x20000000,
  FILE_ACCESS_GENERIC_WRITE = 0x40000000,
  FILE_ACCESS_GENERIC_READ = 0x80000000,
};
// 1 when the process (its effective ids) has the access to the file.
int FileCheckAccess(const char* path, uint32_t access);

// Virtual folders ("/voice.in/" ... "/cgi-bin/"). FileSpoolPath maps a
// path below one to its configured folder (null when the path names no
// virtual folder, or its folder is not configured, or out is too small);
// FileIsVirtualPath tells whether a path names one at all.
char* FileSpoolPath(char* out, size_t size, const char* path);
// FileIsSpoolPath: a virtual folder other than "/cgi-bin/".
int FileIsSpoolPath(const char* path);
int FileIsVirtualPath(const char* path);
int FileResolveVirtualFolders(char* text, size_t size);

// Shared-object security: the mode and group that every shared file, lock
// and log of the suite is created with (group "zuva" when it exists, else
// the running user's group; files 0660, folders 0770).
struct SysSecurity {
  mode_t fileMode;
  mode_t folderMode;
  gid_t group;
  bool haveGroup;  // false: keep the creating user's group
};
const SysSecurity* SysOpenSecurity(int inheritable);
// Gives an open file the suite's group and the mode (best effort).
void SysSecureFd(int fd, mode_t mode);
// Creates one folder with the suite's folder mode; an existing one counts.
int SysMakeFolder(const char* path);

// File versions: the version record every binary of the suite carries.
int SysFileVersion(const char* path, uint32_t* fileHigh, uint32_t* productHigh);
int SysFileVersionParts(const char* path, uint32_t* fileHigh, uint32_t* fileLow,
                        uint32_t* productHigh, uint32_t* productLow);

// Registry (base key "SOFTWARE\OSKAVEL\ZUVADM"). Roots for the primitives:
enum RegRoot : int {
  REG_ROOT_LOCAL_MACHINE = 0,
  REG_ROOT_CURRENT_USER = 1,
  REG_ROOT_CLASSES = 2,
};
// Value types.
enum : uint32_t {
  REG_TYPE_NONE = 0,
  REG_TYPE_SZ = 1,
  REG_TYPE_EXPAND_SZ = 2,
  REG_TYPE_BINARY = 3,
  REG_TYPE_DWORD = 4,
  REG_TYPE_MULTI_SZ = 7,
  REG_TYPE_QWORD = 11,
};
#define ZUVA_REG_BASE_KEY "SOFTWARE\\OSKAVEL\\ZUVADM"
// The server's display name (the base key's default value in the machine store).
#define ZUVA_DISPLAY_NAME "ZUVABOX"

// selector: 0 writes the machine store, anything else the user store.
uint32_t RegGetDword(const char* name);
int RegSetDword(int selector, const char* name, uint32_t value);
int RegGetBinary(const char* name, void* buffer, size_t size);
int RegGetData(const char* name, void* buffer, size_t size);
int RegSetBinary(int selector, const char* name, const void* data, size_t size);
int RegSetString(int selector, const char* name, const char* text);
int RegGetMultiString(const char* name, char* buffer, size_t size);
int RegSetMultiString(int selector, const char* name, const char* data, size_t size);
int RegGetPath(const char* name, char* out, size_t size);
int RegSetPath(int selector, const char* name, const char* path);
int RegGetSecret(const char* name, char* out, size_t size);
int RegSetSecret(int selector, const char* name, const char* text);
int RegEnumSubkey(const char* subkey, int index, char* nameOut, size_t size);
int RegCreateKey(int root, const char* key);
int RegSetDefaultValue(int root, const char* key, const char* text);
int RegDeleteTree(int root, const char* key);
int RegSetValue(int root, const char* keyPath, const char* name, const void* data, long size,
                uint32_t type);
int RegQueryValue(int root, const char* keyPath, const char* name, void* buffer, size_t size,
                  uint32_t* typeOut);
int RegDeleteValue(int root, const char* keyPath, const char* name);

// File types and installation values (setup and GUI).
int RegRegisterFileTypes();
int RegWriteDefaults();
int RegWriteClientDefault();
