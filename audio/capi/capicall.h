// capicall.h - the life of a call in the CAPI adapter: ringing and
// answering incoming calls, placing outgoing ones, the indications of a
// connection, the receive path, the play buffer with its sending thread,
// DTMF, and clearing.
//
// The handlers run on the message thread; an incoming call rings on a
// thread of its own, a playing channel sends from its sending thread. A
// thread that keeps a channel number checks the record's generation, so it
// never acts on a later call that took the same record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/capi/capimsg.h"

// The hand-over of one CONNECT_IND from the message thread to its ring
// thread: the ring thread sets it once the record is taken (or the call is
// given up), and the message thread, waiting for that, goes on at once.
class CapiRingTaken {
 public:
  void Set() {
    std::lock_guard<std::mutex> g(mu_);
    taken_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return taken_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
};

// The ring thread of one CONNECT_IND.
void CapiRingCall(std::vector<uint8_t> message, std::shared_ptr<CapiRingTaken> taken);

// Handlers of the message thread.
void CapiOnConnectConf(CapiReader& r);
// Indications of calls (everything but CONNECT_IND and MANUFACTURER_IND).
void CapiOnCallIndication(CapiReader& r);
// A confirmation of SELECT_B_PROTOCOL, DISCONNECT or a facility, for the
// call's part of it.
void CapiOnDisconnectConf(int channel);
// FACILITY_CONF of the DTMF selector: detection has started (DTMF
// information 0 in the parameter) or not; either way it is no longer
// starting, so a waiting first play goes on.
void CapiOnDtmfConf(int channel, uint16_t info, const uint8_t* parameter, size_t length);

// The exports that drive calls (audio/audioapi.h).
int CapiConnect(const char* called, const char* calling, int restrict, int channelRef, int type,
                const char* faxStationId);
int CapiHangup(int channel);
int CapiReconnect(int channel, int type, const char* faxStationId);
int CapiSendData(int channel, const void* data, int length, int format);
int CapiSendFile(int channel, const char* path, int format);
int CapiSendDtmf(int channel, const char* digits);
// Bridges two calls inside the adapter (transfer mode 5): each forwards
// what it receives to the other, unchanged, while both are connected.
int CapiBridge(int first, int second);

// Builds and sends CONNECT_REQ for a record: 0 or the put result.
int MakeConnectReq(int channel, unsigned controller, const char* called, const char* calling, int restrict,
                   int type);

// The line conversions with the channel's receive and send volume (per
// cent); results beyond the 16-bit range saturate.
void CapiAlawToPcm(int volume, const uint8_t* line, int16_t* samples, size_t count);
void CapiPcmToAlaw(int volume, const int16_t* samples, uint8_t* line, size_t count);

// For tests: the step of the ring wait (default 100 ms; the rounds keep
// their 31 and 26 steps).
void CapiSetRingStep(int ms);
