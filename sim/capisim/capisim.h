// capisim: a simulated CAPI controller that the real libcapi20 reaches
// through its remote-CAPI module on a loopback TCP port. The engine runs one
// poll loop on a thread of its own; every public call is safe from any
// thread and throws nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/capisim/codec.h"

namespace capisim {

// One controller as GET_PROFILE and friends describe it.
struct Controller {
  uint16_t bChannels = 2;
  // Bit 0 internal controller, 3 DTMF, 4 supplementary services, 7 line
  // interconnect.
  uint32_t globalOptions = 0x01 | 0x08 | 0x10;
  uint32_t b1Protocols = 0x03;        // 64 kbit/s HDLC and transparent
  uint32_t b2Protocols = 0x03;        // X.75 and transparent
  uint32_t b3Protocols = 0x01;        // transparent
  std::string manufacturer = "capisim";
  uint32_t versionMajor = 2, versionMinor = 0;
  uint32_t manufacturerMajor = 1, manufacturerMinor = 0;
  std::string serial = "0000001";
  // Info word of GET_PROFILE: 0 reads the profile, anything else is a
  // profile that cannot be read.
  uint16_t profileInfo = 0;
  // How LISTEN_REQ is answered: info `listenInfo`, or not at all.
  bool answerListen = true;
  uint16_t listenInfo = 0;
  // Info of the DTMF facility's confirmations (0: done).
  uint16_t dtmfInfo = 0;
  // Supplementary services (selector 3): the mask Get Supported Services
  // reports, whether it is answered at all, and the info of Listen.
  uint32_t supplementaryServices = 0;
  bool answerSupportedServices = true;
  uint16_t supplementaryListenInfo = 0;
  // Line interconnect (selector 5): the services mask and the limits its
  // query reports (interconnects per controller and per call, participants
  // per controller and per call).
  uint32_t interconnectServices = 0x00000003;
  uint32_t interconnectLimits[4] = {15, 1, 30, 1};
};

// One supplementary-service (selector 3) or line-interconnect (selector 5)
// request of the adapter.
struct SupplementaryRequest {
  uint32_t ident = 0;
  uint16_t function = 0;
  std::vector<uint8_t> parameter;  // the service-specific struct's bytes
  uint16_t selector = 3;
};

// How the network answers a supplementary service or line interconnect:
// the confirmation's service info (not 0: failed, nothing follows), then
// the indication's info (not 0: failed, nothing changes), or no answer.
struct ServiceOutcome {
  bool answer = true;
  uint16_t confirmInfo = 0;
  uint16_t indicationInfo = 0;
};

// How the far end of an outgoing call behaves.
struct Outcome {
  enum Kind { Answer, Busy, NoAnswer, Refuse };
  Kind kind = Answer;
  // Until the far end answers, is found busy, or the network gives up.
  std::chrono::milliseconds delay{0};
  // Refuse: the info of CONNECT_CONF.
  uint16_t info = 0x2003;
  // With ALERTING the network reports in-band information (progress
  // indicator 8): the adapter may bring up B3 before the answer and hear
  // tones and announcements (Play).
  bool inBand = false;
  // Reason of the DISCONNECT_IND when the adapter clears the call.
  uint16_t clearReason = 0;
};

// How the adapter's DATA_B3_REQs are confirmed.
struct DataConfirm {
  enum Mode { AtOnce, LinePace, Late, Never, Error };
  Mode mode = AtOnce;
  // LinePace: each block when the line has carried it (8000 bytes a
  // second, one after the other); Late: this long after it came.
  std::chrono::milliseconds late{0};
  uint16_t info = 0x300D;  // Error: the info of DATA_B3_CONF
};

// Digits the adapter sent with the DTMF facility.
struct SentDtmf {
  std::string digits;
  uint16_t toneMs = 0;
  uint16_t gapMs = 0;
};

// The far end of a call as a fax station (B3 protocol 4 or 5).
struct FaxParty {
  std::string stationId = "+49 30 9999";  // sent in the NCPIs
  uint16_t rate = 14400;
  uint16_t resolution = 1;  // options of the NCPI: 1 high (fine)
  // SFF sent in blocks of at most 2048 bytes, one every `blockInterval`,
  // once the fax connection is up; empty: the station receives.
  std::vector<uint8_t> document;
  std::chrono::milliseconds blockInterval{20};
  // Reason of the DISCONNECT_B3_IND that ends the fax: 0 or 0x33xx.
  uint16_t reason = 0;
  // The extended fax information (MANUFACTURER_IND) for an adapter that
  // asked for it: page statistics and the T.30 error code.
  uint32_t lines = 0, errors = 0, retransmitted = 0;
  uint16_t t30Error = 0;
};

struct Options {
  int port = 0;  // 0: the kernel picks a free loopback port
  std::vector<Controller> controllers{Controller{}};
  // An indication not answered within this long is a protocol error
  // (0: never; PendingResponses shows what is owed).
  std::chrono::milliseconds responseLimit{0};
  // The line ran dry and the adapter's next block came within this long:
  // an underrun (a stream that stalled). A longer pause is the end of one
  // stream and the start of another.
  std::chrono::milliseconds underrunWindow{1000};
};

// An incoming call as the network offers it.
struct IncomingCall {
  unsigned controller = 1;
  uint16_t cip = 1;  // speech
  std::string called;
  std::string calling;
  uint8_t calledType = 0x81;     // type/plan: unknown, ISDN
  uint8_t callingType = 0x01;    // type/plan: unknown, ISDN
  uint8_t callingPresentation = 0x80;  // allowed, user provided, verified
  // Contents of the BC, LLC and HLC elements (empty: none).
  std::vector<uint8_t> bc, llc, hlc;
};

// What the adapter did with one call.
struct CallRecord {
  uint32_t plci = 0;
  bool offered = false;        // CONNECT_IND went out
  bool alerted = false;        // ALERT_REQ came
  bool active = false;         // CONNECT_ACTIVE_IND went out
  bool b3Active = false;       // CONNECT_B3_ACTIVE_IND went out
  bool cleared = false;        // DISCONNECT_IND went out
  int rejectValue = -1;        // of CONNECT_RESP
  bool outgoing = false;       // CONNECT_REQ of the adapter
  std::string number;          // called number of an outgoing call
  // The B protocol struct the adapter last chose (CONNECT_REQ, CONNECT_RESP,
  // SELECT_B_PROTOCOL_REQ); empty is CAPI's default.
  std::vector<uint8_t> bProtocol;
  std::vector<uint8_t> played;  // payload of the adapter's DATA_B3_REQs
  bool dtmfListening = false;
  std::vector<SentDtmf> dtmf;
  bool held = false;             // Hold succeeded, not yet retrieved
  bool conference = false;       // in a three-party conference
  uint32_t transferredWith = 0;  // ECT succeeded with that call (PLCI)
  uint32_t interconnected = 0;   // line interconnect with that call (PLCI)
  std::string deflectedTo;       // call deflection succeeded to that number
  // Fax: the adapter's own station id (from its B3 configuration), the SFF
  // it sent (whole once its fax connection ended), and that it ended.
  std::string faxStationId;
  std::vector<uint8_t> faxReceived;
  bool faxEnded = false;
  // Times the line ran dry between the adapter's blocks (Options).
  unsigned underruns = 0;
};

class Sim {
 public:
  explicit Sim(Options options = {});
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // Binds 127.0.0.1 and starts the loop; false and `error` on failure.
  bool Start(std::string* error);
  void Stop();
  int Port() const { return port_; }

  // Number of applications registered and still connected.
  size_t Applications() const;

  // Offers a call to the application listening on its controller for its
  // CIP; the PLCI, or 0 when none listens (nothing is sent then).
  uint32_t Ring(const IncomingCall& call);
  // Brings up the B3 connection from the network side (CONNECT_B3_IND).
  bool ConnectB3(uint32_t plci);
  // Sends `data` as one DATA_B3_IND; false without an active B3 connection.
  bool SendData(uint32_t plci, const std::vector<uint8_t>& data);
  // Makes the far end of a call a fax station. On a call without a fax B
  // protocol it sends the fax tone (DTMF "X") and waits for the adapter to
  // turn to fax (DISCONNECT_B3_REQ, SELECT_B_PROTOCOL_REQ), then brings up
  // the fax connection itself (CONNECT_B3_IND); once the fax connection is
  // up it sends its document and ends with DISCONNECT_B3_IND, or receives
  // until the adapter ends it.
  bool SetFax(uint32_t plci, FaxParty party);
  // The network clears: DISCONNECT_B3_IND (if B3 is up, with `b3Reason`),
  // then DISCONNECT_IND; a call joined by line interconnect is cleared
  // with it.
  bool HangUp(uint32_t plci, uint16_t reason, uint16_t b3Reason = 0);

  // Plays line bytes (bit-reversed A-law for speech) to the adapter in
  // DATA_B3_INDs of `block` bytes, one every `interval`; false without an
  // active B3 connection. A new Play follows what is still queued.
  bool Play(uint32_t plci, const std::vector<uint8_t>& bytes, size_t block = 160,
            std::chrono::milliseconds interval = std::chrono::milliseconds(20));
  // Line silence (bit-reversed A-law) for `duration`, as Play sends it.
  bool PlaySilence(uint32_t plci, std::chrono::milliseconds duration);
  // Bytes still queued by Play.
  size_t Queued(uint32_t plci) const;
  void SetDataConfirm(DataConfirm confirm);

  // Received digits as the DTMF facility indicates them (selector 1).
  bool SendDtmf(uint32_t plci, const std::string& digits);
  // An INFO_IND of any number and element to a PLCI or a bare controller.
  bool SendInfo(uint32_t ident, uint16_t infoNumber, const std::vector<uint8_t>& element);
  // The outcome of a supplementary service (selector 3: Hold 2, Retrieve 3,
  // ECT 6, 3PTY Begin 7 and End 8, call deflection 0x000D) or of line
  // interconnect (selector 5: connect 1, disconnect 2); success when not set.
  void SetServiceOutcome(uint16_t selector, uint16_t function, ServiceOutcome outcome);
  // A supplementary-service indication (selector 3) of any function and
  // parameter to a PLCI or a bare controller: call forwarding and message
  // waiting notifications.
  bool SendSupplementary(uint32_t ident, uint16_t function, const std::vector<uint8_t>& parameter);
  // The far end of outgoing calls to `number`; calls to numbers not set are
  // answered at once.
  void SetOutcome(const std::string& number, Outcome outcome);

  // Clearing in the wrong order on request: DISCONNECT_IND before
  // DISCONNECT_B3_IND.
  void SetBrokenClearing(bool broken);
  // Declares faults of the adapter's responses to indications of `command`
  // expected: such a response may be missing (none is owed), repeated or
  // misaddressed without a protocol error. Applies to indications sent
  // from now on.
  void ExpectResponseFaults(uint8_t command, bool expected = true);
  // Options::responseLimit and Options::underrunWindow, changed while
  // running (for indications and blocks from now on).
  void SetResponseLimit(std::chrono::milliseconds limit);
  void SetUnderrunWindow(std::chrono::milliseconds window);

  // Faults of the peer: while silent, the adapter's messages are logged but
  // nothing is answered; DropApplications closes every application's
  // connection (a dead peer).
  void SetSilent(bool silent);
  void DropApplications();

  // Sends bytes as one frame to the n-th connected application, well formed
  // or not (for tests of the adapter's checks).
  bool SendRaw(size_t application, const std::vector<uint8_t>& body);

  // The latest call under that PLCI (PLCIs of cleared calls come again).
  std::optional<CallRecord> Call(uint32_t plci) const;

  // Every message the adapter sent, decoded, in order.
  std::vector<Message> Received() const;
  // The first message of the given kind at index `from` or later of the
  // received log, waiting at most `limit` for it.
  std::optional<Message> WaitFor(uint8_t command, uint8_t subcommand,
                                 std::chrono::milliseconds limit, size_t from = 0) const;
  // Every supplementary-service request, in order.
  std::vector<SupplementaryRequest> SupplementaryRequests() const;
  // Ill-formed, unexpected or misaddressed messages of the adapter.
  std::vector<std::string> ProtocolErrors() const;
  // Indications still waiting for the adapter's response, by name.
  std::vector<std::string> PendingResponses() const;

  // Called with a line for each thing the adapter did to a call, in the
  // engine's thread and under its lock (so it must not call the engine):
  //   answered <plci>; rejected <plci> <value>; alerted <plci>;
  //   dialled <plci> <number>; refused <number> (a CONNECT_REQ confirmed
  //   with an error); b3-up <plci>; dtmf-sent <plci> <digits>;
  //   held <plci>; retrieved <plci>; transferred <plci> <plci>;
  //   conference <plci> <plci>; conference-end <plci> <plci>;
  //   deflected <plci> <number>; interconnected <plci> <plci>;
  //   interconnect-end <plci> <plci>; fax-end <plci> <reason>;
  //   underrun <plci>;
  //   hangup <plci> (the adapter clears); cleared <plci> <reason>;
  //   error <what> (a protocol error).
  void SetEventHook(std::function<void(const std::string&)> hook);

  // Waits until `done` (which may call the queries above) is true, checking
  // it after every round of the engine's loop; false after `limit`.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) const;

 private:
  struct App;
  struct CallState;
  struct Pending {
    uint8_t command;
    uint16_t number;
    uint32_t ident;
    uint16_t dataHandle;
    // A CONNECT_IND whose call the network cleared before the answer: a
    // late CONNECT_RESP is taken, but none is owed.
    bool void_ = false;
  };

  void Loop();
  void OnReadable(App& app);
  void OnFrame(App& app, const std::vector<uint8_t>& body);
  void OnManagement(App& app, const std::vector<uint8_t>& body);
  void OnMessage(App& app, const Message& m, std::vector<uint8_t> payload);
  void OnResponse(App& app, const Message& m);
  void Confirm(App& app, const Message& req, std::vector<Param> params);
  void Indicate(App& app, Message m, uint32_t ident, uint16_t dataHandle = 0);
  void SendFrame(App& app, const std::vector<uint8_t>& body);
  void Clear(CallState& call, uint16_t reason, uint16_t b3Reason = 0);
  void OnConnectReq(App& app, const Message& m);
  void OnFacilityReq(App& app, const Message& m, CallState* call);
  void OnSupplementaryReq(App& app, const Message& m);
  void OnInterconnectReq(App& app, const Message& m);
  // FACILITY_CONF of selector 3 or 5.
  void ConfirmService(App& app, const Message& m, uint16_t selector, uint16_t function, uint16_t info,
                      const std::vector<uint8_t>& answer);
  // FACILITY_IND of a selector: {function, {info}} or {function, parameter}.
  void FacilityInd(CallState& call, uint16_t selector, uint16_t function, const std::vector<uint8_t>& parameter);
  ServiceOutcome OutcomeOf(uint16_t selector, uint16_t function) const;
  void After(std::chrono::milliseconds delay, uint32_t plci, std::function<void(CallState&)> fn);
  bool ChannelFree(unsigned controller) const;
  void PlayNext(CallState& call);
  // The B3 connection comes up (CONNECT_B3_ACTIVE_IND) or goes down
  // (DISCONNECT_B3_IND): with the fax NCPI on a fax connection.
  void B3Active(CallState& call);
  void B3Down(CallState& call, uint16_t reason);
  void ConnectB3Locked(CallState& call);
  // Queues the fax station's document in blocks of at most 2048 bytes.
  void FaxSend(CallState& call);
  // The adapter chose a B protocol: kept, and checked for fax.
  void ChooseBProtocol(CallState& call, const Param& bProtocol);
  std::vector<uint8_t> FaxNcpi(const CallState& call) const;
  void OnManufacturerReq(App& app, const Message& m);
  void FaxInformation(CallState& call);
  bool SendDataLocked(CallState& call, const std::vector<uint8_t>& data);
  App* Listener(unsigned controller, uint16_t cip);
  // A new call on the controller under the lowest PLCI no live call holds.
  CallState* NewCall(App& app, unsigned controller);
  void Error(const std::string& what);
  void Event(const std::string& line);
  CallState* FindCall(uint32_t plciOrNcci);
  const Controller* Ctrl(unsigned n) const;

  Options options_;
  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  bool stop_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<App>> apps_;
  std::map<uint32_t, std::unique_ptr<CallState>> calls_;
  std::map<std::string, Outcome> outcomes_;
  DataConfirm dataConfirm_;
  bool silent_ = false;
  bool brokenClearing_ = false;
  std::set<uint8_t> toleratedResponses_;
  uint64_t nextAppId_ = 1;
  std::vector<SupplementaryRequest> supplementary_;
  std::map<uint32_t, ServiceOutcome> serviceOutcomes_;  // selector << 16 | function
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  uint16_t nextDataHandle_ = 1;
  std::vector<Message> received_;
  std::vector<std::string> errors_;
  uint64_t rounds_ = 0;
  std::function<void(const std::string&)> hook_;  // loop rounds, for WaitUntil
};

}  // namespace capisim
