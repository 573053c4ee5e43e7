// conformance.h - the adapter conformance test: what every audio adapter of
// the suite must do to satisfy audio/audioapi.h.
//
// The tests (conformance.cpp) load the adapter with dlopen, bind the 17
// exports and GetInfo by name, register a recording callback and drive calls
// through a ConformanceLine: the far side of the line the adapter serves (the
// simulated line's socket, or the simulated CAPI controller). A test program
// for one adapter links conformance.cpp with a file that defines
// ConformanceLineMake for its line.
#pragma once

#include <memory>
#include <string>

class ConformanceLine {
 public:
  virtual ~ConformanceLine() = default;
  // Path of the adapter plug-in to test.
  virtual std::string AdapterPath() = 0;
  // Called after AudioOpen succeeded: reach the line's control side.
  virtual bool Attach() = 0;
  // Called before AudioClose.
  virtual void Detach() = 0;
  // Shortens the ring rounds (first ring, interval) for tests that do not
  // measure them; a line that cannot do so may ignore it.
  virtual void FastRings() = 0;
  // An incoming call; returns the line's id for it, -1 on failure. Empty
  // numbers are absent.
  virtual int Ring(int type, const std::string& caller, const std::string& called,
                   const std::string& redirecting) = 0;
  virtual bool RemoteHangup(int call, int cause) = 0;
  virtual bool Dtmf(int call, const std::string& digits) = 0;
  // The caller sends this raw 16-bit PCM (8 kHz) file.
  virtual bool SendAudio(int call, const std::string& path) = 0;
  // How placed calls to the number go: "answer", "busy", "reject" or
  // "noanswer", then optionally the delay to alerting and to the answer
  // ("none": never answered) in ms, "cause <c>" (busy, reject) and
  // "clear <c>", the cause the line reports when the adapter clears.
  virtual bool SetOutcome(const std::string& number, const std::string& outcome) = 0;
  // The network refuses "hold", "retrieve" or "transfer" with this info
  // value (0: no longer).
  virtual bool Refuse(const std::string& service, int info) = 0;
  // Sent data blocks stay unconfirmed this long.
  virtual bool ConfirmDelay(int ms) = 0;
  // The line's id of the next call the adapter places (waits for it).
  virtual int PlacedCall(int timeoutMs) = 0;
  // Everything the adapter played into the call so far, as 16-bit samples
  // for speech (raw bytes otherwise); after the call's clearing, what it
  // played until then.
  virtual std::string Played(int call) = 0;
  // 16-bit samples as they come out of the line's coding (a lossy line
  // changes them); the audio compared against the file.
  virtual std::string LineCoded(const std::string& samples) { return samples; }
  // The number a call was deflected to ("" when not deflected), waiting up
  // to timeoutMs.
  virtual std::string DeflectedTo(int call, int timeoutMs) = 0;
};

// Defined by the adapter's test program.
std::unique_ptr<ConformanceLine> ConformanceLineMake();
