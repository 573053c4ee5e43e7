/* dsn - adds or removes a system ODBC data source for a database file:
     dsn -i <dsn name> <database file>
     dsn -u <dsn name>
   Exit codes: 0 done, 1 the installer call failed or the file does not
   exist, 2 no driver is known for the file. Links nothing of the suite:
   the installer library is loaded when first needed, and ZUVA_ROOT points
   it at the data root's ODBC files as the suite's ODBC layer does. */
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

/* SQLConfigDataSource first; a driver without a setup routine (the
   installer's general error) gets its entry written directly. */
static int AddDataSource(const char* driver, const char* dsn, const char* path, const char* block) {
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
         writeString(dsn, "Database", path, "odbc.ini");
}

static int Install(const char* dsn, const char* file) {
  const char* driver = ToolDataSourceDriver(file);
  if (!driver) {
    printf("don't know driver for database file <%s>\n", file);
    return 2;
  }
  char path[2 * PATH_MAX + 2];
  if (file[0] == '/') {
    snprintf(path, sizeof path, "%s", file);
  } else {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    snprintf(path, sizeof path, "%s/%s", cwd, file);
  }
  printf("set DSN <%s> = <%s> ... ", dsn, path);
  fflush(stdout);
  struct stat st;
  if (stat(path, &st) != 0) {
    fputs("failed\nerror: file does not exist\n", stdout);
    return 1;
  }
  /* "DSN=<name>", NUL, "Database=<path>", NUL, the final NUL */
  char block[kBlockSize];
  size_t dsnLength = strlen(dsn), pathLength = strlen(path);
  size_t need = 4 + dsnLength + 1 + 9 + pathLength + 1 + 1;
  if (need > sizeof block) {
    fputs("failed\n", stdout);
    return 1;
  }
  memcpy(block, "DSN=", 4);
  memcpy(block + 4, dsn, dsnLength + 1);
  memcpy(block + 5 + dsnLength, "Database=", 9);
  memcpy(block + 14 + dsnLength, path, pathLength + 1);
  block[need - 1] = '\0';
  int ok = AddDataSource(driver, dsn, path, block);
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
