// files.cpp - folders, whole files, virtual folders, security, versions and
// the registry functions over the `.reg` stores of platform/registry.
//
// Folder rules: ZUVA_ROOT relocates everything below one root (tests and
// `make run`); without it the installation's Linux folders are used. Every
// folder is created on demand with the suite's folder mode and group; the
// private temporary folder is refused when it is not ours or not 0700, so
// nobody else can plant files or links where we create temporary files.
#include "common/files.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/log.h"
#include "common/profile.h"
#include "common/scramble.h"
#include "common/strings.h"
#include "platform/registry/registry.h"

namespace {

// An unset variable and one set to nothing give the same empty string, so the folder functions
// test for empty() alone to choose their fallback.
std::string EnvOr(const char* name) {
  const char* v = getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string Root() { return EnvOr("ZUVA_ROOT"); }

std::string HomeFolder() {
  std::string home = EnvOr("HOME");
  return home.empty() ? std::string("/root") : home;
}

// Copies the whole string or nothing: the text and its terminator must both fit, so "/run/" (5
// characters) needs a size of at least 6. On refusal out is left as it was and errno is
// ENAMETOOLONG, also for a null out. The folder functions rely on this, since a cut path would
// name another folder.
int CopyOut(const std::string& s, char* out, size_t size) {
  if (!out || size == 0 || s.size() >= size) {
    errno = ENAMETOOLONG;
    return 0;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return 1;
}

// Creates every missing folder of path (which ends with '/').
bool MakeFolders(const std::string& path) {
  // Starts at 1 to pass over the leading '/'. For "/a/b/" the slashes at 2 and 4 make "/a" and
  // then "/a/b", parents first; text behind the last slash is not made, so callers hand in a path
  // that ends with '/'.
  for (size_t pos = 1; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (!SysMakeFolder(part.c_str())) return false;
  }
  return true;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Empty when the link cannot be read. readlink writes no terminator, so one byte of the buffer is
// kept back for it.
std::string ExePath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  self[n] = 0;
  return self;
}

// module is taken as an address that dladdr maps to its loaded file. A name without '/' says
// nothing about the folder, so it falls through to the program's own path, as does a null module.
// realpath makes the result absolute and free of links.
std::string ModulePath(SysModule module) {
  if (module) {
    Dl_info info;
    if (dladdr(module, &info) && info.dli_fname && strchr(info.dli_fname, '/')) {
      char real[PATH_MAX];
      if (realpath(info.dli_fname, real)) return real;
    }
  }
  return ExePath();
}

}  // namespace

// ---------------------------------------------------------------- security

const SysSecurity* SysOpenSecurity(int /*inheritable*/) {
  // Filled once, at the first call, and shared by the whole process, so a group added later is not
  // noticed until a restart. When haveGroup is false the group field is just 0 and must not be
  // applied; callers test haveGroup first.
  static const SysSecurity sec = [] {
    SysSecurity s{0660, 0770, 0, false};
    struct group gr, *res = nullptr;
    char buf[4096];
    if (getgrnam_r("zuva", &gr, buf, sizeof buf, &res) == 0 && res) {
      s.group = res->gr_gid;
      s.haveGroup = true;
    }
    return s;
  }();
  return &sec;
}

void SysSecureFd(int fd, mode_t mode) {
  const SysSecurity* sec = SysOpenSecurity(0);
  // An owner of -1 leaves the owner unchanged; just the group moves.
  if (sec->haveGroup && fchown(fd, static_cast<uid_t>(-1), sec->group) != 0) {
    // not a member of the group: the file keeps the creator's group
  }
  // Set explicitly because the mode given to open() is reduced by the umask, and after fchown
  // because a change of group can clear mode bits.
  fchmod(fd, mode);
}

// Makes one level; MakeFolders calls it for each level of a path. Group and mode are set on a
// folder made here, while one that exists keeps what it has. Returns 1 in both cases.
int SysMakeFolder(const char* path) {
  const SysSecurity* sec = SysOpenSecurity(0);
  if (mkdir(path, sec->folderMode) == 0) {
    if (sec->haveGroup && chown(path, static_cast<uid_t>(-1), sec->group) != 0) {
      // keep the creator's group
    }
    // mkdir's mode is reduced by the umask; chmod gives the group its full rights.
    chmod(path, sec->folderMode);
    return 1;
  }
  // Another process may have made the folder a moment ago, which is as good as making it here.
  // stat follows links, so a link to a folder is accepted; something else under that name gives
  // ENOTDIR.
  if (errno == EEXIST) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
    errno = ENOTDIR;
  }
  return 0;
}

// ---------------------------------------------------------------- folders

int SysModuleFolder(SysModule module, char* out, size_t size) {
  std::string p = ModulePath(module);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) {
    errno = ENOENT;
    return 0;
  }
  // The slash is kept, so callers can append a file name directly.
  return CopyOut(p.substr(0, slash + 1), out, size);
}

int SysModuleName(SysModule module, char* out, size_t size) {
  std::string p = ModulePath(module);
  if (p.empty()) {
    errno = ENOENT;
    return 0;
  }
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole string is taken.
  return CopyOut(p.substr(p.rfind('/') + 1), out, size);
}

// Worked out once and then shared; the pointer stays owned by this function and must not be freed.
// When the program's path is unknown the folder is "", which FileStripProgramFolder checks for.
const char* SysProgramFolder() {
  // a plain array: it stays valid while static destructors run
  static char folder[ZUVA_MAX_PATH];
  static std::once_flag once;
  std::call_once(once, [] {
    std::string p = ExePath();
    StrLCpy(folder, p.substr(0, p.rfind('/') + 1).c_str(), sizeof folder);
  });
  return folder;
}

// Mode 2 selects the user's folder and other modes the machine's; 0 is first replaced by the log's
// mode. With ZUVA_ROOT=/t, mode 2 gives "/t/data/ZUVABOX/" and mode 1 "/t/lib/ZUVABOX/". The
// folder is made before its name is returned, so failure can mean either that it could not be made
// or that out is too small.
int SysAppDataFolder(char* out, size_t size, int mode) {
  if (mode == 0) mode = LogGetMode();
  std::string root = Root(), folder;
  if (mode == 2) {
    if (!root.empty()) {
      folder = root + "/data/ZUVABOX/";
    } else {
      std::string data = EnvOr("XDG_DATA_HOME");
      if (data.empty()) data = HomeFolder() + "/.local/share";
      folder = WithSlash(data) + "ZUVABOX/";
    }
  } else {
    folder = root.empty() ? std::string("/var/lib/ZUVABOX/") : root + "/lib/ZUVABOX/";
  }
  if (!MakeFolders(folder)) return 0;
  return CopyOut(folder, out, size);
}

int SysCommonAppDataFolder(char* out, size_t size) { return SysAppDataFolder(out, size, 1); }

namespace {

// A folder of ours alone: made with mode 0700 when missing; an existing one
// must be a folder (not a link) owned by us, and is closed to others.
bool PrivateFolder(const std::string& folder) {
  // Making comes before looking: EEXIST is no failure yet, and the checks below then judge a new
  // folder and a found one alike. Looking first would leave a gap in which somebody else could
  // make it.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  // lstat, not stat, so that a link is seen as a link and fails the folder test instead of being
  // followed to its target.
  if (lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  // The mask 077 picks the rights of group and others: 0755 leaves 055 and is closed with chmod,
  // 0700 leaves 0 and needs nothing.
  return (st.st_mode & 077) == 0 || chmod(folder.c_str(), 0700) == 0;
}

// The runtime folder that the service manager made for the unit (the first
// of RUNTIME_DIRECTORY's entries); "" outside a unit.
std::string UnitRuntimeFolder() {
  std::string run = EnvOr("RUNTIME_DIRECTORY");
  // With a single entry find gives npos and the whole text stays; "/run/a:/run/b" becomes "/run/a"
  // and is returned as "/run/a/". An entry that is not absolute counts as none.
  run = run.substr(0, run.find(':'));
  return run.empty() || run[0] != '/' ? std::string() : WithSlash(run);
}

// This process's folder below TMPDIR, made by mkdtemp at first use: any
// fixed name in a shared temporary folder can be taken by another user
// first, and then nothing of ours could ever be written. Made again when
// something cleaned it away; removed at the end when empty.
std::mutex g_tempMutex;
// Ends with '/' once set and is empty before the first use. Read and written under g_tempMutex.
std::string g_madeTemp;

void RemoveMadeTemp() {
  std::lock_guard<std::mutex> g(g_tempMutex);
  // rmdir refuses a folder that still holds files, so files still in use are not lost here.
  if (!g_madeTemp.empty()) rmdir(g_madeTemp.c_str());
}

std::string ProcessTempFolder() {
  std::lock_guard<std::mutex> g(g_tempMutex);
  struct stat st;
  // The remembered folder is tested again at each call: it must still exist, be a real folder,
  // belong to us and be closed to others. If one of these fails, a new one with a new name is made
  // below.
  if (!g_madeTemp.empty() && lstat(g_madeTemp.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return g_madeTemp;
  std::string tmp = EnvOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  std::string templ = WithSlash(tmp) + "zuvabox-XXXXXX";
  // mkdtemp replaces the XXXXXX inside templ itself and makes the folder with mode 0700, so templ
  // holds the real name afterwards.
  if (!mkdtemp(templ.data())) return std::string();
  static std::once_flag registered;
  // Registered once even when the folder is made again, because RemoveMadeTemp reads the current
  // name when it runs.
  std::call_once(registered, [] { atexit(RemoveMadeTemp); });
  g_madeTemp = WithSlash(templ);
  return g_madeTemp;
}

}  // namespace

// Takes the first that applies: ZUVA_ROOT's tmp, "tmp/" in the service's runtime folder, or this
// process's own folder below TMPDIR. The result ends with '/' and exists when 1 is returned.
int SysTempFolder(char* out, size_t size) {
  std::string root = Root(), folder;
  if (!root.empty()) {
    folder = root + "/tmp/";
    // Makes just the parents, since MakeFolders would give the last level the suite's shared
    // folder mode. For "/t/tmp/" the search starts before the final slash and finds the one at 2,
    // so "/t/" is made here and "tmp" below with 0700.
    if (!MakeFolders(folder.substr(0, folder.rfind('/', folder.size() - 2) + 1))) return 0;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return 0;
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return 0;
    }
  } else if (!(folder = UnitRuntimeFolder()).empty()) {
    folder += "tmp/";
    if (!PrivateFolder(folder)) return 0;
  } else {
    folder = ProcessTempFolder();
    if (folder.empty()) return 0;
  }
  return CopyOut(folder, out, size);
}

// Returns a descriptor for reading and writing whose file has no name, so its space is freed when
// the last descriptor closes, even after a crash. The caller closes it; -1 on failure.
int SysUnlinkedTempFile(const char* prefix) {
  char folder[ZUVA_MAX_PATH];
  if (!SysTempFolder(folder, sizeof folder)) return -1;
  // O_TMPFILE makes the file without a name from the start, but not every file system supports it.
  // The fallback makes a named file and removes the name at once.
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = std::string(folder) + "/" + prefix + "-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// Tries ZUVA_ROOT, the service's own folder, "/run/zuvabox/" for root, XDG_RUNTIME_DIR and last a
// folder with the user's number below TMPDIR. Programs that want to meet here need the same
// environment and user, or they end up in different folders.
int SysRuntimeFolder(char* out, size_t size) {
  std::string root = Root(), folder;
  if (!root.empty()) {
    folder = root + "/run/";
  } else if (!(folder = UnitRuntimeFolder()).empty()) {
    return CopyOut(folder, out, size);  // the service manager made it for us
  } else if (geteuid() == 0) {
    folder = "/run/zuvabox/";
  } else {
    std::string rt = EnvOr("XDG_RUNTIME_DIR");
    if (rt.empty()) {
      // The programs of one user share it, so its name is fixed: one that
      // somebody else made first is refused, never used.
      std::string tmp = EnvOr("TMPDIR");
      if (tmp.empty()) tmp = "/tmp";
      // For user 1000 without TMPDIR this is "/tmp/zuvabox-1000/".
      folder = WithSlash(tmp) + "zuvabox-" + std::to_string(getuid()) + "/";
      if (!PrivateFolder(folder)) return 0;
      return CopyOut(folder, out, size);
    }
    folder = WithSlash(rt) + "zuvabox/";
  }
  if (!MakeFolders(folder)) return 0;
  return CopyOut(folder, out, size);
}

// Holds the user's registry store, see OpenStore, so changing this path makes existing user
// settings disappear from view.
int SysUserConfigFolder(char* out, size_t size) {
  std::string root = Root(), folder;
  if (!root.empty()) {
    folder = root + "/config/ZUVABOX/";
  } else {
    std::string cfg = EnvOr("XDG_CONFIG_HOME");
    if (cfg.empty()) cfg = HomeFolder() + "/.config";
    folder = WithSlash(cfg) + "ZUVABOX/";
  }
  if (!MakeFolders(folder)) return 0;
  return CopyOut(folder, out, size);
}

// ---------------------------------------------------------------- names

const char* FileNamePart(const char* path) {
  // Both separators count, so paths with backslashes work as well: "a\\b/c.txt" gives "c.txt". A
  // path that ends with a separator gives "". The result points into path and lives as long as it
  // does.
  const char* part = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') part = p + 1;
  }
  return part;
}

// Points behind the last dot, inside path. No dot gives null, while "name." gives an empty string,
// and ".profile" counts as having the extension "profile". FileRenameExtension computes the dot's
// position from this pointer.
const char* FileExtension(const char* path) {
  // Only the file-name part counts: "a.b/file" has no extension.
  const char* dot = strrchr(FileNamePart(path), '.');
  return dot ? dot + 1 : nullptr;
}

const char* FileStripProgramFolder(const char* path) {
  // Linux file names are case-sensitive, so the folder is compared exactly.
  const char* folder = SysProgramFolder();
  // An empty folder would match every path, hence the test of n. The folder ends with '/', so
  // "/opt/app/" does not match "/opt/apple/x".
  size_t n = strlen(folder);
  if (n && strncmp(path, folder, n) == 0) return path + n;
  return path;
}

// ---------------------------------------------------------------- files

int FileExists(const char* path) {
  // stat follows links: a folder counts as existing, and a link whose target is gone does not.
  struct stat st;
  return stat(path, &st) == 0 ? 1 : 0;
}

// 0 stands for an empty file and for one that cannot be examined; callers that must tell them
// apart need FileExists or FileRead.
uint64_t FileSize(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Returns a heap block that the caller frees, or null. Just regular files are read, because the
// block is sized from fstat, and pipes or devices report no usable size there.
char* FileRead(const char* path, size_t* sizeOut) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(SIZE_MAX / 2)) {
    close(fd);
    if (errno == 0) errno = EFBIG;
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char* data = static_cast<char*>(malloc(size + 1));
  if (!data) {
    close(fd);
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, data + got, size - got);
    // A signal may interrupt the read before it delivers data; that is no error and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // The file shrank after fstat or a read failed. A partial content is not handed out. Data
  // appended after fstat is simply not read.
  if (got != size) {
    free(data);
    errno = EIO;
    return nullptr;
  }
  // The extra byte lets text files be used as C strings; it is not counted in *sizeOut.
  data[size] = 0;
  if (sizeOut) *sizeOut = size;
  return data;
}

// Writes in place: the old content is gone as soon as the file is open, and a failure leaves a
// partial file. FileCommit is the variant that keeps the old file until the new one is complete.
int FileWrite(const char* path, const void* data, size_t size) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return 0;
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the reason for the failed write is saved across it.
      int err = errno;
      close(fd);
      errno = err;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a delayed write error at close, so its result decides over success.
  return close(fd) == 0 ? 1 : 0;
}

// Opens a file and then examines the descriptor, not the name, so the file checked is the file
// used. errno tells the refusal: ELOOP for a link, EPERM for something that is not a regular file,
// EMLINK for a file with a second name opened for writing. O_NONBLOCK during the open keeps a FIFO
// without a partner from blocking here.
int FileOpenRegular(const char* path, int flags, mode_t mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  // Truncated only once it proved to be ours to write: a second name must
  // not lose its content to the refusal.
  int fd = open(path, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EPERM;
  else if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)
    err = EMLINK;  // written through a second name, another file would change as well
  // The truncation held back at the open is done now, after the checks have passed.
  if (!err && (flags & O_TRUNC) && ftruncate(fd, 0) != 0) err = errno;
  if (err) {
    close(fd);
    errno = err;
    return -1;
  }
  // O_NONBLOCK served the open; it is taken away again unless the caller asked for it.
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int FileOpenNoLink(const char* path, int flags, mode_t mode) {
  int fd = FileOpenRegular(path, flags, mode);
  if (fd < 0) {
    // LogWrite may change errno, and callers look at it after a refusal, so it is saved and put
    // back.
    const int err = errno;
    if (err == ELOOP) LogWrite("error: refusing '%s': a symbolic link", path);
    if (err == EPERM) LogWrite("error: refusing '%s': not a regular file", path);
    if (err == EMLINK) LogWrite("error: refusing '%s': a hard link to another file", path);
    errno = err;
  }
  return fd;
}

// Creates and opens a new file in the temporary folder. The caller closes the stream and removes
// the file. Thread id and a process-wide counter form the name: thread 0x1234 with the first count
// and "pdf" gives "zuva0000123400000001.pdf".
FILE* FileCreateTemp(char* nameOut, size_t size, const char* extension) {
  static std::atomic<uint32_t> counter{0};
  char folder[ZUVA_MAX_PATH];
  if (!SysTempFolder(folder, sizeof folder)) return nullptr;
  const char* ext = extension && *extension ? extension : "tmp";
  // Accepts ".pdf" and "pdf" alike, since the name pattern adds its own dot.
  if (*ext == '.') ++ext;
  unsigned tid = static_cast<unsigned>(gettid());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char name[ZUVA_MAX_PATH];
    int n = snprintf(name, sizeof name, "%szuva%08x%08x.%s", folder, tid,
                     counter.fetch_add(1) + 1, ext);
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    // O_EXCL makes the test for a free name and the creation one step. A taken name leads to the
    // next count, while other errors end the search, as another name would not help.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    FILE* f = fdopen(fd, "wb");
    if (!f) {
      close(fd);
      // Without a stream the caller gets no name either, so the empty file is removed here.
      unlink(name);
      return nullptr;
    }
    if (nameOut && size) StrLCpy(nameOut, name, size);
    return f;
  }
  errno = EEXIST;
  return nullptr;
}

int FileRenameExtension(const char* path, const char* extension) {
  std::string to = path;
  const char* ext = FileExtension(path);
  // ext points behind the dot, so ext - path - 1 is the dot's index: in "a/b.txt" ext is at 4 and
  // the text is cut to 3, "a/b". The new extension may come with or without its dot; null or ""
  // just removes the old one.
  if (ext) to.resize(static_cast<size_t>(ext - path - 1));
  if (extension && *extension) {
    if (*extension != '.') to += '.';
    to += extension;
  }
  return rename(path, to.c_str()) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- commits

namespace {

// The system's open takes a variable argument list; this wrapper gives it the fixed three
// parameters that the table's pointer type needs.
int SysOpen(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

// The file operations a commit goes through. They are called through the table so that
// FileCommitSetOps can put others in their place.
const FileCommitOps kSystemOps = {SysOpen, write, fsync, close, rename, unlink};
std::atomic<const FileCommitOps*> g_commitOps{&kSystemOps};
std::atomic<uint32_t> g_commitSerial{0};

// The acquire load pairs with the release store in FileCommitSetOps: a thread that sees a new
// table pointer also sees the table's contents as filled in before the store.
const FileCommitOps& Ops() { return *g_commitOps.load(std::memory_order_acquire); }

// Syncs the folder that holds path, so that a rename into it survives a
// power cut. A file system that cannot sync folders (EINVAL) has nothing
// better to offer and counts as done.
int SyncFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  // "a.ini" gives ".", "/a.ini" gives "/" and "/etc/a.ini" gives "/etc". The root needs its own
  // case because cutting before its slash would leave an empty name.
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const FileCommitOps& ops = Ops();
  int fd = ops.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  int ok = ops.fsync(fd) == 0 || errno == EINVAL;
  int err = errno;
  ops.close(fd);
  errno = err;
  return ok;
}

ssize_t CommitStreamWrite(void* cookie, const char* data, size_t size) {
  // Goes through Write so that a failure during a flush is remembered in failed_, where Commit
  // finds it after flushing.
  return static_cast<FileCommitter*>(cookie)->Write(data, size) ? static_cast<ssize_t>(size) : -1;
}

// Positions for ftell (the PDF writer's offsets).
int CommitStreamSeek(void* cookie, off64_t* pos, int whence) {
  // On entry *pos is the offset that whence refers to, on return the new absolute position, as
  // fopencookie requires of a seek function.
  off_t at = lseek(static_cast<FileCommitter*>(cookie)->Fd(), *pos, whence);
  if (at < 0) return -1;
  *pos = at;
  return 0;
}

// The descriptor stays with the committer.
int CommitStreamClose(void*) { return 0; }

}  // namespace

const FileCommitOps* FileCommitSystemOps() { return &kSystemOps; }

void FileCommitSetOps(const FileCommitOps* ops) {
  // Just the pointer is stored, so the caller's table must stay valid as long as it is set. Null
  // brings back the system's operations.
  g_commitOps.store(ops ? ops : &kSystemOps, std::memory_order_release);
}

// Writes everything or returns 0 with errno set; part of the data may be in the file by then.
// Short writes continue where they stopped and interrupted ones are repeated.
int FileWriteAll(int fd, const void* data, size_t size) {
  const FileCommitOps& ops = Ops();
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ops.write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno. Giving up with EIO avoids both an endless loop and a
      // stale error code.
      if (n == 0) errno = EIO;
      return 0;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return 1;
}

// Begins a replacement of path: data goes to a temporary file, and path itself stays untouched
// until Commit renames over it. Abort first drops whatever an earlier use of this object left
// open, and it leaves fd_ at -1, which the loop below depends on.
int FileCommitter::Open(const char* path, mode_t mode, int flags, const char* tempPath) {
  Abort();
  if (!path || !*path) {
    errno = EINVAL;
    return 0;
  }
  path_ = path;
  failed_ = false;
  struct stat old;
  // old is filled in just when this is true; the mode handling below must keep testing replacing_
  // before it reads old.
  replacing_ = stat(path, &old) == 0;
  const FileCommitOps& ops = Ops();
  // Read and write: the TIFF writers append through the descriptor.
  const int openFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (tempPath) {
    temp_ = tempPath;
    fd_ = ops.open(tempPath, openFlags, mode);
  } else {
    const unsigned pid = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      // The temporary file lies beside the target, because rename works just within one file
      // system. For "/x/a.ini" in process 1234 the first name is "/x/a.ini.1234.1.part". The count
      // keeps threads apart; a leftover from an earlier process with the same number gives EEXIST
      // and the next count is tried.
      temp_ = path_ + "." + std::to_string(pid) + "." +
              std::to_string(g_commitSerial.fetch_add(1) + 1) + ".part";
      fd_ = ops.open(temp_.c_str(), openFlags, mode);
      if (fd_ < 0 && errno != EEXIST) break;
    }
  }
  if (fd_ < 0) {
    // The file under this name, if there is one, was not made by us. Forgetting the name keeps a
    // later Abort from deleting it.
    temp_.clear();
    return 0;
  }
  if (replacing_ && (flags & FILE_COMMIT_KEEP_MODE)) {
    if (fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // not allowed: the new file keeps our group
    }
    // After fchown, which can clear the set-id bits. KEEP_MODE wins over EXACT_MODE when an old
    // file exists; without either flag the mode stays as the umask left it.
    fchmod(fd_, old.st_mode & 07777);
  } else if (flags & FILE_COMMIT_EXACT_MODE) {
    fchmod(fd_, mode);
  }
  return 1;
}

// A failure is final: after one failed write later ones are refused with EIO, so a file with a gap
// in the middle cannot be committed.
int FileCommitter::Write(const void* data, size_t size) {
  if (fd_ < 0 || failed_) {
    errno = fd_ < 0 ? EBADF : EIO;
    return 0;
  }
  if (!FileWriteAll(fd_, data, size)) failed_ = true;
  return failed_ ? 0 : 1;
}

// Made at first use and then returned again. The committer owns the stream: Commit and Abort close
// it, so the caller must not. Its 64 KiB buffer is separate from Write, so data written both ways
// needs an fflush between them to keep its order.
FILE* FileCommitter::Stream() {
  if (!stream_ && fd_ >= 0) {
    cookie_io_functions_t io{};
    io.write = CommitStreamWrite;
    io.seek = CommitStreamSeek;
    io.close = CommitStreamClose;
    stream_ = fopencookie(this, "w", io);
    if (stream_) setvbuf(stream_, nullptr, _IOFBF, 65536);
    else failed_ = true;
  }
  return stream_;
}

// The order is flush, fsync, close, rename, sync of the folder. A failure before the rename
// removes the temporary file and leaves the target as it was. The object is closed afterwards in
// either case and needs a new Open.
int FileCommitter::Commit() {
  if (fd_ < 0) {
    errno = EBADF;
    return 0;
  }
  int err = EIO;
  bool ok = !failed_;
  if (stream_) {
    // Cleared so that an errno set now comes from the flush; if none is set, EIO is reported.
    errno = 0;
    if (fflush(stream_) != 0 || ferror(stream_)) ok = false;
    if (!ok) err = errno ? errno : EIO;
    fclose(stream_);
    stream_ = nullptr;
  }
  // failed_ is read again because the flush above runs through Write and may have set it.
  ok = ok && !failed_;
  const FileCommitOps& ops = Ops();
  // The data must be on the disk before the name points at it, or a power
  // cut after the rename leaves an empty file under the target's name.
  if (ok && ops.fsync(fd_) != 0) {
    ok = false;
    err = errno;
  }
  // close runs even after an earlier failure, or the descriptor would leak; its error counts just
  // when nothing failed before, so errno names the first cause.
  if (ops.close(fd_) != 0 && ok) {
    ok = false;
    err = errno;
  }
  fd_ = -1;
  if (ok && ops.rename(temp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ops.unlink(temp_.c_str());
    temp_.clear();
    errno = err;
    return 0;
  }
  // After the rename the temporary name no longer exists; it is forgotten so that Abort does not
  // try to delete it. If just the folder sync fails, the result is 0 although the target already
  // has the new content.
  temp_.clear();
  return SyncFolder(path_);
}

// May be called in any state, also twice: the stream, descriptor and name are each tested first
// and reset afterwards. The stream goes first because closing it still calls back into this
// object.
void FileCommitter::Abort() {
  if (stream_) {
    failed_ = true;  // nothing buffered is written any more
    fclose(stream_);
    stream_ = nullptr;
  }
  const FileCommitOps& ops = Ops();
  if (fd_ >= 0) ops.close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ops.unlink(temp_.c_str());
  temp_.clear();
}

int FileCommit(const char* path, const void* data, size_t size, mode_t mode, int flags) {
  FileCommitter c;
  // The chain stops at the first failing step, so Commit is not reached after an incomplete write.
  return c.Open(path, mode, flags) && c.Write(data, size) && c.Commit() ? 1 : 0;
}

int64_t FileModTime(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  struct tm tm;
  time_t t = st.st_mtime;
  if (!localtime_r(&t, &tm)) return 0;
  // The result is shifted to local time: one hour east of UTC, a time of 1000 becomes 4600. It
  // must not be compared with plain Unix times. tm_gmtoff is the offset in force at that moment,
  // summer time included.
  return static_cast<int64_t>(t) + tm.tm_gmtoff;
}

int64_t FileTimeToUnix(uint64_t fileTime) {
  // The input counts steps of 100 ns from 1601, so 116444736010000000 gives 1. Parts of a second
  // are dropped. The subtraction is unsigned, so the input must not lie before 1970.
  return static_cast<int64_t>((fileTime - 116444736000000000ULL) / 10000000ULL);
}

// Translates the access bits to read, write and execute and asks the system whether this process
// has these rights. The generic "all" bit sets all three; with none of the known bits only
// existence is tested.
int FileCheckAccess(const char* path, uint32_t access) {
  int mode = 0;
  if (access & (FILE_ACCESS_GENERIC_READ | FILE_ACCESS_GENERIC_ALL | FILE_ACCESS_READ_DATA))
    mode |= R_OK;
  if (access & (FILE_ACCESS_GENERIC_WRITE | FILE_ACCESS_GENERIC_ALL | FILE_ACCESS_WRITE_DATA |
                FILE_ACCESS_APPEND_DATA))
    mode |= W_OK;
  if (access & (FILE_ACCESS_GENERIC_EXECUTE | FILE_ACCESS_GENERIC_ALL | FILE_ACCESS_EXECUTE))
    mode |= X_OK;
  struct stat st;
  // Looked up separately so that a missing file is logged, whereas a plain refusal of rights below
  // returns 0 silently with EACCES.
  if (stat(path, &st) != 0) {
    int err = errno;
    LogWrite("GetFileSecurity(1) error");
    errno = err;
    return 0;
  }
  // AT_EACCESS tests with the effective user, the one that a later open would use; the default
  // would be the real user.
  if (faccessat(AT_FDCWD, path, mode ? mode : F_OK, AT_EACCESS) != 0) {
    if (errno != EACCES) {
      int err = errno;
      LogWrite("GetFileSecurity(2) error");
      errno = err;
    }
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- virtual folders

namespace {

// Maps a path prefix to the profile entry that names the real folder.
struct VirtualFolder {
  const char* prefix;
  const char* section;
  const char* key;
};

// The prefixes begin and end with '/' and none is the start of another, so their order does not
// matter. A new entry has to keep both, since the text behind the prefix is appended to a folder
// that ends with '/'.
constexpr VirtualFolder kVirtualFolders[] = {
    {"/voice.in/", "spool", "voice.in"}, {"/voice.out/", "spool", "voice.out"},
    {"/mail.in/", "spool", "mail.in"},   {"/mail.out/", "spool", "mail.out"},
    {"/fax.in/", "spool", "fax.in"},     {"/fax.out/", "spool", "fax.out"},
    {"/record/", "tts", "pcm_record"},   {"/cgi-bin/", "http", "cgi-bin"},
};

// The configured folder with a trailing '/', empty (and logged) when unset.
std::string VirtualFolderPath(const VirtualFolder& vf) {
  char folder[ZUVA_MAX_PATH];
  ProfileGetPath(vf.section, vf.key, folder, sizeof folder);
  if (!*folder) {
    LogWrite("error: %s/%s not specified", vf.section, vf.key);
    return std::string();
  }
  return WithSlash(folder);
}

// Compares without regard to case, so "/FAX.IN/a" matches as well. A null path gives null.
const VirtualFolder* FindVirtualFolder(const char* path) {
  for (const auto& vf : kVirtualFolders) {
    if (path && strncasecmp(path, vf.prefix, strlen(vf.prefix)) == 0) return &vf;
  }
  return nullptr;
}

}  // namespace

// Replaces the prefix with the configured folder: with fax.in set to "/srv/fax", "/fax.in/a.tif"
// becomes "/srv/fax/a.tif". Null means that path has no virtual prefix, that the folder is not
// configured, or that the result does not fit.
char* FileSpoolPath(char* out, size_t size, const char* path) {
  const VirtualFolder* vf = FindVirtualFolder(path);
  if (!vf) return nullptr;
  std::string folder = VirtualFolderPath(*vf);
  if (folder.empty()) return nullptr;
  // a cut path would name another file: refuse it instead
  if (!CopyOut(folder + (path + strlen(vf->prefix)), out, size)) return nullptr;
  return out;
}

int FileIsVirtualPath(const char* path) { return FindVirtualFolder(path) ? 1 : 0; }

// Every virtual prefix but "/cgi-bin/" counts, "/record/" included. A prefix added to the table
// becomes a spool path unless it is excluded here too.
int FileIsSpoolPath(const char* path) {
  const VirtualFolder* vf = FindVirtualFolder(path);
  return vf && strcmp(vf->prefix, "/cgi-bin/") != 0 ? 1 : 0;
}

// Replaces virtual prefixes anywhere in text, not just at its start. size is the capacity of text
// including the terminator; text is changed just when something was replaced, and 1 tells so.
int FileResolveVirtualFolders(char* text, size_t size) {
  std::string s = text;
  int replaced = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    bool matched = false;
    for (const auto& vf : kVirtualFolders) {
      size_t n = strlen(vf.prefix);
      if (strncasecmp(s.c_str() + pos, vf.prefix, n) != 0) continue;
      matched = true;
      std::string folder = VirtualFolderPath(vf);
      // The length after the replacement must stay below size to leave room for the terminator: 20
      // characters with the 8 of "/fax.in/" replaced by 15 give 27, which needs a size of 28.
      if (!folder.empty() && s.size() - n + folder.size() < size) {
        s.replace(pos, n, folder);
        // Goes on behind the inserted folder. Scanning it again could find a prefix inside the
        // folder's own name and replace it over and over.
        pos += folder.size();
        replaced = 1;
      } else {
        // A folder that is not set or does not fit leaves the prefix as it stands, and the search
        // continues behind it.
        pos += n;
      }
      break;
    }
    if (!matched) ++pos;
  }
  if (replaced) memcpy(text, s.c_str(), s.size() + 1);
  return replaced;
}

// ---------------------------------------------------------------- versions

// Every binary of the suite carries an ELF note "ZUVABOX" of type 0x5A56
// with four 32-bit words: file version high and low, product version high
// and low (major << 16 | minor, patch << 16 | build). The build rules add it.
int SysFileVersionParts(const char* path, uint32_t* fileHigh, uint32_t* fileLow,
                        uint32_t* productHigh, uint32_t* productLow) {
  size_t size = 0;
  char* data = FileRead(path, &size);
  if (!data) return 0;
  int ok = 0;
  // Compares by subtraction because off + len could wrap around with values from a damaged file;
  // len <= size - off cannot, once off <= size is known.
  auto inside = [&](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  Elf64_Ehdr eh;
  // Headers are copied out with memcpy, since offsets in the file need not fit the alignment of
  // the structures.
  if (size >= sizeof eh) memcpy(&eh, data, sizeof eh);
  if (size >= sizeof eh && memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) &&
      inside(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
    for (unsigned i = 0; i < eh.e_shnum && !ok; ++i) {
      Elf64_Shdr sh;
      memcpy(&sh, data + eh.e_shoff + i * sizeof sh, sizeof sh);
      if (sh.sh_type != SHT_NOTE || !inside(sh.sh_offset, sh.sh_size)) continue;
      uint64_t off = sh.sh_offset, end = sh.sh_offset + sh.sh_size;
      while (off + sizeof(Elf64_Nhdr) <= end) {
        Elf64_Nhdr nh;
        memcpy(&nh, data + off, sizeof nh);
        uint64_t name = off + sizeof nh;
        // Name and description are padded to multiples of 4: a size of 5 takes 8 bytes, 8 stays 8.
        // The sum is done in 64 bits so that a huge 32-bit size cannot wrap.
        uint64_t desc = name + ((uint64_t{nh.n_namesz} + 3) & ~uint64_t{3});
        uint64_t next = desc + ((uint64_t{nh.n_descsz} + 3) & ~uint64_t{3});
        // Checked before the name or the words are read, so both lie within the section.
        if (next > end) break;
        // The size 8 is the seven letters of the name and its terminating zero.
        if (nh.n_namesz == 8 && memcmp(data + name, "ZUVABOX", 8) == 0 && nh.n_type == 0x5A56 &&
            nh.n_descsz >= 16) {
          uint32_t w[4];
          memcpy(w, data + desc, sizeof w);
          if (fileHigh) *fileHigh = w[0];
          if (fileLow) *fileLow = w[1];
          if (productHigh) *productHigh = w[2];
          if (productLow) *productLow = w[3];
          ok = 1;
          break;
        }
        off = next;
      }
    }
  }
  free(data);
  // The file was read but carries no matching note. A file that cannot be read returns earlier
  // with FileRead's errno; the output words are not written in either case.
  if (!ok) errno = ENODATA;
  return ok;
}

int SysFileVersion(const char* path, uint32_t* fileHigh, uint32_t* productHigh) {
  return SysFileVersionParts(path, fileHigh, nullptr, productHigh, nullptr);
}

// ---------------------------------------------------------------- registry

namespace {

// store keeps a pointer into path, so path must not change once OpenStore has set it, and the
// object must not be copied or moved while store is in use.
struct StorePaths {
  std::string path;
  RegStore store;
};

// Finds the store file for a root and makes its folder; the file itself is not touched here. The
// user's store is private with 0600, the machine's carries the suite's file mode and group. Roots
// other than the current user go to the machine store.
bool OpenStore(int root, StorePaths& sp) {
  char folder[ZUVA_MAX_PATH];
  const SysSecurity* sec = SysOpenSecurity(0);
  if (root == REG_ROOT_CURRENT_USER) {
    if (!SysUserConfigFolder(folder, sizeof folder)) return false;
    sp.path = std::string(folder) + "user.reg";
    sp.store = RegStore{sp.path.c_str(), "HKEY_CURRENT_USER", 0600, 0, false};
  } else {
    if (!SysCommonAppDataFolder(folder, sizeof folder)) return false;
    sp.path = std::string(folder) + "machine.reg";
    sp.store = RegStore{sp.path.c_str(), "HKEY_LOCAL_MACHINE", sec->fileMode, sec->group,
                        sec->haveGroup};
  }
  return true;
}

// The classes root lives in the machine store, as on the system the suite
// was designed for.
std::string RootKey(int root, const char* key) {
  std::string k = key ? key : "";
  if (root == REG_ROOT_CLASSES) return "SOFTWARE\\Classes\\" + k;
  return k;
}

// Splits base key + "\" + name into key and value name at the last '\'.
void SplitName(const char* name, std::string& key, std::string& value) {
  // The backslash put in between guarantees that one is found. "Port" gives the base key and
  // "Port", while "Fax\\Port" gives the subkey Fax of the base key and "Port".
  std::string full = std::string(ZUVA_REG_BASE_KEY) + "\\" + (name ? name : "");
  size_t bs = full.rfind('\\');
  key = full.substr(0, bs);
  value = full.substr(bs + 1);
}

int SelectorRoot(int selector) {
  return selector ? REG_ROOT_CURRENT_USER : REG_ROOT_LOCAL_MACHINE;
}

// Reads a base-key value from the user store, else the machine store.
// *rootOut tells where it was found.
int QueryEither(const char* name, void* buffer, size_t size, uint32_t* type, size_t* needed,
                int* rootOut) {
  std::string key, value;
  SplitName(name, key, value);
  int err = ENOENT;
  // The user's value hides the machine's. A store that cannot be opened is passed over, so machine
  // settings stay readable without a user folder.
  for (int root : {REG_ROOT_CURRENT_USER, REG_ROOT_LOCAL_MACHINE}) {
    StorePaths sp;
    if (!OpenStore(root, sp)) {
      err = errno;
      continue;
    }
    if (RegStoreQuery(sp.store, key.c_str(), value.c_str(), buffer, size, type, needed)) {
      if (rootOut) *rootOut = root;
      return 1;
    }
    err = errno;
    // The value exists here but does not fit. The search ends, or a shorter value of the machine
    // store would wrongly take its place. RegGetSecret also reads type, needed and root after this
    // error.
    if (err == ERANGE) {
      if (rootOut) *rootOut = root;
      return 0;
    }
  }
  errno = err;
  return 0;
}

int SetBase(int selector, const char* name, uint32_t type, const void* data, size_t size) {
  std::string key, value;
  SplitName(name, key, value);
  return RegSetValue(SelectorRoot(selector), key.c_str(), value.c_str(), data,
                     static_cast<long>(size), type);
}

int DeleteBase(int selector, const char* name) {
  std::string key, value;
  SplitName(name, key, value);
  return RegDeleteValue(SelectorRoot(selector), key.c_str(), value.c_str());
}

// The stored block is 2 random bytes, the same 2 again as a check word, and 64 bytes of text with
// its terminator: 4 + 64 = 68. Changing either number makes stored secrets unreadable.
enum : size_t { REG_SECRET_SIZE = 68, REG_SECRET_TEXT = 64 };

}  // namespace

int RegSetValue(int root, const char* keyPath, const char* name, const void* data, long size,
                uint32_t type) {
  StorePaths sp;
  if (!OpenStore(root, sp)) return 0;
  size_t n;
  // A negative size asks for the text to be measured, terminator included, so "abc" stores 4
  // bytes. That works just for the text types; other data may hold zeros and has no end to find.
  if (size < 0) {
    if (type != REG_TYPE_SZ && type != REG_TYPE_EXPAND_SZ) {
      errno = EINVAL;
      return 0;
    }
    n = strlen(static_cast<const char*>(data)) + 1;
  } else {
    n = static_cast<size_t>(size);
  }
  return RegStoreSet(sp.store, RootKey(root, keyPath).c_str(), name, type, data, n);
}

int RegQueryValue(int root, const char* keyPath, const char* name, void* buffer, size_t size,
                  uint32_t* typeOut) {
  StorePaths sp;
  if (!OpenStore(root, sp)) return 0;
  size_t needed = 0;
  int ok = RegStoreQuery(sp.store, RootKey(root, keyPath).c_str(), name, buffer, size, typeOut,
                         &needed);
  int err = errno;
  // Clears what the value did not fill, so a short text ends in zeros and no old buffer content is
  // taken for data. A buffer that is filled exactly gets no terminator.
  if (ok && buffer && needed < size) memset(static_cast<char*>(buffer) + needed, 0, size - needed);
  errno = err;
  return ok;
}

int RegDeleteValue(int root, const char* keyPath, const char* name) {
  StorePaths sp;
  if (!OpenStore(root, sp)) return 0;
  return RegStoreDeleteValue(sp.store, RootKey(root, keyPath).c_str(), name);
}

int RegCreateKey(int root, const char* key) {
  StorePaths sp;
  if (!OpenStore(root, sp)) return 0;
  return RegStoreCreateKey(sp.store, RootKey(root, key).c_str());
}

int RegSetDefaultValue(int root, const char* key, const char* text) {
  // A null name stands for the key's default value.
  return RegSetValue(root, key, nullptr, text, -1, REG_TYPE_SZ);
}

int RegDeleteTree(int root, const char* key) {
  StorePaths sp;
  if (!OpenStore(root, sp)) return 0;
  return RegStoreDeleteTree(sp.store, RootKey(root, key).c_str());
}

// Returns 0 also for a missing value or one that is not exactly 4 bytes, so a stored 0 cannot be
// told from none. The type is not checked.
uint32_t RegGetDword(const char* name) {
  uint32_t v = 0;
  size_t needed = 0;
  if (!QueryEither(name, &v, sizeof v, nullptr, &needed, nullptr) || needed != sizeof v) return 0;
  return v;
}

int RegSetDword(int selector, const char* name, uint32_t value) {
  return SetBase(selector, name, REG_TYPE_DWORD, &value, sizeof value);
}

// The buffer is defined in every case: cleared whole on failure and behind the value on success.
// errno is kept for the caller.
int RegGetBinary(const char* name, void* buffer, size_t size) {
  size_t needed = 0;
  int ok = QueryEither(name, buffer, size, nullptr, &needed, nullptr);
  int err = errno;
  if (buffer) {
    if (!ok) {
      memset(buffer, 0, size);
    } else if (needed < size) {
      memset(static_cast<char*>(buffer) + needed, 0, size - needed);
    }
  }
  errno = err;
  return ok;
}

int RegGetData(const char* name, void* buffer, size_t size) {
  return RegGetBinary(name, buffer, size);
}

// Null data deletes the value, as in the other setters that take a name and a pointer.
int RegSetBinary(int selector, const char* name, const void* data, size_t size) {
  if (!data) return DeleteBase(selector, name);
  return SetBase(selector, name, REG_TYPE_BINARY, data, size);
}

int RegSetString(int selector, const char* name, const char* text) {
  if (!text) return DeleteBase(selector, name);
  return SetBase(selector, name, REG_TYPE_SZ, text, strlen(text) + 1);
}

int RegGetMultiString(const char* name, char* buffer, size_t size) {
  uint32_t type = 0;
  size_t needed = 0;
  if (!RegGetBinary(name, buffer, size)) return 0;
  // Asks a second time without a buffer, just to learn the type, which RegGetBinary does not hand
  // out; its result is not needed.
  QueryEither(name, nullptr, 0, &type, &needed, nullptr);
  if (type == REG_TYPE_SZ || type == REG_TYPE_EXPAND_SZ) {
    // a single text: it needs a second terminator behind its own
    size_t len = strnlen(buffer, size);
    // For "abc" the list needs 5 bytes, 3 + 2: the terminator at index 3 and the end of the list
    // at index 4.
    if (len + 2 > size) {
      errno = ERANGE;
      return 0;
    }
    buffer[len + 1] = 0;
  }
  return 1;
}

int RegSetMultiString(int selector, const char* name, const char* data, size_t size) {
  if (!data) return DeleteBase(selector, name);
  return SetBase(selector, name, REG_TYPE_MULTI_SZ, data, size);
}

int RegGetPath(const char* name, char* out, size_t size) {
  char value[ZUVA_MAX_PATH];
  // One byte is kept back, so a stored text without a terminator still ends inside the array.
  if (!RegGetBinary(name, value, sizeof value - 1)) {
    if (out && size) *out = 0;
    return 0;
  }
  value[sizeof value - 1] = 0;
  std::string v = value;
  for (char& c : v) {
    if (c == '\\') c = '/';
  }
  // Relative values are stored relative to the program folder (RegSetPath
  // strips it), so they are joined to it, never to the current folder.
  if (!v.empty() && v[0] != '/') v = std::string(SysProgramFolder()) + v;
  if (!CopyOut(v, out, size)) {
    if (out && size) *out = 0;
    return 0;
  }
  return 1;
}

// The counterpart of RegGetPath: a path below the program folder is stored without that folder and
// follows the installation when it moves. Other paths are stored whole.
int RegSetPath(int selector, const char* name, const char* path) {
  if (!path) return DeleteBase(selector, name);
  return RegSetString(selector, name, FileStripProgramFolder(path));
}

int RegSetSecret(int selector, const char* name, const char* text) {
  if (!text) return DeleteBase(selector, name);
  uint8_t block[REG_SECRET_SIZE];
  // The whole block is filled with random bytes first. The first two become the check word, and
  // those behind the text's end stay random, so the length does not show and equal secrets give
  // different blocks to encipher.
  if (getrandom(block, sizeof block, 0) != static_cast<ssize_t>(sizeof block)) return 0;
  memcpy(block + 2, block, 2);  // the check word twice
  // At most 63 characters are stored, which leaves room for the terminator at index 67 at the
  // latest; longer texts are cut.
  size_t len = strnlen(text, REG_SECRET_TEXT - 1);
  memcpy(block + 4, text, len);
  block[4 + len] = 0;
  if (!ScrambleSecret(block, sizeof block, 0)) {
    errno = ENOKEY;
    return 0;
  }
  return SetBase(selector, name, REG_TYPE_BINARY, block, sizeof block);
}

// Returns the deciphered secret, or 0 with out empty. Reading can also write: a secret found as
// plain text is stored back enciphered.
int RegGetSecret(const char* name, char* out, size_t size) {
  if (out && size) *out = 0;
  uint8_t block[REG_SECRET_SIZE + 1];
  uint32_t type = 0;
  size_t needed = 0;
  int root = REG_ROOT_LOCAL_MACHINE;
  memset(block, 0, sizeof block);
  if (!QueryEither(name, block, REG_SECRET_SIZE, &type, &needed, &root)) {
    // A text that is too long for the block goes on to the branch below, where it is logged; other
    // failures end here.
    if (errno != ERANGE || (type != REG_TYPE_SZ && type != REG_TYPE_EXPAND_SZ)) return 0;
  }
  if (type == REG_TYPE_SZ || type == REG_TYPE_EXPAND_SZ) {
    // A secret typed in plain: enciphered in its place when it fits; a
    // longer one would be cut into another password, so it is left alone.
    if (needed > REG_SECRET_TEXT) {
      static std::mutex m;
      static std::string logged;
      std::lock_guard<std::mutex> g(m);
      // The line ends around the name keep "Pass" from being found inside "Password", so each name
      // is logged once.
      std::string tag = std::string("\n") + name + "\n";
      if (logged.find(tag) == std::string::npos) {
        logged += tag;
        LogWrite("error: registry: %s: plain secret longer than %d characters, not used", name,
                 static_cast<int>(REG_SECRET_TEXT - 1));
      }
      errno = EINVAL;
      return 0;
    }
    char plain[REG_SECRET_TEXT + 1];
    memcpy(plain, block, REG_SECRET_TEXT);
    plain[REG_SECRET_TEXT] = 0;
    // Written to the store it was found in; writing to the other would leave the plain text where
    // it is. The result is ignored: if storing fails, the secret is still returned and the next
    // read tries again.
    RegSetSecret(root == REG_ROOT_CURRENT_USER ? 1 : 0, name, plain);
    if (out && size) StrLCpy(out, plain, size);
    memset(plain, 0, sizeof plain);
    return 1;
  }
  // After deciphering with the right key the first two bytes equal the next two. A wrong key or a
  // damaged block fails this comparison, with a chance of about 1 in 65536 of passing by accident.
  if (needed != REG_SECRET_SIZE || !ScrambleSecret(block, REG_SECRET_SIZE, 1) ||
      memcmp(block, block + 2, 2) != 0) {
    memset(block, 0, sizeof block);
    errno = EINVAL;
    return 0;
  }
  // Index 67, the last of the block: the text ends inside it even if the deciphered bytes hold no
  // zero.
  block[4 + REG_SECRET_TEXT - 1] = 0;
  if (out && size) StrLCpy(out, reinterpret_cast<char*>(block + 4), size);
  memset(block, 0, sizeof block);
  return 1;
}

int RegEnumSubkey(const char* subkey, int index, char* nameOut, size_t size) {
  std::string key = ZUVA_REG_BASE_KEY;
  if (subkey && *subkey) key += std::string("\\") + subkey;
  int err = ENOENT;
  for (int root : {REG_ROOT_CURRENT_USER, REG_ROOT_LOCAL_MACHINE}) {
    StorePaths sp;
    if (!OpenStore(root, sp)) continue;
    if (RegStoreEnumSubkey(sp.store, key.c_str(), index, nameOut, size)) return 1;
    err = errno;
  }
  errno = err;
  return 0;
}

// ---------------------------------------------------------------- file types

namespace {

// The share folder for desktop integration: the machine's when running as
// root, the user's otherwise, below ZUVA_ROOT when it is set.
std::string ShareFolder() {
  std::string root = Root();
  if (!root.empty()) return root + "/share/";
  if (geteuid() == 0) return "/usr/local/share/";
  std::string data = EnvOr("XDG_DATA_HOME");
  if (data.empty()) data = HomeFolder() + "/.local/share";
  return WithSlash(data);
}

// The mode is exactly 0644 whatever the umask is, because desktop programs of other users have to
// read these files. Failures are not reported.
void WriteAtomically(const std::string& path, const std::string& text) {
  if (!MakeFolders(path.substr(0, path.rfind('/') + 1))) return;
  FileCommit(path.c_str(), text.data(), text.size(), 0644, FILE_COMMIT_EXACT_MODE);
}

}  // namespace

int RegWriteClientDefault() {
  return RegSetDefaultValue(REG_ROOT_CURRENT_USER, ZUVA_REG_BASE_KEY, "ZUVA Client");
}

int RegWriteDefaults() {
  int ok = RegSetDefaultValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, ZUVA_DISPLAY_NAME);
  // The client default is written first in the expression so that it is written even when the
  // machine store refused.
  return RegWriteClientDefault() && ok;
}

// Enters the file types twice, in the registry stores and in the desktop's share folder. The
// separate steps do not report failures, so the result is 1 even when a store or folder could not
// be written.
int RegRegisterFileTypes() {
  std::string program = ExePath();
  static const struct {
    const char* ext;
    const char* cls;
    const char* text;
    const char* mime;
  } types[] = {
      {".zba", "ZUVA.Adapter", "ZUVA Adapter", "application/x-zuva-adapter"},
      {".zbd", "ZUVA.Dialog", "ZUVA Dialog", "application/x-zuva-dialog"},
      {".zbp", "ZUVA.Profil", "ZUVA Profil", "application/x-zuva-profile"},
  };
  std::string icon = program + ",0";
  for (const auto& t : types) {
    // The extension's key names the class, and the class's key holds the text shown and the icon.
    RegSetDefaultValue(REG_ROOT_CLASSES, t.ext, t.cls);
    RegSetDefaultValue(REG_ROOT_CLASSES, t.cls, t.text);
    RegSetDefaultValue(REG_ROOT_CLASSES, (std::string(t.cls) + "\\DefaultIcon").c_str(),
                       icon.c_str());
  }
  RegWriteDefaults();
  RegSetValue(REG_ROOT_LOCAL_MACHINE,
              "System\\CurrentControlSet\\Control\\Session Manager\\Environment", "ZUVAPATH",
              SysProgramFolder(), -1, REG_TYPE_SZ);
  uint32_t version = 0, type = 0;
  const uint32_t want = 0x0003001B;
  // Written just when the value, its size or its type differs, so a repeated registration does not
  // touch an entry that is already right.
  if (!RegQueryValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, "Version", &version,
                     sizeof version, &type) ||
      version != want || type != REG_TYPE_DWORD) {
    RegSetValue(REG_ROOT_LOCAL_MACHINE, ZUVA_REG_BASE_KEY, "Version", &want, sizeof want,
                REG_TYPE_DWORD);
  }

  // The desktop's view of the same types: a shared-mime-info entry and a
  // desktop file that opens them with the registering program.
  std::string share = ShareFolder();
  std::string mime =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
  std::string mimeList;
  for (const auto& t : types) {
    mime += std::string("  <mime-type type=\"") + t.mime + "\">\n    <comment>" + t.text +
            "</comment>\n    <glob pattern=\"*" + t.ext + "\"/>\n  </mime-type>\n";
    mimeList += std::string(t.mime) + ";";
  }
  mime += "</mime-info>\n";
  WriteAtomically(share + "mime/packages/zuvabox.xml", mime);
  std::string quoted;
  for (char c : program) {
    // Inside the quotes of an Exec entry these four characters need a backslash: "/opt/a$b/x"
    // becomes "/opt/a\$b/x".
    if (c == '"' || c == '\\' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  // mimeList already ends each type with ';', as lists in desktop files require. %f stands for the
  // opened file, and NoDisplay keeps the entry out of the menus while the types stay linked to the
  // program.
  WriteAtomically(share + "applications/zuvabox.desktop",
                  "[Desktop Entry]\nType=Application\nName=" ZUVA_DISPLAY_NAME "\nExec=\"" +
                      quoted + "\" %f\nMimeType=" + mimeList + "\nNoDisplay=true\n");
  return 1;
}
