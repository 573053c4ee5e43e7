// fuzzsupport.h - what every fuzz target of the suite shares.
//
// A target defines LLVMFuzzerTestOneInput and is linked twice: with
// libFuzzer (scripts/fuzz, clang) to search for new inputs, and with
// replay_main.cpp into a plain program that feeds it every file of its saved
// corpus, so the normal test builds replay the corpus under the sanitizers.
//
// FuzzRoot gives the process a private root folder of its own (ZUVA_ROOT,
// removed again at exit) with logging switched off, so a target may write
// profile, hosts and audio files without touching anything outside it and
// without filling a log with the complaints of hostile inputs. FuzzCheck
// aborts with a message when a property a target checks does not hold, which
// both drivers report as a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The private root folder (with a trailing slash); made on the first call.
const std::string& FuzzRoot();

// Writes the bytes to a file (replacing it); aborts when that fails, since
// every later step of the target would test nothing.
void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size);

// A connection whose peer sent the input and closed its side: `fd` is the
// reading end (non-blocking). The input goes into the socket before the
// target reads (its buffers are sized for it; what does not fit is
// dropped). Both ends are closed with the object.
struct FuzzConnection {
  int fd = -1;
  int peer = -1;
  FuzzConnection(const uint8_t* data, size_t size);
  ~FuzzConnection();
  FuzzConnection(const FuzzConnection&) = delete;
  FuzzConnection& operator=(const FuzzConnection&) = delete;
};

[[noreturn]] void FuzzFail(const char* file, int line, const char* what);
#define FuzzCheck(cond) ((cond) ? (void)0 : FuzzFail(__FILE__, __LINE__, #cond))
