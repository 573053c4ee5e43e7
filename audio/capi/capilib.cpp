/*
 * Loads the CAPI library at run time and passes the adapter's calls on through a table of function
 * pointers. CapiLibLoad publishes that table only once every required function is found, while
 * CapiLibInstall puts a caller's own table in its place. The mutex covers changes to the table,
 * but the call wrappers read it without locking, so loading, unloading and installing belong where
 * no other thread is calling them. With no function bound, a wrapper returns an error value
 * instead of calling.
 */
#include "audio/capi/capilib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/capi/capilog.h"
#include "common/process.h"

namespace {

std::mutex g_mu;  // guards loading and unloading
void* g_handle = nullptr;
CapiFunctions g_fn{};
// Also true for an installed table; g_handle is set only by a load, so unloading closes just what
// was opened here.
bool g_bound = false;

// The library's debug lines, at level 3.
void DebugLine(const char* format, va_list args) {
  // vsnprintf cuts longer lines to 255 characters.
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  size_t n = strlen(text);
  while (n && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
  CapiLog(3, -1, "libcapi20: %s", text);
}

template <typename F>
bool Bind(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

}  // namespace

// Returns 0 when bound and -20 on failure. If a table is already bound, the name is ignored and
// nothing is loaded.
int CapiLibLoad(const char* name) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_bound) return 0;
  std::string file = name && *name ? name : "libcapi20.so.3";
  if (file.find('/') != std::string::npos) {
    // A path from the profile, which more people may write than the server's
    // account: only a library that nobody else can change. A bare name is
    // looked up in the system's and the program's own library folders.
    std::string real, why;
    if (!SysPathTrusted(file.c_str(), 0, &real, &why)) {
      CapiLog(0, -1, "loading %s refused: %s", file.c_str(), why.c_str());
      return -20;
    }
    file = real;
  }
  // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a call, and
  // RTLD_LOCAL keeps the library's symbols out of the lookups of others.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    CapiLog(0, -1, "loading %s failed: %s", name, why ? why : "");
    return -20;
  }
  // Filled locally, so a library lacking a required function leaves the global table as it was.
  CapiFunctions f{};
  const bool ok = Bind(lib, "capi20_isinstalled", &f.isinstalled) && Bind(lib, "capi20_register", &f.reg) &&
                  Bind(lib, "capi20_release", &f.release) && Bind(lib, "capi20_put_message", &f.put) &&
                  Bind(lib, "capi20_get_message", &f.get) && Bind(lib, "capi20_waitformessage", &f.wait) &&
                  Bind(lib, "capi20_get_manufacturer", &f.manufacturer) &&
                  Bind(lib, "capi20_get_version", &f.version) &&
                  Bind(lib, "capi20_get_serial_number", &f.serial) && Bind(lib, "capi20_get_profile", &f.profile);
  if (!ok) {
    CapiLog(0, -1, "Initializing CAPI functions of DLL failed");
    dlclose(lib);
    return -20;
  }
  // These are optional: a missing one stays null and is tested before its use.
  Bind(lib, "capi20ext_set_driver", &f.setDriver);
  Bind(lib, "capi20ext_set_host", &f.setHost);
  Bind(lib, "capi20ext_set_port", &f.setPort);
  Bind(lib, "capi20ext_set_tracelevel", &f.setTrace);
  Bind(lib, "register_dbg_vprintf", &f.registerDbg);
  Bind(lib, "capi20_fileno", &f.fileno);
  g_handle = lib;
  g_fn = f;
  g_bound = true;
  return 0;
}

// Drops an installed table as well, and clears the pointers even when dlclose reports an error.
void CapiLibUnload() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_handle) {
    if (dlclose(g_handle) != 0) {
      const char* why = dlerror();
      CapiLog(0, -1, "%s: (%d) %s", "FreeLibrary(capi2032)", 0, why ? why : "");
    }
  }
  g_handle = nullptr;
  g_fn = CapiFunctions{};
  g_bound = false;
}

bool CapiLibLoaded() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_bound;
}

// Copies the table, so the caller need not keep it; null unbinds.
void CapiLibInstall(const CapiFunctions* functions) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_fn = functions ? *functions : CapiFunctions{};
  g_bound = functions != nullptr;
}

void CapiLibConfigure(const char* remote) {
  if (g_fn.setTrace) g_fn.setTrace(0);
  if (g_fn.registerDbg) g_fn.registerDbg(DebugLine);
  if (!remote || !*remote) return;
  char driver[64] = {}, host[128] = {};
  int port = 0;
  // The widths leave room for the terminators. The count tells which fields were present: "a b
  // 5000" sets driver, host and port, while "a b" gives 2 and leaves the port alone.
  const int n = sscanf(remote, "%63s %127s %d", driver, host, &port);
  if (n >= 1 && g_fn.setDriver) g_fn.setDriver(driver);
  if (n >= 2 && g_fn.setHost) g_fn.setHost(host);
  if (n >= 3 && g_fn.setPort) g_fn.setPort(port);
}

unsigned CapiInstalled() { return g_fn.isinstalled ? g_fn.isinstalled() : 0x1009; }

unsigned CapiRegister(unsigned maxConnections, unsigned maxBlocks, unsigned maxSize, unsigned* appl) {
  return g_fn.reg ? g_fn.reg(maxConnections, maxBlocks, maxSize, appl) : 0x1009;
}

unsigned CapiRelease(unsigned appl) { return g_fn.release ? g_fn.release(appl) : 0x1101; }

// As in CapiGet and CapiWait, an unbound function gives a nonzero result, so callers see a failed
// call.
unsigned CapiPut(unsigned appl, uint8_t* message) { return g_fn.put ? g_fn.put(appl, message) : 0x1101; }

unsigned CapiGet(unsigned appl, uint8_t** message) { return g_fn.get ? g_fn.get(appl, message) : 0x1101; }

int CapiFileno(unsigned appl) { return g_fn.fileno ? g_fn.fileno(appl) : -1; }

unsigned CapiWait(unsigned appl, int ms) {
  if (!g_fn.wait) return 0x1101;
  // Splits the time because the microseconds must stay below one million: 1500 ms becomes 1 s and
  // 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return g_fn.wait(appl, &tv);
}

unsigned CapiGetVersion(uint32_t out[4]) {
  unsigned char buf[16 + 16] = {};
  // A null return means failure, and then out is left untouched.
  if (!g_fn.version || !g_fn.version(0, buf)) return 0x1109;
  memcpy(out, buf, 16);
  return 0;
}

unsigned CapiGetManufacturer(char out[64]) {
  unsigned char buf[64 + 16] = {};
  if (!g_fn.manufacturer || !g_fn.manufacturer(0, buf)) return 0x1109;
  // Copies one byte less than the field holds, so the text is terminated whatever the library
  // wrote.
  memcpy(out, buf, 63);
  out[63] = 0;
  return 0;
}

unsigned CapiGetProfile(unsigned ctrl, uint8_t out[64]) {
  unsigned char buf[64 + 64] = {};
  if (!g_fn.profile) return 0x1109;
  const unsigned r = g_fn.profile(ctrl, buf);
  // Copied whatever the result, so the caller must check the return value before using the
  // profile.
  memcpy(out, buf, 64);
  return r;
}
