// capidispatch_fuzz.cpp - the CAPI adapter's message dispatch on messages
// from the line.
//
// The input is cut into CAPI messages by their own length fields (the last
// one takes what is left) and each is dispatched as the message thread
// does, over a connection table with an outgoing request pending, a call
// with its B channel up and a ringing call. A stand-in takes the place of
// the CAPI library and accepts every response the adapter sends.
#include <cstring>

#include "audio/capi/capiconn.h"
#include "audio/capi/capilib.h"
#include "audio/capi/capilog.h"
#include "audio/capi/capiloop.h"
#include "audio/capi/capimsg.h"
#include "fuzz/fuzzsupport.h"

namespace {

unsigned Put(unsigned, unsigned char* m) {
  // The library reads the message by its length field; so does this.
  const size_t n = size_t(m[0] | m[1] << 8);
  FuzzCheck(n >= 8);
  volatile unsigned char last = m[n - 1];
  (void)last;
  return 0;
}

int Callback(int, int, int, int, const void*) { return 0; }

void SetController(int n) {
  CapiController& c = CapiGetTables().controllers[n];
  memset(c.profile, 0, sizeof c.profile);
  c.profile[2] = 2;      // B channels
  c.profile[4] = 0x19;   // DTMF, supplementary services
  c.profile[8] = 0x13;   // B1, B2, B3 masks
  c.profile[12] = 0x13;
  c.profile[16] = 0x31;
  Store(c.listenState, 0);
}

void Setup() {
  static bool done = [] {
    FuzzRoot();
    CapiLogSetSettings({1, 0, 0});
    static CapiFunctions f{};
    f.put = Put;
    CapiLibInstall(&f);
    CapiGetGlobals().appl = 1;
    CapiGetGlobals().extensionId = kCapiExtTeSystems;
    CapiTables& t = CapiGetTables();
    t.controllerCount = 2;
    SetController(1);
    SetController(2);
    CapiSetServices();
    CapiSetCallback(Callback);
    return CapiAllocTable(8);
  }();
  FuzzCheck(done);
  for (int i = 0; i < 8; ++i) CapiFreeConnection(i);
  CapiConnection* c = CapiGetTables().connections;
  const int pending = AllocConnection(), up = AllocConnection(), ringing = AllocConnection();
  Store(c[pending].flags, kConnOutgoing);
  Store(c[up].plci, 0x0101u);
  Store(c[up].ncci, 0x10101u);
  Store(c[up].state, CAPI_CONNECT_B3_ACTIVE);
  c[up].sendSlots[0].inUse = 1;
  c[up].sendSlots[0].length = 160;
  c[up].slotsInUse = 1;
  c[up].bytesOutstanding = 160;
  Store(c[ringing].plci, 0x0201u);
  Store(c[ringing].state, CAPI_CONNECT);
  Store(c[ringing].flags, kConnSignalled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  while (size >= 8) {
    size_t n = size_t(data[0] | data[1] << 8);
    if (n < 8 || n > size) n = size;
    CapiDispatch(data, n);
    data += n;
    size -= n;
  }
  CapiJoinThreads();
  return 0;
}
