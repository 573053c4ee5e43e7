/* A CAPI library that passes everything to the real libcapi20 but can be
   told to refuse the put of one kind of request with a given info, as a
   full queue or a lost peer would: capifake_fail_put(command, info), with
   info 0 to stop refusing; a subcommand in bits 8 to 15 of command (say
   0x83 for a response) refuses that instead of the request. The adapter loads it by the profile's
   capi_library; a test reaches the switch through dlopen of the same
   path. */
#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <sys/time.h>

#define EXPORT __attribute__((visibility("default")))

static void* g_lib;
__attribute__((constructor)) static void load(void) { g_lib = dlopen("libcapi20.so.3", RTLD_NOW | RTLD_LOCAL); }

static void* real(const char* name) { return g_lib ? dlsym(g_lib, name) : NULL; }

static volatile unsigned g_command, g_info;

EXPORT void capifake_fail_put(unsigned command, unsigned info) {
  __atomic_store_n(&g_command, command, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_info, info, __ATOMIC_SEQ_CST);
}

EXPORT unsigned capi20_put_message(unsigned appl, unsigned char* m) {
  const unsigned info = __atomic_load_n(&g_info, __ATOMIC_SEQ_CST);
  const unsigned command = __atomic_load_n(&g_command, __ATOMIC_SEQ_CST);
  const unsigned subcommand = command >> 8 ? command >> 8 : 0x80;
  if (info && m[4] == (command & 0xFF) && m[5] == subcommand) return info;
  unsigned (*f)(unsigned, unsigned char*) = (unsigned (*)(unsigned, unsigned char*))real("capi20_put_message");
  return f ? f(appl, m) : 0x1101;
}

#define FORWARD(ret, name, params, args, fail)          \
  EXPORT ret name params {                              \
    ret(*f) params = (ret(*) params)real(#name);        \
    return f ? f args : fail;                           \
  }

FORWARD(unsigned, capi20_isinstalled, (void), (), 0x1009)
FORWARD(unsigned, capi20_register, (unsigned a, unsigned b, unsigned c, unsigned* appl), (a, b, c, appl), 0x1009)
FORWARD(unsigned, capi20_release, (unsigned appl), (appl), 0x1101)
FORWARD(unsigned, capi20_get_message, (unsigned appl, unsigned char** m), (appl, m), 0x1101)
FORWARD(unsigned, capi20_waitformessage, (unsigned appl, struct timeval* t), (appl, t), 0x1101)
FORWARD(unsigned char*, capi20_get_manufacturer, (unsigned c, unsigned char* b), (c, b), NULL)
FORWARD(unsigned char*, capi20_get_version, (unsigned c, unsigned char* b), (c, b), NULL)
FORWARD(unsigned char*, capi20_get_serial_number, (unsigned c, unsigned char* b), (c, b), NULL)
FORWARD(unsigned, capi20_get_profile, (unsigned c, unsigned char* b), (c, b), 0x1009)

#define FORWARD_VOID(name, params, args)         \
  EXPORT void name params {                      \
    void(*f) params = (void(*) params)real(#name); \
    if (f) f args;                               \
  }

FORWARD_VOID(capi20ext_set_driver, (char* driver), (driver))
FORWARD_VOID(capi20ext_set_host, (char* host), (host))
FORWARD_VOID(capi20ext_set_port, (int port), (port))
FORWARD_VOID(capi20ext_set_tracelevel, (int level), (level))
FORWARD_VOID(register_dbg_vprintf, (void (*fn)(const char*, va_list)), (fn))
