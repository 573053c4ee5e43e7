/* dsn - adds or removes a system ODBC data source for a database file:
     dsn -i <dsn name> <database file>
     dsn -u <dsn name>
   Exit codes: 0 done, 1 the installer call failed or the file does not
   exist, 2 no driver is known for the file. Links nothing of the suite:
   the installer library is loaded when first needed, and ZUVA_ROOT points
   it at the data root's ODBC files as the suite's ODBC layer does.
   An SQLite source gets what the suite's own source has: a wait for a
   database another connection writes (Timeout) and the extension that
   gives NOW() (LoadExt, libzuvasqlite.so beside this program). The path is
   stored canonical: the real path of the file's folder plus its name. */
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBlockSize = 260, kAddSystemDsn = 4, kSystemMode = 2, kGeneralInstallerError = 1 };

typedef int (*ConfigDataSourceFn)(void* window, unsigned short request, const char* driver,
                                  const char* attributes);
typedef int (*WriteDsnFn)(const char* dsn, const char* driver);
typedef int (*WriteStringFn)(const char* section, const char* key, const char* value,
                             const char* file);
typedef int (*RemoveDsnFn)(const char* dsn);
typedef int (*SetModeFn)(unsigned short mode);
typedef short (*InstallerErrorFn)(unsigned short index, unsigned int* code, char* message,
                                  unsigned short size, unsigned short* length);

static void* Installer(const char* name) {
  static void* library;
  static int tried;
  if (!tried) {
    tried = 1;
    const char* root = getenv("ZUVA_ROOT");
    if (root && *root) {
      char folder[PATH_MAX], ini[PATH_MAX + 16];
      snprintf(folder, sizeof folder, "%s/lib/ZUVABOX/odbc", root);
      snprintf(ini, sizeof ini, "%s/odbc.ini", folder);
      setenv("ODBCSYSINI", folder, 1);
      setenv("ODBCINI", ini, 1);
    }
    library = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_LOCAL);
  }
  return library ? dlsym(library, name) : NULL;
}

static int Syntax(void) {
  fputs("syntax:\n install database file with dsn name:\n  dsn -i <dsn name> <database file>\n"
        " remove dsn:\n  dsn -u <dsn name>\n",
        stdout);
  return 0;
}

/* The driver by the text from the last "." of the name, without case. */
static const char* ToolDataSourceDriver(const char* file) {
  const char* dot = strrchr(file, '.');
  if (!dot) return NULL;
  if (strcasecmp(dot, ".db") == 0) return "SQLite3";
  if (strcasecmp(dot, ".mdb") == 0) return "MDBTools";
  return NULL;
}

static int Remove(const char* dsn) {
  printf("remove DSN <%s> ... ", dsn);
  fflush(stdout);
  SetModeFn setMode = (SetModeFn)Installer("SQLSetConfigMode");
  RemoveDsnFn remove = (RemoveDsnFn)Installer("SQLRemoveDSNFromIni");
  int ok = setMode && remove && setMode(kSystemMode) && remove(dsn);
  fputs(ok ? "OK\n" : "failed\n", stdout);
  return ok ? 0 : 1;
}

/* The driver options of an SQLite source: the statement wait of the
   suite's own source and the NOW() extension from this program's folder
   when it is there. Empty for other drivers. */
static void DriverOptions(const char* driver, char* timeout, size_t timeoutSize, char* loadExt,
                          size_t loadExtSize) {
  timeout[0] = loadExt[0] = '\0';
  if (strcmp(driver, "SQLite3") != 0) return;
  snprintf(timeout, timeoutSize, "30000");
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  /* a program replaced while it runs reads as "<path> (deleted)" */
  static const char kDeleted[] = " (deleted)";
  size_t length = (size_t)n;
  if (length > sizeof kDeleted - 1 && strcmp(self + length - (sizeof kDeleted - 1), kDeleted) == 0)
    self[length - (sizeof kDeleted - 1)] = '\0';
  char* slash = strrchr(self, '/');
  if (!slash) return;
  slash[1] = '\0';
  char library[PATH_MAX + 32];
  snprintf(library, sizeof library, "%slibzuvasqlite.so", self);
  size_t libraryLength = strlen(library);
  if (access(library, R_OK) == 0 && libraryLength < loadExtSize) memcpy(loadExt, library, libraryLength + 1);
}

/* Appends "key=value" and its NUL to the block; 0 when it does not fit. */
static int BlockAdd(char* block, size_t size, size_t* used, const char* key, const char* value) {
  size_t need = strlen(key) + 1 + strlen(value) + 1;
  if (*used + need + 1 > size) return 0;
  *used += (size_t)sprintf(block + *used, "%s=%s", key, value) + 1;
  block[*used] = '\0';
  return 1;
}

/* SQLConfigDataSource first; a driver without a setup routine (the
   installer's general error) gets its entries written directly. */
static int AddDataSource(const char* driver, const char* dsn, const char* path, const char* block,
                         const char* timeout, const char* loadExt) {
  ConfigDataSourceFn config = (ConfigDataSourceFn)Installer("SQLConfigDataSource");
  if (config && config(NULL, kAddSystemDsn, driver, block)) return 1;
  InstallerErrorFn error = (InstallerErrorFn)Installer("SQLInstallerError");
  unsigned int code = 0;
  char message[256];
  unsigned short length = 0;
  if (!error || error(1, &code, message, sizeof message, &length) != 0 ||
      code != kGeneralInstallerError)
    return 0;
  SetModeFn setMode = (SetModeFn)Installer("SQLSetConfigMode");
  WriteDsnFn writeDsn = (WriteDsnFn)Installer("SQLWriteDSNToIni");
  WriteStringFn writeString = (WriteStringFn)Installer("SQLWritePrivateProfileString");
  return setMode && writeDsn && writeString && setMode(kSystemMode) && writeDsn(dsn, driver) &&
         writeString(dsn, "Database", path, "odbc.ini") &&
         (!timeout[0] || writeString(dsn, "Timeout", timeout, "odbc.ini")) &&
         (!loadExt[0] || writeString(dsn, "LoadExt", loadExt, "odbc.ini"));
}

/* The file's full path: the real path of its folder (".", ".." and links
   resolved) plus its name. 0 when the folder does not exist; out then
   holds the path as given, made absolute, for the message. */
static int CanonicalPath(const char* file, char* out, size_t size) {
  char given[2 * PATH_MAX + 2];
  if (file[0] == '/') {
    snprintf(given, sizeof given, "%s", file);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    snprintf(given, sizeof given, "%s/%s", cwd, file);
  }
  snprintf(out, size, "%s", given);
  char* slash = strrchr(given, '/');
  const char* name = slash + 1;
  *slash = '\0';
  char folder[PATH_MAX];
  if (!realpath(given[0] ? given : "/", folder)) return 0;
  snprintf(out, size, "%s%s%s", folder, strcmp(folder, "/") == 0 ? "" : "/", name);
  return 1;
}

static int Install(const char* dsn, const char* file) {
  const char* driver = ToolDataSourceDriver(file);
  if (!driver) {
    printf("don't know driver for database file <%s>\n", file);
    return 2;
  }
  char path[2 * PATH_MAX + 2];
  int folderExists = CanonicalPath(file, path, sizeof path);
  printf("set DSN <%s> = <%s> ... ", dsn, path);
  fflush(stdout);
  struct stat st;
  if (!folderExists || stat(path, &st) != 0) {
    fputs("failed\nerror: file does not exist\n", stdout);
    return 1;
  }
  /* "DSN=<name>", NUL, "Database=<path>", NUL and the final NUL must fit
     into 260 bytes; the driver options follow them. */
  if (4 + strlen(dsn) + 1 + 9 + strlen(path) + 1 + 1 > kBlockSize) {
    fputs("failed\n", stdout);
    return 1;
  }
  char timeout[16], loadExt[PATH_MAX];
  DriverOptions(driver, timeout, sizeof timeout, loadExt, sizeof loadExt);
  char block[kBlockSize + PATH_MAX + 64];
  size_t used = 0;
  block[0] = '\0';
  int ok = BlockAdd(block, sizeof block, &used, "DSN", dsn) &&
           BlockAdd(block, sizeof block, &used, "Database", path) &&
           (!timeout[0] || BlockAdd(block, sizeof block, &used, "Timeout", timeout)) &&
           (!loadExt[0] || BlockAdd(block, sizeof block, &used, "LoadExt", loadExt)) &&
           AddDataSource(driver, dsn, path, block, timeout, loadExt);
  fputs(ok ? "OK\n" : "failed\n", stdout);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '-' || !argv[1][1]) return Syntax();
  switch (argv[1][1]) {
    case '?':
    case 'h':
      return Syntax();
    case 'i':
      return argc < 4 ? Syntax() : Install(argv[2], argv[3]);
    case 'u':
      return argc < 3 ? Syntax() : Remove(argv[2]);
    default:
      return 0;
  }
}
