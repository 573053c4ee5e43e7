/*
 * Plays the adapter's end of a remote CAPI connection on a loopback TCP port, with calls, B3
 * connections, faxes and supplementary services that exist only as records. One thread runs the
 * loop: it reads frames, sorts them into management commands, requests and responses, and runs the
 * timers that make calls progress. Requests are answered by confirmations; what the network does
 * goes out as indications, which are remembered until the application responds. The public methods
 * act as the network or the far party from other threads, sharing calls, applications and timers
 * with the loop under one mutex, which the helpers behind them expect to be held. The connection
 * must be registered before CAPI messages are taken, and data needs a B3 connection that is up.
 */
#include "sim/capisim/capisim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstring>

namespace capisim {
namespace {

// Private commands of the library's remote-CAPI module (command, subcommand
// 0xFF): each request is answered with the command byte plus one.
constexpr uint8_t kRegister = 0xF2;
constexpr uint8_t kManufacturerInfo = 0xFA;
constexpr uint8_t kVersion = 0xFC;
constexpr uint8_t kSerial = 0xFE;
constexpr uint8_t kProfile = 0xE0;
constexpr uint8_t kManagementSub = 0xFF;

// CAPI has one info value for an illegal controller, PLCI or NCCI, so both names carry 0x2002 and
// differ only in which part of the address was wrong.
constexpr uint16_t kIllegalController = 0x2002;
constexpr uint16_t kIllegalIdent = 0x2002;
constexpr uint16_t kSelectorDtmf = 1;
constexpr uint16_t kSelectorSupplementary = 3;
constexpr uint16_t kSelectorInterconnect = 5;
constexpr uint16_t kWrongState = 0x2001;     // message not supported in current state
constexpr uint16_t kIllegalCoding = 0x2007;  // illegal message parameter coding
constexpr uint16_t kServiceNotSupported = 0x300E;
// Supplementary-service functions (selector 3) and line interconnect's
// (selector 5).
constexpr uint16_t kHold = 0x0002, kRetrieve = 0x0003, kEct = 0x0006, k3ptyBegin = 0x0007, k3ptyEnd = 0x0008,
                   kDeflect = 0x000D;
constexpr uint16_t kConnectLine = 0x0001, kDisconnectLine = 0x0002;
constexpr uint16_t kNormalClearing = 0x3490;
constexpr uint16_t kCipFax = 17;
constexpr size_t kFaxBlock = 2048;
// The manufacturer extension with extended fax information, and its feature.
constexpr uint32_t kFaxExtension = 0x54452D53;
constexpr uint16_t kFeatureFax = 12;
constexpr uint16_t kInfoAlerting = 0x8001;
constexpr uint16_t kInfoProgress = 0x001E;
// Disconnect reasons: network causes 0x34xx.
constexpr uint16_t kNoChannel = 0x34A2;
// The low byte is the network's cause with its top bit set: cause 17, user busy, gives 0x91, cause
// 19 gives 0x93, and cause 34 gives the 0xA2 above.
constexpr uint16_t kUserBusy = 0x3491;
constexpr uint16_t kNoAnswer = 0x3493;

// Appends the low n bytes of v, lowest first, and drops the rest: PutLe(out, 0x3490, 2) adds 0x90,
// then 0x34. n must not exceed 8, as a longer shift would be undefined.
void PutLe(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// The caller must know that four bytes are there. The top byte is made unsigned before the shift,
// since as an int a value of 0x80 or more would run into the sign bit.
uint32_t GetLe32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

Param Number(Param::Kind kind, uint64_t v) {
  Param p;
  p.kind = kind;
  p.value = v;
  return p;
}

// Called/calling party number elements: type/plan octet(s), then digits.
std::vector<uint8_t> PartyNumber(std::initializer_list<uint8_t> head, const std::string& digits) {
  std::vector<uint8_t> v(head);
  v.insert(v.end(), digits.begin(), digits.end());
  return v;
}

// An NCCI is the PLCI with a connection number in its upper half, so the mask turns either one
// into the key of calls_: 0x10101 and 0x0101 both give 0x0101.
uint32_t PlciOf(uint32_t ident) { return ident & 0xFFFF; }

// The B3 protocol of a decoded B protocol struct; 0 (transparent) for the
// default.
uint16_t B3Of(const Param& bProtocol) {
  return bProtocol.shaped && bProtocol.fields.size() >= 3 ? uint16_t(bProtocol.fields[2].value) : 0;
}

}  // namespace

// One connection, registered or not. An fd of -1 marks it as closed; the entry itself stays until
// Loop removes it at the end of the round, so that pointers to it hold until then.
struct Sim::App {
  uint64_t id = 0;  // for timers, which must not hold a pointer to it
  int fd = -1;
  bool registered = false;
  FrameReader reader;
  uint16_t maxB3Connections = 0, maxB3Blocks = 0, maxB3Size = 0;
  std::map<unsigned, uint32_t> listenCip;  // controller -> CIP mask
  std::map<unsigned, uint32_t> faxInformation;  // controller -> selector mask asked for
  // Numbers the indications of this application. A response is matched by this number together
  // with the command; after 65535 it starts again at 0.
  uint16_t nextNumber = 1;
  // Indications still waiting for their response: Indicate adds them, OnResponse takes them out.
  // An entry marked void_ may go unanswered without being reported.
  std::vector<Pending> pending;
};

// One call, held in calls_ under its PLCI. It stays after the call is cleared, so that its record
// can still be read, until NewCall gives the PLCI to another call. app becomes null when the
// application's connection closes, so it must be checked before anything is sent.
struct Sim::CallState {
  CallRecord record;
  App* app = nullptr;
  unsigned controller = 1;
  bool b3Up = false;
  uint16_t b3Protocol = 0;  // of the B protocol chosen, for its NCPIs
  uint16_t cip = 0;
  std::optional<FaxParty> fax;
  bool faxSending = false;
  bool b3ActiveNow = false;  // CONNECT_B3_ACTIVE_IND out, B3 not down since
  bool inBand = false;       // progress indicator 8 went out: B3 before the answer
  uint16_t clearReason = 0;  // of the DISCONNECT_IND when the adapter clears
  size_t faxFrom = 0;  // where the fax connection's bytes begin in `played`
  // B3 protocols 4 and 5 are the two T.30 fax protocols, without and with extensions. The answer
  // follows the B protocol chosen last, not whether a fax party was set.
  bool Fax() const { return b3Protocol == 4 || b3Protocol == 5; }
  std::deque<std::vector<uint8_t>> toPlay;
  // Bytes still waiting in toPlay. Whatever adds or removes a block must change this too, as
  // Queued reports it.
  size_t queued = 0;
  std::chrono::milliseconds playInterval{20};
  // True while a PlayNext timer is due. Play and FaxSend start a new chain only when it is false;
  // two chains on one queue would send at twice the pace.
  bool playing = false;
  // When the line will have carried all data taken so far. The zero time point means that no block
  // has come yet, so the first one cannot count as an underrun.
  std::chrono::steady_clock::time_point lineFree{};
  // A call has one B3 connection at a time, with number 1 in the upper half: PLCI 0x0101 gives
  // NCCI 0x10101.
  uint32_t Ncci() const { return record.plci | 0x10000; }
};

Sim::Sim(Options options) : options_(std::move(options)) {}

Sim::~Sim() { Stop(); }

// Listens on the loopback address only and starts the loop thread. With port 0 the system picks a
// free port, which getsockname reads back into port_. On failure *error, which may be null, names
// the step that failed.
bool Sim::Start(std::string* error) {
  auto fail = [&](const char* what) {
    // The text is made before close, which may change errno.
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    return false;
  };
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail("socket");
  int one = 1;
  // Lets a new run bind the same port while connections of the last one still linger in TIME_WAIT.
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(uint16_t(options_.port));
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (listen(listenFd_, 16) != 0) return fail("listen");
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Wakes the loop out of poll. It is a counter, so several wakes before the loop reads it become
  // one, and being non-blocking it does not hold up the loop when there is nothing to read.
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return fail("eventfd");
  thread_ = std::thread([this] { Loop(); });
  return true;
}

// The thread is joined before the descriptors are closed, so the loop does not poll a number that
// has been closed or reused. It must not be called from the event hook, which runs with mu_ held:
// the lock below would wait for itself. A second call finds no thread to join and returns.
void Sim::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& app : apps_) close(app->fd);
  apps_.clear();
  close(listenFd_);
  close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

// Each round gathers the descriptors under the lock, sleeps in poll without it, and then handles
// sockets, timers and closed connections under the lock again. The public methods can therefore
// work while the loop sleeps, and what one round does appears to them as a single step.
void Sim::Loop() {
  std::vector<pollfd> fds;
  // Plain pointers are enough here: while the loop runs, entries leave apps_ only at the end of a
  // round, and both vectors are filled anew before the next poll.
  std::vector<App*> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stop_) return;
      // The order counts: the listening socket is entry 0, the wake descriptor entry 1, and the
      // application owners[i] is entry i + 2.
      fds.push_back({listenFd_, POLLIN, 0});
      fds.push_back({wakeFd_, POLLIN, 0});
      for (auto& app : apps_) {
        fds.push_back({app->fd, POLLIN, 0});
        owners.push_back(app.get());
      }
    }
    int timeout = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!timers_.empty()) {
        // Rounded up, because 0.4 ms left would otherwise become a limit of 0 and the loop would
        // spin until the timer is due. An overdue timer gives a negative rest, which is raised to
        // 0; a negative limit would make poll sleep without end.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first -
                                                                 std::chrono::steady_clock::now());
        timeout = int(std::max<int64_t>(0, left.count()));
      }
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    if (fds[1].revents) {
      // Reading sets the counter back to zero; without it every later poll would return at once.
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto app = std::make_unique<App>();
        app->fd = fd;
        app->id = nextAppId_++;
        apps_.push_back(std::move(app));
      }
    }
    // A connection accepted just above is not in owners yet, so its first bytes are read in the
    // next round.
    for (size_t i = 0; i < owners.size(); ++i)
      if (fds[i + 2].revents) OnReadable(*owners[i]);
    const auto now = std::chrono::steady_clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      // Taken out of the map before it runs, as the function may add timers of its own, as
      // PlayNext does. The time was read once before the loop, so a timer that sets itself again
      // for later waits for another round.
      auto fn = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
      fn();
    }
    // Closed connections go, and their calls with them: a dead application
    // is a dropped line.
    for (auto it = apps_.begin(); it != apps_.end();) {
      if ((*it)->fd >= 0) {
        ++it;
        continue;
      }
      // The pointer is cleared before the App is destroyed. The call's record stays readable, and
      // timers made by After see the null and do nothing.
      for (auto c = calls_.begin(); c != calls_.end(); ++c)
        if (c->second->app == it->get()) c->second->app = nullptr;
      it = apps_.erase(it);
    }
    // WaitUntil compares this count to learn that something may have changed since it last looked.
    ++rounds_;
    cv_.notify_all();
  }
}

// Takes up to 4096 bytes a round; poll reports again if more are waiting. A frame may be spread
// over several reads, so the reader keeps the unfinished part between calls.
void Sim::OnReadable(App& app) {
  uint8_t buf[4096];
  ssize_t n = recv(app.fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    close(app.fd);
    // Only marked as closed here: erasing the App now would leave Loop with a dead pointer in
    // owners.
    app.fd = -1;
    return;
  }
  if (n < 0) return;
  app.reader.Feed(buf, size_t(n));
  std::vector<uint8_t> body;
  while (app.fd >= 0 && app.reader.Next(&body)) OnFrame(app, body);
  // Without a valid length there is no telling where the next frame starts, so the connection
  // cannot go on.
  if (app.reader.Broken()) {
    Error("frame length below 2");
    close(app.fd);
    app.fd = -1;
  }
}

// Bytes 0 and 1 hold the length, 4 and 5 the command and subcommand, 6 and 7 the message number.
// Management commands are picked out before Decode sees them and work without registration. A
// frame that fails a check is reported through Error and dropped, with the connection left open.
void Sim::OnFrame(App& app, const std::vector<uint8_t>& body) {
  if (body.size() >= 8 && body[5] == kManagementSub) return OnManagement(app, body);
  if (body.size() < 8) return Error("frame of " + std::to_string(body.size()) + " bytes");
  // DATA_B3 carries its payload after the message; the message's own length
  // field tells where it ends.
  size_t msgLen = body[0] | body[1] << 8;
  std::vector<uint8_t> payload;
  // A length field of 22 in a body of 534 bytes leaves a payload of 512. If the field claims more
  // than the body holds, the whole body goes to Decode and no payload is cut off.
  if (body[4] == kDataB3 && body[5] == kReq && msgLen <= body.size()) {
    payload.assign(body.begin() + msgLen, body.end());
  } else {
    msgLen = body.size();
  }
  Message m;
  std::string why;
  if (!Decode(body.data(), msgLen, &m, &why)) return Error(why);
  if (!app.registered) return Error(m.Name() + " before REGISTER");
  // The structs with a layout of their own are looked into as well; an
  // ill-formed one is reported, the message still handled as CAPI's flat
  // layout allows.
  const CallState* call = FindCall(m.Dword(0));
  // The call's B3 protocol is passed along because the layout of an NCPI depends on it. If the
  // first dword names a controller, no call is found and 0 stands for the transparent protocol.
  if (!DecodeNested(&m, call ? call->b3Protocol : 0, &why)) Error(why);
  m.payload = payload;
  received_.push_back(m);
  // The message is already in the log, so WaitFor and Received see it even while the adapter is
  // told to stay silent.
  if (silent_) return;
  OnMessage(app, m, std::move(payload));
}

// A body too short for a controller number counts as controller 0. The reply carries the request's
// message number and its command plus one, which is how the library matches it.
void Sim::OnManagement(App& app, const std::vector<uint8_t>& body) {
  const uint8_t command = body[4];
  const unsigned ctrlNo = body.size() >= 12 ? GetLe32(&body[8]) : 0;
  const Controller* ctrl = Ctrl(ctrlNo);
  std::vector<uint8_t> data;
  switch (command) {
    case kRegister: {
      // controller dword, then the library's buffer size, B3 connections,
      // blocks and block size (its last word may come cut short).
      auto word = [&](size_t at) -> uint16_t { return at + 1 < body.size() ? body[at] | body[at + 1] << 8 : 0; };
      // Bytes 12 and 13 hold the buffer size, which is passed over. A word that is cut short reads
      // as 0.
      app.maxB3Connections = word(14);
      app.maxB3Blocks = word(16);
      app.maxB3Size = word(18);
      app.registered = true;
      PutLe(data, 0, 2);
      break;
    }
    case kManufacturerInfo: {
      // Controller 0 answers with the first controller's name, an unknown one with an empty name.
      // The field is 64 bytes in either case: shorter names are filled with zeros, longer ones
      // cut.
      std::string s = ctrl || ctrlNo == 0 ? (ctrl ? ctrl : &options_.controllers.front())->manufacturer : "";
      s.resize(64, '\0');
      data.push_back(64);
      data.insert(data.end(), s.begin(), s.end());
      break;
    }
    case kVersion: {
      // Unlike the manufacturer request, an unknown number also falls back to the first controller
      // here. At least one controller must be configured, as front() of an empty list is
      // undefined.
      const Controller& c = ctrl ? *ctrl : options_.controllers.front();
      data.push_back(16);
      PutLe(data, c.versionMajor, 4);
      PutLe(data, c.versionMinor, 4);
      PutLe(data, c.manufacturerMajor, 4);
      PutLe(data, c.manufacturerMinor, 4);
      break;
    }
    case kSerial: {
      std::string s = (ctrl ? *ctrl : options_.controllers.front()).serial;
      s.resize(8, '\0');
      data.push_back(8);
      data.insert(data.end(), s.begin(), s.end());
      break;
    }
    case kProfile: {
      // Controller 0 asks how many controllers there are, so its answer is just the info word and
      // the count.
      if (ctrlNo == 0) {
        PutLe(data, 0, 2);
        PutLe(data, options_.controllers.size(), 2);
        break;
      }
      if (!ctrl || ctrl->profileInfo) {
        PutLe(data, ctrl ? ctrl->profileInfo : kIllegalController, 2);
        break;
      }
      PutLe(data, 0, 2);
      PutLe(data, options_.controllers.size(), 2);
      PutLe(data, ctrl->bChannels, 2);
      PutLe(data, ctrl->globalOptions, 4);
      PutLe(data, ctrl->b1Protocols, 4);
      PutLe(data, ctrl->b2Protocols, 4);
      PutLe(data, ctrl->b3Protocols, 4);
      // The profile is 64 bytes behind the info word. The values above fill 22 bytes with that
      // word, so 44 zero bytes are added to reach 66.
      data.resize(2 + 64, 0);  // reserved and manufacturer-specific words
      break;
    }
    default:
      return Error("unknown management command " + CommandName(command, body[5]));
  }
  std::vector<uint8_t> reply;
  // The header is 8 bytes: length, application number, command, subcommand and message number. A
  // reply to REGISTER, with its info word of 2 bytes, is thus 10 long.
  PutLe(reply, 8 + data.size(), 2);
  PutLe(reply, 0, 2);
  reply.push_back(uint8_t(command + 1));
  reply.push_back(kManagementSub);
  reply.push_back(body[6]);
  reply.push_back(body[7]);
  reply.insert(reply.end(), data.begin(), data.end());
  SendFrame(app, reply);
}

// Handles requests and passes responses on. CONNECT_REQ is taken first because its first dword is
// a controller, with no call made yet; LISTEN and MANUFACTURER requests name a controller too, so
// no call is looked up for them.
void Sim::OnMessage(App& app, const Message& m, std::vector<uint8_t> payload) {
  if (m.subcommand == kResp) return OnResponse(app, m);
  if (m.subcommand != kReq) return Error("adapter sent " + m.Name());
  if (m.command == kConnect) return OnConnectReq(app, m);
  CallState* call = m.command == kListen || m.command == kManufacturer
                        ? nullptr
                        : FindCall(m.Dword(0));
  switch (m.command) {
    case kListen: {
      const unsigned ctrlNo = m.Dword(0) & 0x7F;
      const Controller* ctrl = Ctrl(ctrlNo);
      if (ctrl && !ctrl->answerListen) return;
      uint16_t info = ctrl ? ctrl->listenInfo : kIllegalController;
      // Stored only when the request is granted, since Listener offers calls by this mask. A mask
      // of 0 matches no call and so ends the listening.
      if (info == 0) app.listenCip[ctrlNo] = m.Dword(2);
      return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, info)});
    }
    case kAlert:
      if (call) {
        call->record.alerted = true;
        Event("alerted " + std::to_string(call->record.plci));
      }
      return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, call ? 0 : kIllegalIdent)});
    case kConnectB3: {
      if (!call || !(call->record.active || call->inBand) || call->record.cleared) {
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, kIllegalIdent)});
      }
      if (call->record.held || call->b3Up)
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, kWrongState)});
      // The request named the PLCI; the confirmation is where the application learns the NCCI. It
      // must go out before the CONNECT_B3_ACTIVE_IND that B3Active sends for that NCCI.
      Confirm(app, m, {Number(Param::Dword, call->Ncci()), Number(Param::Word, 0)});
      call->b3Up = true;
      return B3Active(*call);
    }
    case kDataB3: {
      if (!call || !call->b3Up) {
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, m.Word(3)),
                                Number(Param::Word, kIllegalIdent)});
      }
      // A wrong length is only reported. The bytes that really came are kept, timed and confirmed
      // as usual.
      if (payload.size() != m.Word(2))
        Error("DATA_B3_REQ: length " + std::to_string(m.Word(2)) + " but " + std::to_string(payload.size()) +
              " bytes follow");
      call->record.played.insert(call->record.played.end(), payload.begin(), payload.end());
      std::vector<Param> conf{Number(Param::Dword, m.Dword(0)), Number(Param::Word, m.Word(3)),
                              Number(Param::Word, 0)};
      const auto now = std::chrono::steady_clock::now();
      // The line carries 8 bytes a millisecond (a 512-byte block takes
      // 64 ms). It ran dry when the last block was through before this one
      // came: soon after, the adapter's stream stalled.
      if (call->lineFree != std::chrono::steady_clock::time_point{} && now > call->lineFree &&
          now - call->lineFree < options_.underrunWindow) {
        ++call->record.underruns;
        Event("underrun " + std::to_string(call->record.plci));
      }
      // At 125 microseconds a byte, two 512-byte blocks that come together at time 0 free the line
      // at 64 and 128 ms. A block that comes at 200 ms starts then, not at 128, and frees it at
      // 264.
      call->lineFree = std::max(call->lineFree, now) + std::chrono::microseconds(payload.size() * 125);
      switch (dataConfirm_.mode) {
        case DataConfirm::AtOnce:
          return Confirm(app, m, conf);
        case DataConfirm::Never:
          return;
        case DataConfirm::Error:
          conf[2].value = dataConfirm_.info;
          return Confirm(app, m, conf);
        case DataConfirm::Late:
          return After(dataConfirm_.late, call->record.plci,
                       [this, m, conf](CallState& c) { Confirm(*c.app, m, conf); });
        case DataConfirm::LinePace: {
          // Each block once the line has carried it.
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(call->lineFree - now);
          // The second of two 512-byte blocks sent together is confirmed after 128 ms. After drops
          // the confirmation if the call is cleared before that.
          return After(wait, call->record.plci, [this, m, conf](CallState& c) { Confirm(*c.app, m, conf); });
        }
      }
      return;
    }
    case kDisconnectB3: {
      if (!call || !call->b3Up) {
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, kIllegalIdent)});
      }
      Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, 0)});
      // A fax ended by the adapter closes with the station's result.
      return B3Down(*call, call->Fax() && call->fax ? call->fax->reason : 0);
    }
    case kSelectBProtocol: {
      if (!call || call->record.cleared) {
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, kIllegalIdent)});
      }
      // The protocol can change only on an answered call that is not held and has no B3
      // connection: the application takes B3 down, selects the protocol, and then B3 comes up
      // again.
      if (!call->record.active || call->b3Up || call->record.held)
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, kWrongState)});
      ChooseBProtocol(*call, m.params[1]);
      Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, 0)});
      // A fax station that called for the switch answers on the new
      // protocol.
      if (call->fax && call->Fax()) ConnectB3Locked(*call);
      return;
    }
    case kManufacturer:
      return OnManufacturerReq(app, m);
    case kDisconnect: {
      if (!call || call->record.cleared) {
        return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, kIllegalIdent)});
      }
      Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, 0)});
      // Tells that the application ended the call; the "cleared" event from Clear follows
      // whichever side ended it.
      Event("hangup " + std::to_string(call->record.plci));
      return Clear(*call, call->clearReason);
    }
    case kFacility:
      return OnFacilityReq(app, m, call);
    case kInfo:
      return Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, 0)});
    default:
      // Later slices answer the rest; until then the request stays in the
      // log unanswered, which a test sees.
      return;
  }
}

// Looks for the pending indication with the same command and number, then checks the address and,
// for data, the handle. A response that fails a check is reported and its entry kept, so
// PendingResponses still lists the indication as unanswered.
void Sim::OnResponse(App& app, const Message& m) {
  const uint32_t ident = m.Dword(0);
  for (auto it = app.pending.begin(); it != app.pending.end(); ++it) {
    if (it->command != m.command || it->number != m.number) continue;
    if (it->ident != ident) {
      // Declared expected when its indication went out, or now.
      if (it->void_ || toleratedResponses_.count(m.command)) return (void)app.pending.erase(it);
      return Error(m.Name() + " for " + std::to_string(ident) + " answers an indication for " +
                   std::to_string(it->ident));
    }
    if (m.command == kDataB3 && m.Word(1) != it->dataHandle) {
      return Error("DATA_B3_RESP with handle " + std::to_string(m.Word(1)) + ", expected " +
                   std::to_string(it->dataHandle));
    }
    // Read before the erase, which destroys the entry. A void entry is settled without any effect:
    // a late CONNECT_RESP to a call that has been cleared must not answer it.
    const bool owed = !it->void_;
    app.pending.erase(it);
    CallState* call = FindCall(ident);
    if (!owed) return;
    if (m.command == kConnect && call) {
      call->record.rejectValue = m.Word(1);
      // Reject value 0 accepts the call. The B protocol is set before CONNECT_ACTIVE_IND goes out,
      // as the B3 connection that may follow depends on it.
      if (m.Word(1) == 0) ChooseBProtocol(*call, m.params[2]);
      if (m.Word(1) == 0) {
        Message ind;
        MakeMessage(kConnectActive, kInd, &ind);
        ind.params[0].value = call->record.plci;
        call->record.active = true;
        Event("answered " + std::to_string(call->record.plci));
        Indicate(app, ind, call->record.plci);
      } else {
        Event("rejected " + std::to_string(call->record.plci) + " " + std::to_string(m.Word(1)));
        // Ignoring or rejecting the call ends it as CAPI does: with a
        // DISCONNECT_IND the adapter must answer too.
        Clear(*call, 0);
      }
    } else if (m.command == kConnectB3 && call) {
      if (m.Word(1) == 0) {
        B3Active(*call);
      } else {
        // ConnectB3Locked had set this when it sent the indication. B3Down is not used for a
        // refused connection, as it would record a fax as ended although none began.
        call->b3Up = false;
        Message ind;
        MakeMessage(kDisconnectB3, kInd, &ind);
        ind.params[0].value = call->Ncci();
        Indicate(app, ind, call->Ncci());
      }
    }
    // The search must stop here: the erase has made the iterator invalid, and Indicate may have
    // moved the whole vector.
    return;
  }
  if (toleratedResponses_.count(m.command)) return;
  Error(m.Name() + " number " + std::to_string(m.number) + " answers no indication");
}

// Repeats the request's application and message number, by which the application finds the request
// it belongs to. The parameters must come in the order of that confirmation's layout. No response
// is owed, so nothing is added to pending.
void Sim::Confirm(App& app, const Message& req, std::vector<Param> params) {
  Message c;
  c.appl = req.appl;
  c.command = req.command;
  c.subcommand = kConf;
  c.number = req.number;
  c.params = std::move(params);
  SendFrame(app, Encode(c));
}

// Numbers the message, notes the response that is owed, sets a timer for it and sends. ident must
// be the address the message carries, because OnResponse compares the response's address with it.
// A response limit of 0 sets no timer.
void Sim::Indicate(App& app, Message m, uint32_t ident, uint16_t dataHandle) {
  m.number = app.nextNumber++;
  const bool owed = !toleratedResponses_.count(m.command);
  app.pending.push_back({m.command, m.number, ident, dataHandle, !owed});
  if (owed && options_.responseLimit.count() > 0) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // The wake above may come before the timer is added: the loop needs mu_, held here, before it
    // looks at timers_ again. The timer carries the application's id, not a pointer, as the
    // connection may be gone when it fires, and it reports only an entry that is still pending.
    timers_.emplace(std::chrono::steady_clock::now() + options_.responseLimit,
                    [this, appId = app.id, command = m.command, number = m.number,
                     limit = options_.responseLimit] {
                      for (auto& a : apps_) {
                        if (a->id != appId || a->fd < 0) continue;
                        for (const Pending& p : a->pending) {
                          if (p.command == command && p.number == number && !p.void_) {
                            Error("no response to " + CommandName(command, kInd) + " number " +
                                  std::to_string(number) + " within " + std::to_string(limit.count()) +
                                  " ms");
                          }
                        }
                      }
                    });
  }
  std::vector<uint8_t> body = Encode(m);
  body.insert(body.end(), m.payload.begin(), m.payload.end());
  SendFrame(app, body);
}

// send may take just part of a frame, so it goes on until all bytes are out. MSG_NOSIGNAL turns a
// closed connection into an error instead of a SIGPIPE that would end the process.
void Sim::SendFrame(App& app, const std::vector<uint8_t>& body) {
  if (app.fd < 0) return;
  const std::vector<uint8_t> frame = Frame(body);
  size_t done = 0;
  while (done < frame.size()) {
    ssize_t n = send(app.fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader notices the closed connection
    done += size_t(n);
  }
}

// Ends a call from either side, once: a cleared call, or one whose application is gone, is left
// alone. The B3 connection goes down first, as CAPI orders it, and b3Reason goes only into that
// indication. The record is marked as cleared before DISCONNECT_IND is sent, and from then on the
// PLCI may be used again.
void Sim::Clear(CallState& call, uint16_t reason, uint16_t b3Reason) {
  if (call.record.cleared || !call.app) return;
  // Broken on request: the call's end comes before its B3 connection's.
  const bool b3Late = call.b3Up && brokenClearing_;
  if (call.b3Up && !b3Late) B3Down(call, b3Reason);
  Message ind;
  MakeMessage(kDisconnect, kInd, &ind);
  ind.params[0].value = call.record.plci;
  ind.params[1].value = reason;
  call.record.cleared = true;
  // A CONNECT_IND still unanswered here belongs to a caller who gave up while it rang. The
  // application no longer owes a response, and one that comes late is accepted without effect.
  for (Pending& p : call.app->pending)
    if (p.command == kConnect && p.ident == call.record.plci) p.void_ = true;
  Event("cleared " + std::to_string(call.record.plci) + " " + std::to_string(reason));
  Indicate(*call.app, ind, call.record.plci);
  if (b3Late) B3Down(call, b3Reason);
}

void Sim::Error(const std::string& what) {
  errors_.push_back(what);
  Event("error " + what);
  cv_.notify_all();
}

// The hook runs with mu_ held. It must not call back into a method that locks it, since a
// std::mutex cannot be taken twice by one thread.
void Sim::Event(const std::string& line) {
  if (hook_) hook_(line);
}

void Sim::SetEventHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

// Takes a PLCI or an NCCI. Cleared calls and calls without an application are found as well, so
// callers check both before they act on one.
Sim::CallState* Sim::FindCall(uint32_t ident) {
  auto it = calls_.find(PlciOf(ident));
  return it == calls_.end() ? nullptr : it->second.get();
}

// Controllers count from 1, so number 1 is entry 0 of the list; 0 and numbers past the end give
// null.
const Controller* Sim::Ctrl(unsigned n) const {
  return n >= 1 && n <= options_.controllers.size() ? &options_.controllers[n - 1] : nullptr;
}

size_t Sim::Applications() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto& app : apps_) n += app->registered && app->fd >= 0;
  return n;
}

// Offers a call to the first application listening for it and returns its PLCI. It returns 0, with
// nothing sent, if nobody listens, no channel is free or no PLCI is left. What the application
// does with the call comes back through OnResponse.
uint32_t Sim::Ring(const IncomingCall& in) {
  std::lock_guard<std::mutex> lock(mu_);
  App* target = Listener(in.controller, in.cip);
  if (!target || !ChannelFree(in.controller)) return 0;
  CallState* call = NewCall(*target, in.controller);
  if (!call) return 0;
  call->record.offered = true;
  call->cip = in.cip;
  Message m;
  MakeMessage(kConnect, kInd, &m);
  m.params[0].value = call->record.plci;
  m.params[1].value = in.cip;
  m.params[2].bytes = PartyNumber({in.calledType}, in.called);
  m.params[3].bytes = PartyNumber({in.callingType, in.callingPresentation}, in.calling);
  m.params[6].bytes = in.bc;
  m.params[7].bytes = in.llc;
  m.params[8].bytes = in.hlc;
  Indicate(*target, m, call->record.plci);
  return call->record.plci;
}

// Bit 0 of the listen mask takes any call, bit n those with CIP n. A fax call, CIP 17, is tested
// against 0x20001, so a mask of 0x20000 takes it and 0x10000 does not. With CIP 0 only bit 0
// counts.
Sim::App* Sim::Listener(unsigned controller, uint16_t cip) {
  for (auto& app : apps_) {
    auto l = app->listenCip.find(controller);
    if (app->fd >= 0 && l != app->listenCip.end() && (l->second & (1u | (1u << (cip & 31))))) return app.get();
  }
  return nullptr;
}

// Counts the calls that are neither cleared nor without an application, ringing and held ones
// included. With two B channels, a third call finds none free.
bool Sim::ChannelFree(unsigned controller) const {
  const Controller* ctrl = Ctrl(controller);
  if (!ctrl) return false;
  unsigned busy = 0;
  for (auto& [plci, call] : calls_) busy += call->controller == controller && !call->record.cleared && call->app;
  return busy < ctrl->bChannels;
}

// The PLCI has a counter from 1 to 255 above the controller's byte: the first call on controller 1
// is 0x0101, which events print as 257. The lowest one not in use is taken; putting the new call
// there destroys the cleared call and its record.
Sim::CallState* Sim::NewCall(App& app, unsigned controller) {
  for (uint32_t n = 1; n <= 0xFF; ++n) {
    const uint32_t plci = n << 8 | controller;
    auto it = calls_.find(plci);
    if (it != calls_.end() && !it->second->record.cleared && it->second->app) continue;
    auto call = std::make_unique<CallState>();
    call->record.plci = plci;
    call->app = &app;
    call->controller = controller;
    CallState* raw = call.get();
    calls_[plci] = std::move(call);
    return raw;
  }
  return nullptr;
}

// Runs fn later on the loop thread, with mu_ held. It is dropped if the call has ended or lost its
// application by then, so fn can use the call's app without a check of its own.
void Sim::After(std::chrono::milliseconds delay, uint32_t plci, std::function<void(CallState&)> fn) {
  CallState* owner = FindCall(plci);
  // The loop may sleep in poll with an older time limit.
  uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  timers_.emplace(std::chrono::steady_clock::now() + delay, [this, plci, owner, fn = std::move(fn)] {
    // The call may have been cleared, or its PLCI given to another, since.
    CallState* call = FindCall(plci);
    if (call && call == owner && call->app && !call->record.cleared) fn(*call);
  });
}

// Places an outgoing call whose course is set by the number dialled. It is confirmed with a new
// PLCI first, as the application knows the call by nothing else, and alerting, answer or clearing
// follow as indications. A number without an outcome set takes the default one.
void Sim::OnConnectReq(App& app, const Message& m) {
  const unsigned controller = m.Dword(0) & 0x7F;
  const std::vector<uint8_t>& called = m.Bytes(2);
  // The first octet is the type and plan: 0x80 followed by "12" gives the number "12".
  const std::string number = called.empty() ? "" : std::string(called.begin() + 1, called.end());
  auto o = outcomes_.find(number);
  const Outcome outcome = o == outcomes_.end() ? Outcome{} : o->second;
  CallState* call = nullptr;
  auto refuse = [&](uint16_t info) {
    Event("refused " + (number.empty() ? std::string("-") : number));
    Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, info)});
  };
  if (!Ctrl(controller)) return refuse(kIllegalController);
  if (outcome.kind == Outcome::Refuse) return refuse(outcome.info);
  // Asked before NewCall, as the new call would be counted too and would take the last free
  // channel from itself.
  const bool channel = ChannelFree(controller);
  call = NewCall(app, controller);
  if (!call) return refuse(0x2003);  // out of PLCIs
  call->record.outgoing = true;
  call->record.number = number;
  call->clearReason = outcome.clearReason;
  // Must be set before ChooseBProtocol, which treats a call with CIP 17 as a fax even if the
  // protocols say otherwise.
  call->cip = m.Word(1);
  ChooseBProtocol(*call, m.params[6]);
  const uint32_t plci = call->record.plci;
  Confirm(app, m, {Number(Param::Dword, plci), Number(Param::Word, 0)});
  Event("dialled " + std::to_string(plci) + " " + (number.empty() ? "-" : number));
  // A lack of channels does not refuse the request: the call gets its PLCI and is then cleared by
  // the network with cause 34.
  if (!channel) return Clear(*call, kNoChannel);
  auto alerting = [this, inBand = outcome.inBand](CallState& c) {
    Message info;
    MakeMessage(kInfo, kInd, &info);
    info.params[0].value = c.record.plci;
    info.params[1].value = kInfoAlerting;
    Indicate(*c.app, info, c.record.plci);
    if (!inBand) return;
    // Progress indicator: public network serving the local user, in-band
    // information available.
    info.params[1].value = kInfoProgress;
    info.params[2].bytes = {0x82, 0x88};
    // From here on OnMessage accepts CONNECT_B3_REQ, so the application can hear the tones before
    // the answer.
    c.inBand = true;
    Indicate(*c.app, info, c.record.plci);
  };
  switch (outcome.kind) {
    case Outcome::Answer:
      alerting(*call);
      return After(outcome.delay, plci, [this](CallState& c) {
        Message ind;
        MakeMessage(kConnectActive, kInd, &ind);
        ind.params[0].value = c.record.plci;
        c.record.active = true;
        Event("answered " + std::to_string(c.record.plci));
        Indicate(*c.app, ind, c.record.plci);
      });
    case Outcome::Busy:
      return After(outcome.delay, plci, [this](CallState& c) { Clear(c, kUserBusy); });
    case Outcome::NoAnswer:
      alerting(*call);
      return After(outcome.delay, plci, [this](CallState& c) { Clear(c, kNoAnswer); });
    case Outcome::Refuse:
      return;
  }
}

// For DTMF two results go back: info tells whether the facility request was taken at all, and the
// word inside the answer tells what became of the DTMF function itself.
void Sim::OnFacilityReq(App& app, const Message& m, CallState* call) {
  const uint16_t selector = m.Word(1);
  if (selector == kSelectorSupplementary) return OnSupplementaryReq(app, m);
  if (selector == kSelectorInterconnect) return OnInterconnectReq(app, m);
  std::vector<uint8_t> answer;
  uint16_t info = 0;
  if (selector != kSelectorDtmf) {
    info = 0x300B;  // facility not supported
  } else if (!call) {
    info = kIllegalIdent;
  } else {
    // function, tone duration, gap duration, digits struct, ...
    const std::vector<uint8_t>& p = m.Bytes(2);
    // Three words come first, then the length of the digits at byte 6 and the digits from byte 7.
    // The bytes 03 00 28 00 28 00 02 '1' '2' send "12" with 40 ms tones and 40 ms gaps; a total of
    // 9 is just enough, 7 + 2.
    const uint16_t function = p.size() >= 2 ? p[0] | p[1] << 8 : 0;
    uint16_t dtmfInfo = Ctrl(call->controller)->dtmfInfo;
    if (function == 1 || function == 2) {
      // If the controller is set to refuse DTMF, the record stays as it was and the refusal goes
      // back in the answer.
      if (dtmfInfo == 0) call->record.dtmfListening = function == 1;
    } else if (function == 3 && p.size() >= 7 && p.size() >= 7u + p[6]) {
      if (dtmfInfo == 0) {
        call->record.dtmf.push_back({std::string(p.begin() + 7, p.begin() + 7 + p[6]), uint16_t(p[2] | p[3] << 8),
                                     uint16_t(p[4] | p[5] << 8)});
        Event("dtmf-sent " + std::to_string(call->record.plci) + " " + call->record.dtmf.back().digits);
      }
    } else {
      Error("FACILITY_REQ DTMF: ill-formed parameter");
      dtmfInfo = 0x3011;  // incorrect DTMF digit / parameter
    }
    answer = {uint8_t(dtmfInfo), uint8_t(dtmfInfo >> 8)};
  }
  Param params;
  params.kind = Param::Struct;
  params.bytes = answer;
  Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, info), Number(Param::Word, selector),
                   params});
}

// A hold that is granted has the answer 00 00, which goes out as the function word 02 00 followed
// by a struct of those two bytes.
void Sim::ConfirmService(App& app, const Message& m, uint16_t selector, uint16_t function, uint16_t info,
                         const std::vector<uint8_t>& answer) {
  // {function, answer}; nothing at all when the request was not taken.
  Param params;
  params.kind = Param::Struct;
  if (!answer.empty()) {
    PutLe(params.bytes, function, 2);
    PutStruct(params.bytes, answer);
  }
  Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Word, info), Number(Param::Word, selector),
                   params});
}

// A service goes in two steps: the confirmation says that the request was taken, a FACILITY_IND
// then gives the result, and only after a good result do the calls change. SetServiceOutcome can
// stop it at each step, by no answer, a bad confirmation or a bad indication.
void Sim::OnSupplementaryReq(App& app, const Message& m) {
  // Function, then the service's own struct (looked into by the codec).
  const Param& p = m.params[2];
  const uint16_t function = p.shaped && !p.fields.empty() ? uint16_t(p.fields[0].value) : 0;
  auto confirm = [&](uint16_t info, std::vector<uint8_t> answer) {
    ConfirmService(app, m, kSelectorSupplementary, function, info, answer);
  };
  // An ill-formed parameter was reported as the message was decoded.
  if (!p.shaped || p.fields.size() < 2) return confirm(kIllegalCoding, {});
  const Param& service = p.fields[1];
  // Logged before the call and its state are checked, so requests that end up refused can be seen
  // as well.
  supplementary_.push_back({m.Dword(0), function, service.bytes, kSelectorSupplementary});
  std::vector<uint8_t> answer;
  if (function == 0 || function == 1) {
    const Controller* ctrl = Ctrl(m.Dword(0) & 0x7F);
    if (!ctrl) return confirm(kIllegalController, {});
    if (function == 0) {  // Get Supported Services
      if (!ctrl->answerSupportedServices) return;
      PutLe(answer, 0, 2);
      PutLe(answer, ctrl->supplementaryServices, 4);
      return confirm(0, answer);
    }
    PutLe(answer, ctrl->supplementaryListenInfo, 2);  // Listen
    return confirm(0, answer);
  }
  CallState* call = FindCall(m.Dword(0));
  if (!call || !call->app || call->record.cleared) return confirm(kIllegalIdent, {});
  // ECT and 3PTY name the other (held) call.
  CallState* other = nullptr;
  if (function == kEct || function == k3ptyBegin || function == k3ptyEnd) {
    // The other call is named by a PLCI of exactly four bytes. It must be live and belong to the
    // same application.
    other = service.bytes.size() == 4 ? FindCall(GetLe32(service.bytes.data())) : nullptr;
    if (!other || !other->app || other->record.cleared || other->app != call->app) return confirm(kIllegalIdent, {});
  }
  // Implicit ECT is asked on the held call and names it: the network joins
  // it with the application's active call on the same controller.
  CallState* partner = other;
  if (function == kEct && other == call) {
    partner = nullptr;
    for (auto& [plci, c] : calls_)
      if (c.get() != call && c->app == call->app && c->controller == call->controller && c->record.active &&
          !c->record.held && !c->record.cleared) {
        partner = c.get();
        break;
      }
  }
  const CallRecord& r = call->record;
  bool inState = false;
  // other is not null in the cases that read it, as the check above has returned otherwise.
  switch (function) {
    case kHold: inState = r.active && !r.held && !r.conference; break;
    case kRetrieve: inState = r.held; break;
    // Explicit ECT is asked on the active call, implicit on the held one.
    case kEct: inState = other->record.held && (call == other ? partner != nullptr : r.active && !r.held); break;
    case k3ptyBegin: inState = other->record.held && r.active && !r.held && call != other; break;
    case k3ptyEnd: inState = r.conference && other->record.conference && call != other; break;
    case kDeflect: inState = r.offered && !r.active && !r.outgoing; break;
    default:
      // Not a service of this network: confirmed as not supported.
      PutLe(answer, kServiceNotSupported, 2);
      return confirm(0, answer);
  }
  if (!inState) return confirm(kWrongState, {});
  const ServiceOutcome o = OutcomeOf(kSelectorSupplementary, function);
  if (!o.answer) return;
  PutLe(answer, o.confirmInfo, 2);
  confirm(0, answer);
  // A refused request gets no indication, and the calls stay as they are.
  if (o.confirmInfo) return;
  std::vector<uint8_t> info;
  PutLe(info, o.indicationInfo, 2);
  FacilityInd(*call, kSelectorSupplementary, function, info);
  if (o.indicationInfo) return;
  const std::string a = std::to_string(call->record.plci);
  const std::string b = other ? std::to_string(other->record.plci) : "";
  switch (function) {
    case kHold:
      // The B channel is given up while the call is held.
      call->record.held = true;
      Event("held " + a);
      if (call->b3Up) B3Down(*call, 0);
      return;
    case kRetrieve:
      call->record.held = false;
      return Event("retrieved " + a);
    case kEct:
      // The network joins the two and leaves the adapter: both are cleared.
      call->record.transferredWith = partner->record.plci;
      partner->record.transferredWith = call->record.plci;
      Event("transferred " + a + " " + std::to_string(partner->record.plci));
      Clear(*call, kNormalClearing);
      Clear(*partner, kNormalClearing);
      return;
    case k3ptyBegin:
      call->record.conference = other->record.conference = true;
      // The held call joins the conference and is no longer on hold; the end of the conference
      // puts it back there.
      other->record.held = false;
      return Event("conference " + a + " " + b);
    case k3ptyEnd:
      call->record.conference = other->record.conference = false;
      other->record.held = true;
      return Event("conference-end " + a + " " + b);
    case kDeflect: {
      // Presentation, then the party number {type, type/plan, presentation,
      // digits}.
      const Param& number = service.fields.size() >= 2 ? service.fields[1] : service;
      if (number.fields.size() == 4) call->record.deflectedTo.assign(number.fields[3].bytes.begin(),
                                                                      number.fields[3].bytes.end());
      Event("deflected " + a + " " + call->record.deflectedTo);
      return Clear(*call, kNormalClearing);
    }
  }
}

// Joins a call with other calls, or parts them. Each participant gets its own result, so one bad
// PLCI does not spoil the request for the rest; only those accepted are indicated and changed.
void Sim::OnInterconnectReq(App& app, const Message& m) {
  const Param& p = m.params[2];
  const uint16_t function = p.shaped && !p.fields.empty() ? uint16_t(p.fields[0].value) : 0;
  auto confirm = [&](uint16_t info, std::vector<uint8_t> answer) {
    ConfirmService(app, m, kSelectorInterconnect, function, info, answer);
  };
  if (!p.shaped || p.fields.size() < 2) return confirm(kIllegalCoding, {});
  const Param& request = p.fields[1];
  supplementary_.push_back({m.Dword(0), function, request.bytes, kSelectorInterconnect});
  std::vector<uint8_t> answer;
  if (function == 0) {
    const Controller* ctrl = Ctrl(m.Dword(0) & 0x7F);
    if (!ctrl) return confirm(kIllegalController, {});
    PutLe(answer, 0, 2);
    PutLe(answer, ctrl->interconnectServices, 4);
    for (uint32_t limit : ctrl->interconnectLimits) PutLe(answer, limit, 4);
    return confirm(0, answer);
  }
  CallState* call = FindCall(m.Dword(0));
  if (!call || !call->app || call->record.cleared) return confirm(kIllegalIdent, {});
  if (function != kConnectLine && function != kDisconnectLine) {
    PutLe(answer, kServiceNotSupported, 2);
    return confirm(0, answer);
  }
  // Connect: data path, then the participants {PLCI, data path};
  // disconnect: the participants {PLCI}.
  const std::vector<Param>* parts = nullptr;
  if (function == kConnectLine && request.fields.size() == 2) parts = &request.fields[1].fields;
  if (function == kDisconnectLine) parts = &request.fields;
  // Null means a connect request without its two fields; an empty list names nobody to join or
  // part.
  if (!parts || parts->empty()) return confirm(kIllegalCoding, {});
  const ServiceOutcome o = OutcomeOf(kSelectorInterconnect, function);
  if (!o.answer) return;
  std::vector<CallState*> joined;
  std::vector<uint8_t> confirmed;
  for (const Param& part : *parts) {
    const uint32_t plci = part.fields.empty() ? 0 : uint32_t(part.fields[0].value);
    CallState* other = FindCall(plci);
    const bool ok = other && other != call && other->app && !other->record.cleared && other->record.active &&
                    (function == kConnectLine || other->record.interconnected == call->record.plci);
    std::vector<uint8_t> entry;
    PutLe(entry, plci, 4);
    // Each entry is the PLCI and its own info word, 6 bytes in all. On disconnect a call that is
    // not joined with this one counts as an illegal address.
    PutLe(entry, ok ? o.confirmInfo : kIllegalIdent, 2);
    PutStruct(confirmed, entry);
    if (ok) joined.push_back(other);
  }
  PutLe(answer, o.confirmInfo, 2);
  PutStruct(answer, confirmed);
  confirm(0, answer);
  if (o.confirmInfo) return;
  for (CallState* other : joined) {
    std::vector<uint8_t> ind;
    PutLe(ind, other->record.plci, 4);
    // An indication of the connection has just the 4-byte PLCI; one of its end adds the reason,
    // which makes 6.
    if (function == kDisconnectLine) PutLe(ind, o.indicationInfo, 2);
    const std::string pair = std::to_string(call->record.plci) + " " + std::to_string(other->record.plci);
    FacilityInd(*call, kSelectorInterconnect, function, ind);
    if (function == kConnectLine) {
      call->record.interconnected = other->record.plci;
      other->record.interconnected = call->record.plci;
      Event("interconnected " + pair);
    } else {
      call->record.interconnected = other->record.interconnected = 0;
      Event("interconnect-end " + pair);
    }
  }
}

// Puts the function word and the parameter as a struct into one indication on the PLCI. The call
// must still have its application.
void Sim::FacilityInd(CallState& call, uint16_t selector, uint16_t function, const std::vector<uint8_t>& parameter) {
  Message ind;
  MakeMessage(kFacility, kInd, &ind);
  ind.params[0].value = call.record.plci;
  ind.params[1].value = selector;
  PutLe(ind.params[2].bytes, function, 2);
  PutStruct(ind.params[2].bytes, parameter);
  Indicate(*call.app, ind, call.record.plci);
}

// Selector and function share one key, so hold, function 2 of selector 3, is found under 0x30002.
// SetServiceOutcome must build it the same way. A service without an entry gets the default
// outcome.
ServiceOutcome Sim::OutcomeOf(uint16_t selector, uint16_t function) const {
  auto it = serviceOutcomes_.find(uint32_t(selector) << 16 | function);
  return it == serviceOutcomes_.end() ? ServiceOutcome{} : it->second;
}

void Sim::SetServiceOutcome(uint16_t selector, uint16_t function, ServiceOutcome outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  serviceOutcomes_[uint32_t(selector) << 16 | function] = outcome;
}

bool Sim::SendSupplementary(uint32_t ident, uint16_t function, const std::vector<uint8_t>& parameter) {
  std::lock_guard<std::mutex> lock(mu_);
  App* app = nullptr;
  // NewCall counts from 1 in the second byte, so an address with that byte set is a call and one
  // without it a controller. For a controller, the first application whose listen mask has bit 0
  // set gets the message.
  if (ident & 0xFF00) {
    CallState* call = FindCall(ident);
    if (call && !call->record.cleared) app = call->app;
  } else {
    app = Listener(ident & 0x7F, 0);
  }
  if (!app || parameter.size() > 0xFFFF - 32) return false;  // the message must fit its 16-bit length
  Message ind;
  MakeMessage(kFacility, kInd, &ind);
  ind.params[0].value = ident;
  ind.params[1].value = kSelectorSupplementary;
  PutLe(ind.params[2].bytes, function, 2);
  PutStruct(ind.params[2].bytes, parameter);
  Indicate(*app, ind, ident);
  return true;
}

std::vector<SupplementaryRequest> Sim::SupplementaryRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return supplementary_;
}

bool Sim::SendDtmf(uint32_t plci, const std::string& digits) {
  std::lock_guard<std::mutex> lock(mu_);
  CallState* call = FindCall(plci);
  if (!call || !call->app || call->record.cleared) return false;
  Message m;
  MakeMessage(kFacility, kInd, &m);
  // Addressed to the NCCI while a B3 connection is up, else to the PLCI. Indicate gets the same
  // address, as the response must name it.
  m.params[0].value = call->b3Up ? call->Ncci() : plci;
  m.params[1].value = kSelectorDtmf;
  m.params[2].bytes.assign(digits.begin(), digits.end());
  Indicate(*call->app, m, m.Dword(0));
  return true;
}

// Sends to a call or a controller, told apart as in SendSupplementary. The element {0x82, 0x88}
// sets inBand, because the low seven bits of its second octet are 8; the application may then
// connect B3 before the answer.
bool Sim::SendInfo(uint32_t ident, uint16_t infoNumber, const std::vector<uint8_t>& element) {
  std::lock_guard<std::mutex> lock(mu_);
  App* app = nullptr;
  if (ident & 0xFF00) {
    CallState* call = FindCall(ident);
    if (call) app = call->app;
    // In-band information available: B3 may come before the answer.
    if (app && infoNumber == kInfoProgress && element.size() == 2 && (element[1] & 0x7F) == 8) call->inBand = true;
  } else {
    app = Listener(ident & 0x7F, 0);
  }
  if (!app) return false;
  Message m;
  MakeMessage(kInfo, kInd, &m);
  m.params[0].value = ident;
  m.params[1].value = infoNumber;
  m.params[2].bytes = element;
  Indicate(*app, m, ident);
  return true;
}

// The number is given without the type octet. OnConnectReq copies the outcome as it dials, so a
// change applies to later calls only.
void Sim::SetOutcome(const std::string& number, Outcome outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  outcomes_[number] = outcome;
}

bool Sim::ConnectB3(uint32_t plci) {
  std::lock_guard<std::mutex> lock(mu_);
  CallState* call = FindCall(plci);
  if (!call || !call->app || !call->record.active || call->b3Up || call->record.held) return false;
  ConnectB3Locked(*call);
  return true;
}

void Sim::ConnectB3Locked(CallState& call) {
  // Set with the indication, before the application responds, so that a CONNECT_B3_REQ that
  // crosses it is refused as a wrong state. A response that rejects the connection clears it
  // again.
  call.b3Up = true;
  Message m;
  MakeMessage(kConnectB3, kInd, &m);
  m.params[0].value = call.Ncci();
  m.params[1].bytes = FaxNcpi(call);
  Indicate(*call.app, m, call.Ncci());
}

// Both ways of opening B3 end here: the application's own request, and its acceptance of ours. The
// document is sent last, as data may only follow the CONNECT_B3_ACTIVE_IND.
void Sim::B3Active(CallState& call) {
  Message ind;
  MakeMessage(kConnectB3Active, kInd, &ind);
  ind.params[0].value = call.Ncci();
  ind.params[1].bytes = FaxNcpi(call);
  call.record.b3Active = true;
  Event("b3-up " + std::to_string(call.record.plci));
  Indicate(*call.app, ind, call.Ncci());
  // b3Up is true from CONNECT_B3_IND on, so SetFax looks at this flag instead. A document set
  // before the application has responded then waits for the send below and does not go out early.
  call.b3ActiveNow = true;
  if (!call.Fax()) return;
  // What was played before, such as speech ahead of the fax tone, is not part of the fax; B3Down
  // cuts the received document from here.
  call.faxFrom = call.record.played.size();
  if (call.fax && !call.fax->document.empty()) FaxSend(call);
}

// Cuts the document into blocks of at most 2048 bytes, so 5000 bytes go as 2048, 2048 and 904.
// faxSending makes PlayNext close the connection once the queue has run empty.
void Sim::FaxSend(CallState& call) {
  const std::vector<uint8_t>& doc = call.fax->document;
  for (size_t at = 0; at < doc.size(); at += kFaxBlock)
    call.toPlay.emplace_back(doc.begin() + long(at), doc.begin() + long(std::min(at + kFaxBlock, doc.size())));
  call.queued += doc.size();
  call.playInterval = call.fax->blockInterval;
  call.faxSending = true;
  if (!call.playing) PlayNext(call);
}

void Sim::B3Down(CallState& call, uint16_t reason) {
  // Kept for the event at the end, when b3Up is already false.
  const bool fax = call.Fax() && call.b3Up;
  if (fax) {
    call.record.faxReceived.assign(call.record.played.begin() + long(std::min(call.faxFrom, call.record.played.size())),
                                   call.record.played.end());
    // Set before FaxNcpi is called below, which gives the page count only for a fax that has
    // ended.
    call.record.faxEnded = true;
    FaxInformation(call);
  }
  // A PlayNext timer may still be due. It will find b3Up false and drop the queue, and with this
  // flag off it does not take the connection down a second time.
  call.faxSending = false;
  call.b3ActiveNow = false;
  Message ind;
  MakeMessage(kDisconnectB3, kInd, &ind);
  ind.params[0].value = call.Ncci();
  ind.params[1].value = reason;
  ind.params[2].bytes = FaxNcpi(call);
  call.b3Up = false;
  Indicate(*call.app, ind, call.Ncci());
  if (fax) Event("fax-end " + std::to_string(call.record.plci) + " " + std::to_string(reason));
}

// Builds the fax details for the B3 indications; other protocols get an empty NCPI. Without a fax
// party the default one's values are used. The page count is read low byte first: 02 00 at offset
// 8 means two pages.
std::vector<uint8_t> Sim::FaxNcpi(const CallState& call) const {
  std::vector<uint8_t> ncpi;
  if (!call.Fax()) return ncpi;
  const FaxParty party = call.fax.value_or(FaxParty{});
  // Pages: of the document sent, or of the one received (the SFF document
  // header counts them at offset 8).
  const std::vector<uint8_t>& sff = !party.document.empty() ? party.document : call.record.faxReceived;
  const uint16_t pages =
      sff.size() >= 10 && std::memcmp(sff.data(), "Sfff", 4) == 0 ? uint16_t(sff[8] | sff[9] << 8) : 0;
  PutLe(ncpi, party.rate, 2);
  PutLe(ncpi, party.resolution, 2);
  PutLe(ncpi, 0, 2);  // SFF
  PutLe(ncpi, call.record.faxEnded ? pages : 0, 2);
  PutStruct(ncpi, std::vector<uint8_t>(party.stationId.begin(), party.stationId.end()));
  return ncpi;
}

void Sim::ChooseBProtocol(CallState& call, const Param& bProtocol) {
  call.record.bProtocol = bProtocol.bytes;
  // Stored before the checks, as Fax() reads it. A fault below is only reported; the protocol
  // stays chosen.
  call.b3Protocol = B3Of(bProtocol);
  // A full struct has six fields: the protocols of B1, B2 and B3, then their three configurations,
  // so the B3 configuration is field 5.
  const bool shaped = bProtocol.shaped && bProtocol.fields.size() >= 6;
  const uint16_t b1 = shaped ? uint16_t(bProtocol.fields[0].value) : 0;
  const uint16_t b2 = shaped ? uint16_t(bProtocol.fields[1].value) : 0;
  // A fax call (CIP 17) or any T.30 part makes it a fax B protocol, which
  // must be whole: T.30 on all three layers, SFF, a station id that fits.
  if (call.cip != kCipFax && b1 != 4 && b2 != 4 && !call.Fax()) return;
  auto fault = [&](const std::string& what) { Error("fax B protocol: " + what); };
  if (!shaped) return fault("the default B protocol");
  if (b1 != 4 || b2 != 4 || !call.Fax()) {
    return fault("protocols " + std::to_string(b1) + "/" + std::to_string(b2) + "/" +
                 std::to_string(call.b3Protocol) + ", not 4/4/4 or 4/4/5");
  }
  const Param& b3Config = bProtocol.fields[5];
  if (b3Config.fields.size() < 4) return fault("no B3 configuration");
  if (b3Config.fields[0].value > 1) return fault("resolution " + std::to_string(b3Config.fields[0].value));
  if (b3Config.fields[1].value != 0) return fault("format " + std::to_string(b3Config.fields[1].value) + ", not SFF");
  const std::vector<uint8_t>& id = b3Config.fields[2].bytes;
  if (id.size() > 20) return fault("station id of " + std::to_string(id.size()) + " characters");
  for (uint8_t c : id)
    if (c < 0x20 || c > 0x7F) return fault("station id with byte " + std::to_string(c));
  // Reached only when every check has passed, so a faulty request leaves the station id as it was.
  call.record.faxStationId.assign(id.begin(), id.end());
}

void Sim::OnManufacturerReq(App& app, const Message& m) {
  // The extension for extended fax information: feature 12, function 0
  // (listen) and the selectors wanted as a mask.
  const std::vector<uint8_t>& rest = m.Bytes(2);
  const Controller* ctrl = Ctrl(m.Dword(0) & 0x7F);
  std::vector<uint8_t> answer;
  if (ctrl && m.Dword(1) == kFaxExtension && rest.size() == 8 && (rest[0] | rest[1] << 8) == kFeatureFax && (rest[2] | rest[3] << 8) == 0) {
    // A mask of 0x0C asks for selectors 2 and 3, which FaxInformation tests bit by bit when a fax
    // ends. A later request for the same controller replaces the mask.
    app.faxInformation[m.Dword(0) & 0x7F] = GetLe32(&rest[4]);
    // The answer repeats the feature and function words and adds an info word of 0, six bytes in
    // all.
    answer.assign(rest.begin(), rest.begin() + 4);
    PutLe(answer, 0, 2);
  } else {
    Error("MANUFACTURER_REQ of no known extension");
  }
  Param tail;
  tail.kind = Param::Tail;
  tail.bytes = answer;
  Confirm(app, m, {Number(Param::Dword, m.Dword(0)), Number(Param::Dword, m.Dword(1)), tail});
}

// Called by B3Down ahead of the DISCONNECT_B3_IND. Nothing is sent unless the application asked
// for it on this controller and a fax party was set.
void Sim::FaxInformation(CallState& call) {
  auto it = call.app->faxInformation.find(call.controller);
  if (it == call.app->faxInformation.end() || !call.fax) return;
  const FaxParty& party = *call.fax;
  // Selector 2: the page statistics; selector 3: the T.30 error code.
  for (uint16_t selector : {uint16_t(2), uint16_t(3)}) {
    if (!(it->second & (1u << selector))) continue;
    std::vector<uint8_t> info;
    PutLe(info, selector, 2);
    if (selector == 2) {
      PutLe(info, party.lines, 4);
      PutLe(info, party.errors, 4);
      PutLe(info, party.retransmitted, 4);
    } else {
      PutLe(info, party.t30Error, 2);
    }
    Message ind;
    MakeMessage(kManufacturer, kInd, &ind);
    ind.params[0].value = call.record.plci;
    ind.params[1].value = kFaxExtension;
    PutLe(ind.params[2].bytes, kFeatureFax, 2);
    PutLe(ind.params[2].bytes, 2, 2);  // function: extended fax information
    PutStruct(ind.params[2].bytes, info);
    Indicate(*call.app, ind, call.record.plci);
  }
}

// Makes the far end a fax station, with an effect that depends on the call. Before B3 is up the
// party is just stored and B3Active sends its document later. On a speech connection the fax tone
// goes out, so that the application can switch protocols, after which OnMessage opens the fax
// connection. On an active fax connection the document goes at once, unless one is still being
// sent.
bool Sim::SetFax(uint32_t plci, FaxParty party) {
  std::lock_guard<std::mutex> lock(mu_);
  CallState* call = FindCall(plci);
  if (!call || !call->app || call->record.cleared) return false;
  call->fax = std::move(party);
  if (!call->record.active || !call->b3Up) return true;
  if (!call->Fax()) {
    // The fax tone, as the controller's tone detection reports it.
    Message m;
    MakeMessage(kFacility, kInd, &m);
    m.params[0].value = call->Ncci();
    m.params[1].value = kSelectorDtmf;
    m.params[2].bytes = {'X'};
    Indicate(*call->app, m, call->Ncci());
    return true;
  }
  // Already on a fax connection: the document goes now.
  if (call->b3ActiveNow && !call->faxSending && !call->fax->document.empty()) FaxSend(*call);
  return true;
}

bool Sim::SendData(uint32_t plci, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mu_);
  CallState* call = FindCall(plci);
  return call && SendDataLocked(*call, data);
}

bool Sim::SendDataLocked(CallState& call, const std::vector<uint8_t>& data) {
  if (!call.app || !call.b3Up || data.size() > 0xFFFF) return false;
  Message m;
  MakeMessage(kDataB3, kInd, &m);
  m.params[0].value = call.Ncci();
  m.params[2].value = data.size();
  // OnResponse expects this handle back in DATA_B3_RESP. The counter is shared by all calls and
  // wraps after 65535.
  const uint16_t handle = nextDataHandle_++;
  m.params[3].value = handle;
  // The header's 8 bytes, the 14 of the usual fields and these 8 make the 30.
  m.params.push_back(Number(Param::Qword, 0));  // the 30-byte form
  m.payload = data;
  Indicate(*call.app, m, call.Ncci(), handle);
  return true;
}

// Queues the bytes and returns without waiting; 1000 bytes in blocks of 160 make six full blocks
// and one of 40. If something is still playing, the new bytes follow it, and the new interval
// applies to what is left of both.
bool Sim::Play(uint32_t plci, const std::vector<uint8_t>& bytes, size_t block, std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mu_);
  CallState* call = FindCall(plci);
  if (!call || !call->app || !call->b3Up || block == 0 || block > 0xFFFF) return false;
  for (size_t at = 0; at < bytes.size(); at += block) {
    call->toPlay.emplace_back(bytes.begin() + long(at), bytes.begin() + long(std::min(at + block, bytes.size())));
  }
  call->queued += bytes.size();
  call->playInterval = interval;
  if (!call->playing) PlayNext(*call);
  return true;
}

// Sends one block and sets a timer for the next. When the queue is empty or B3 has gone, the chain
// ends and anything left is thrown away.
void Sim::PlayNext(CallState& call) {
  call.playing = !call.toPlay.empty() && call.b3Up;
  // The fax station's document is through: it ends the fax connection.
  if (!call.playing && call.faxSending && call.b3Up) B3Down(call, call.fax ? call.fax->reason : 0);
  if (!call.playing) {
    call.toPlay.clear();
    call.queued = 0;
    return;
  }
  std::vector<uint8_t> block = std::move(call.toPlay.front());
  call.toPlay.pop_front();
  call.queued -= block.size();
  SendDataLocked(call, block);
  // Set even after the last block. That extra call finds the queue empty, and so clears playing or
  // ends the fax one interval after the last data.
  After(call.playInterval, call.record.plci, [this](CallState& c) { PlayNext(c); });
}

bool Sim::PlaySilence(uint32_t plci, std::chrono::milliseconds duration) {
  // A-law silence (0xD5) with its bits reversed, as the line carries it.
  constexpr uint8_t kLineSilence = 0xAB;
  // At 8 bytes a millisecond, 500 ms are 4000 bytes; the limit of one hour keeps the buffer below
  // 29 MB. The lock is left to Play, which takes it itself.
  if (duration.count() <= 0 || duration.count() > 3600 * 1000) return false;
  return Play(plci, std::vector<uint8_t>(size_t(duration.count()) * 8, kLineSilence));
}

// While this is on, Clear sends DISCONNECT_IND ahead of the DISCONNECT_B3_IND, the reverse of
// CAPI's order.
void Sim::SetBrokenClearing(bool broken) {
  std::lock_guard<std::mutex> lock(mu_);
  brokenClearing_ = broken;
}

// While a command is expected to have faults, its responses may be missing, carry a wrong address
// or answer nothing, without an error. Indications sent in that time stay excused after it is
// switched off.
void Sim::ExpectResponseFaults(uint8_t command, bool expected) {
  std::lock_guard<std::mutex> lock(mu_);
  if (expected) {
    toleratedResponses_.insert(command);
  } else {
    toleratedResponses_.erase(command);
  }
}

// Applies to indications sent from now on; timers already set keep the old limit. 0 turns the
// check off.
void Sim::SetResponseLimit(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.responseLimit = limit;
}

void Sim::SetUnderrunWindow(std::chrono::milliseconds window) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.underrunWindow = window;
}

size_t Sim::Queued(uint32_t plci) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(plci);
  return it == calls_.end() ? 0 : it->second->queued;
}

void Sim::SetDataConfirm(DataConfirm confirm) {
  std::lock_guard<std::mutex> lock(mu_);
  dataConfirm_ = confirm;
}

// The far party or the network ends the call, whether it still rings or is answered. False means
// that there was no live call to end.
bool Sim::HangUp(uint32_t plci, uint16_t reason, uint16_t b3Reason) {
  std::lock_guard<std::mutex> lock(mu_);
  CallState* call = FindCall(plci);
  if (!call || !call->app || call->record.cleared) return false;
  Clear(*call, reason, b3Reason);
  // A party of a line interconnect hanging up ends it: the exchange clears
  // the other side with the same cause.
  if (CallState* other = call->record.interconnected ? FindCall(call->record.interconnected) : nullptr) {
    call->record.interconnected = other->record.interconnected = 0;
    Event("interconnect-end " + std::to_string(call->record.plci) + " " + std::to_string(other->record.plci));
    Clear(*other, reason, b3Reason);
  }
  return true;
}

// Counts only registered, open connections, in the order they were made. The body is framed but
// not checked, and no response to it is expected.
bool Sim::SendRaw(size_t application, const std::vector<uint8_t>& body) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto& app : apps_) {
    if (!app->registered || app->fd < 0) continue;
    if (n++ == application) {
      SendFrame(*app, body);
      return true;
    }
  }
  return false;
}

// Management commands are still answered while this is on, as OnFrame handles them before it looks
// at the flag.
void Sim::SetSilent(bool silent) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = silent;
}

void Sim::DropApplications() {
  std::lock_guard<std::mutex> lock(mu_);
  // shutdown, not close: the loop may be polling these descriptors; it
  // sees the end of the stream and closes them itself.
  for (auto& app : apps_)
    if (app->fd >= 0 && app->registered) shutdown(app->fd, SHUT_RDWR);
}

// Gives a copy, so the caller can read it without the lock while the call goes on. Cleared calls
// are found until their PLCI is used again.
std::optional<CallRecord> Sim::Call(uint32_t plci) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(plci);
  if (it == calls_.end()) return std::nullopt;
  return it->second->record;
}

std::vector<Message> Sim::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// Searches the log from index from, before any waiting, so a message that has already come is
// found at once. Passing the size of an earlier Received() skips what was there then. Empty when
// the limit runs out.
std::optional<Message> Sim::WaitFor(uint8_t command, uint8_t subcommand, std::chrono::milliseconds limit,
                                    size_t from) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Message> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = from; i < received_.size(); ++i) {
      if (received_[i].command == command && received_[i].subcommand == subcommand) {
        found = received_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

// done runs without the lock, so it may call the other public methods.
bool Sim::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Read before done() runs: if a round ends between that check and the wait, the count
      // already differs and done() is asked again at once instead of the change being missed.
      seen = rounds_;
    }
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return rounds_ != seen; })) return false;
  }
}

std::vector<std::string> Sim::ProtocolErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

// Lists indications that are still owed a response, one name for each, with void ones left out.
// Those of a closed connection disappear with it.
std::vector<std::string> Sim::PendingResponses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (auto& app : apps_)
    for (const Pending& p : app->pending)
      if (!p.void_) out.push_back(CommandName(p.command, kInd));
  return out;
}

}  // namespace capisim
