// capilib.h - the CAPI 2.0 library, bound at run time.
//
// The adapter links nothing of CAPI: AudioOpen loads the Linux library
// (libcapi20.so.3 unless the profile names another) with dlopen and binds
// its ten functions by their capi20_* names. Loading at open and never at
// load matters: the plug-in scan loads every adapter, and the library's
// constructor ends the process when it finds /dev/shm unusable.
//
// The wrappers below hide the Linux signatures (no buffer size at register,
// a time-out on the wait, version as four 32-bit words). The remote-CAPI
// setters of the library are bound when present and fed from the profile
// before the first call, so the profile, not $HOME/.capi20rc, picks the
// peer. A stand-in table can be installed instead of a library (tests and
// the fuzz target); every wrapper then calls the stand-in.
#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>

struct CapiFunctions {
  unsigned (*isinstalled)();
  unsigned (*reg)(unsigned maxConnections, unsigned maxBlocks, unsigned maxSize, unsigned* appl);
  unsigned (*release)(unsigned appl);
  unsigned (*put)(unsigned appl, unsigned char* message);
  unsigned (*get)(unsigned appl, unsigned char** message);
  unsigned (*wait)(unsigned appl, struct timeval* timeout);
  unsigned char* (*manufacturer)(unsigned ctrl, unsigned char* out);
  unsigned char* (*version)(unsigned ctrl, unsigned char* out);
  unsigned char* (*serial)(unsigned ctrl, unsigned char* out);
  unsigned (*profile)(unsigned ctrl, unsigned char* out);
  // Bound when present.
  void (*setDriver)(char* driver);
  void (*setHost)(char* host);
  void (*setPort)(int port);
  void (*setTrace)(int level);
  void (*registerDbg)(void (*fn)(const char* format, va_list args));
  int (*fileno)(unsigned appl);
};

// Loads `name` and binds the functions: 0, or -20 after logging the reason
// ("Initializing CAPI functions of DLL failed" when one is missing, and the
// library is unloaded again). Does nothing when a library or a stand-in is
// bound already.
int CapiLibLoad(const char* name);
void CapiLibUnload();
bool CapiLibLoaded();
// Binds a stand-in table instead of a library (null: none).
void CapiLibInstall(const CapiFunctions* functions);

// Points the library at the peer named by `remote` ("rcapi 127.0.0.1 2662":
// driver, host, port; empty leaves the library's own choice) and keeps its
// trace quiet; its debug lines go to the adapter log at level 3.
void CapiLibConfigure(const char* remote);

unsigned CapiInstalled();
unsigned CapiRegister(unsigned maxConnections, unsigned maxBlocks, unsigned maxSize, unsigned* appl);
unsigned CapiRelease(unsigned appl);
// The message's 16-bit length field tells its size; the buffer must hold
// 2 bytes more (and a DATA_B3_REQ's payload behind the message), which the
// library reads or writes.
unsigned CapiPut(unsigned appl, uint8_t* message);
unsigned CapiGet(unsigned appl, uint8_t** message);
// The descriptor the library receives the application's messages on, which
// is readable when the wait would report a message; -1 when the library (or
// the stand-in) has none to show.
int CapiFileno(unsigned appl);
// 0 when a message is there, else the library's value after `ms`.
unsigned CapiWait(unsigned appl, int ms);
// Four 32-bit words: CAPI major, minor, manufacturer major, minor; 0 or an
// info value.
unsigned CapiGetVersion(uint32_t out[4]);
unsigned CapiGetManufacturer(char out[64]);
// 64 bytes; controller 0 writes only the 16-bit number of controllers.
unsigned CapiGetProfile(unsigned ctrl, uint8_t out[64]);
