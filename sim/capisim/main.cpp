// capisim, the program: the simulated CAPI controller on a loopback port for
// `make run` and end-to-end tests, steered over a control socket.
//
//   capisim [--port N] [--controllers N] [--channels N] [--confirm now|line]
//   capisim [--port N] [--channels N] --controller SPEC [--controller SPEC ...]
//
// --confirm line confirms the adapter's audio blocks when the line has
// carried them, as a card's buffer does (people listening hear prompts in
// real time); the default, now, confirms at once for tests.
//
// Each --controller makes one controller, in order, from key=value pairs
// separated by commas (unnamed keys keep the defaults of capisim.h):
//   channels=N  options=MASK  b1=MASK  b2=MASK  b3=MASK  manufacturer=TEXT
//   version=MAJOR.MINOR  serial=TEXT  profile=INFO (not 0: cannot be read)
//   listen=INFO|none  dtmf=INFO  services=MASK|none  interconnect=MASK
//
// Prints "port N" once it listens (--port 0: the kernel's choice). The control
// socket is ZUVA_CAPISIM_SOCKET, else capisim.sock in the runtime folder. One
// command a line, answered "ok ..." or "err <why>":
//   ring speech|data|fax <caller> <called> [national]   "ok <plci>"; national:
//                              the caller's number typed national (0x21)
//   b3 <plci>                  the network brings up the B3 connection
//   data <plci> <file>         the file's bytes as DATA_B3_INDs of 160 bytes
//   dtmf <plci> <digits>       digits detected (X and Y are fax tones)
//   info <ident> <number> [<hex bytes>]   an INFO_IND to a PLCI or controller
//   hangup <plci> [<reason>]   the network clears (default 0x3490)
//   outcome <number> answer|busy|noanswer|refuse [<delay ms> [<info>]]
//   played <plci> <file>       writes the adapter's DATA_B3 bytes; "ok <bytes>"
//   play <plci> <file>         an 8 kHz WAV file (any encoding the audio library
//                              reads) or raw bit-reversed A-law, sent as
//                              line audio in 160-byte blocks every 20 ms;
//                              "ok <bytes>"
//   silence <plci> <ms>        line silence, sent as "play" sends audio
//   record <plci> <file.wav>   what the adapter played as 16-bit PCM WAV;
//                              "ok <samples>"
//   confirm now|line|never|late <ms>|error <info>
//                              how the adapter's DATA_B3_REQs are confirmed
//   fax <plci> <file.sff>|- [reason=<n>] [<station id>]
//                              the far end becomes a fax station sending the
//                              file (- : receiving); on a speech call after
//                              the fax tone and the adapter's switch to fax;
//                              the fax connection ends with B3 reason <n>
//                              (default 0, e.g. 0x3315); "ok <bytes>"
//   faxsave <plci> <file>      writes the SFF the adapter sent; "ok <bytes>"
//   errors                     "ok <count>[ <last>]" of the protocol errors
//   pending                    "ok <count>" of unanswered indications
// Every connected client gets "event <what>" lines (see Sim::SetEventHook).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "common/files.h"
#include "sim/capisim/capisim.h"
#include "sim/capisim/control_path.h"

namespace {

bool ParseNumber(const std::string& s, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *out = std::strtoul(s.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

bool ParseHex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned long v;
    if (!ParseNumber("0x" + s.substr(i, 2), &v)) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The samples of an 8 kHz WAV file as line bytes: A-law with the bit order
// of every byte reversed, sample for sample (no level or length changes).
bool WavToLine(const std::string& path, std::vector<uint8_t>* out) {
  int64_t offset = 0, length = 0;
  const int format = WavReadHeader(path.c_str(), &offset, &length);
  int size = 0;
  WavSampleReader read = format ? WavGetReader(format, &size) : nullptr;
  std::vector<uint8_t> file;
  if (!read || AudioFormatRate(format) != 8 || !ReadWhole(path, &file) || offset + length > int64_t(file.size()))
    return false;
  out->clear();
  for (int64_t at = offset; at + size <= offset + length; at += size)
    out->push_back(WavReverseBits(G711LinearToAlaw(read(file.data() + at))));
  return true;
}

void PutLe(std::string& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(char(v >> (8 * i)));
}

// Line bytes as a 16-bit PCM WAV file of 8 kHz, one sample a byte.
bool LineToWav(const std::vector<uint8_t>& line, const std::string& path) {
  std::string wav = "RIFF";
  PutLe(wav, uint32_t(36 + 2 * line.size()), 4);
  wav += "WAVEfmt ";
  PutLe(wav, 16, 4);
  PutLe(wav, 1, 2);         // PCM
  PutLe(wav, 1, 2);         // mono
  PutLe(wav, 8000, 4);
  PutLe(wav, 16000, 4);     // bytes a second
  PutLe(wav, 2, 2);         // block align
  PutLe(wav, 16, 2);        // bits a sample
  wav += "data";
  PutLe(wav, uint32_t(2 * line.size()), 4);
  for (uint8_t b : line) PutLe(wav, uint16_t(G711AlawToLinear(WavReverseBits(b))), 2);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(wav.data(), std::streamsize(wav.size()));
  return bool(out);
}

class Control {
 public:
  Control(capisim::Sim& sim, size_t controllers) : sim_(sim), controllers_(controllers) {}

  std::string Run(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    if (w.empty()) return "err empty";
    unsigned long plci = 0;
    const bool hasPlci = w.size() >= 2 && ParseNumber(w[1], &plci) && plci <= 0xFFFFFFFFul;
    const std::string& cmd = w[0];
    if (cmd == "ring") {
      if (w.size() != 4 && !(w.size() == 5 && w[4] == "national"))
        return "err usage: ring speech|data|fax <caller> <called> [national]";
      capisim::IncomingCall call;
      if (w[1] == "speech") call.cip = 1;
      else if (w[1] == "data") call.cip = 2;
      else if (w[1] == "fax") call.cip = 17;
      else return "err type";
      call.calling = w[2] == "-" ? "" : w[2];
      call.called = w[3] == "-" ? "" : w[3];
      if (w.size() == 5) call.callingType = 0x21;
      for (unsigned c = 1; c <= controllers_; ++c) {
        call.controller = c;
        if (uint32_t p = sim_.Ring(call)) return "ok " + std::to_string(p);
      }
      return "err nobody listens or no free channel";
    }
    if (cmd == "b3") {
      if (!hasPlci) return "err usage: b3 <plci>";
      return sim_.ConnectB3(uint32_t(plci)) ? "ok" : "err state";
    }
    if (cmd == "data") {
      if (!hasPlci || w.size() != 3) return "err usage: data <plci> <file>";
      std::vector<uint8_t> bytes;
      if (!ReadWhole(w[2], &bytes)) return "err file";
      size_t blocks = 0;
      for (size_t at = 0; at < bytes.size(); at += 160, ++blocks) {
        std::vector<uint8_t> block(bytes.begin() + long(at), bytes.begin() + long(std::min(at + 160, bytes.size())));
        if (!sim_.SendData(uint32_t(plci), block)) return "err state";
      }
      return "ok " + std::to_string(blocks);
    }
    if (cmd == "dtmf") {
      if (!hasPlci || w.size() != 3 || w[2].size() > 128) return "err usage: dtmf <plci> <digits>";
      return sim_.SendDtmf(uint32_t(plci), w[2]) ? "ok" : "err state";
    }
    if (cmd == "info") {
      unsigned long number;
      std::vector<uint8_t> element;
      if (!hasPlci || w.size() < 3 || w.size() > 4 || !ParseNumber(w[2], &number) || number > 0xFFFF ||
          (w.size() == 4 && !ParseHex(w[3], &element)) || element.size() > 0xFFFF)
        return "err usage: info <ident> <number> [<hex bytes>]";
      return sim_.SendInfo(uint32_t(plci), uint16_t(number), element) ? "ok" : "err state";
    }
    if (cmd == "hangup") {
      unsigned long reason = 0x3490;
      if (!hasPlci || w.size() > 3 || (w.size() == 3 && (!ParseNumber(w[2], &reason) || reason > 0xFFFF)))
        return "err usage: hangup <plci> [<reason>]";
      return sim_.HangUp(uint32_t(plci), uint16_t(reason)) ? "ok" : "err state";
    }
    if (cmd == "outcome") {
      if (w.size() < 3 || w.size() > 5) return "err usage: outcome <number> answer|busy|noanswer|refuse [<ms> [<info>]]";
      capisim::Outcome o;
      if (w[2] == "answer") o.kind = capisim::Outcome::Answer;
      else if (w[2] == "busy") o.kind = capisim::Outcome::Busy;
      else if (w[2] == "noanswer") o.kind = capisim::Outcome::NoAnswer;
      else if (w[2] == "refuse") o.kind = capisim::Outcome::Refuse;
      else return "err outcome";
      unsigned long v;
      if (w.size() >= 4) {
        if (!ParseNumber(w[3], &v) || v > 3600000) return "err delay";
        o.delay = std::chrono::milliseconds(v);
      }
      if (w.size() == 5) {
        if (!ParseNumber(w[4], &v) || v > 0xFFFF) return "err info";
        o.info = uint16_t(v);
      }
      sim_.SetOutcome(w[1], o);
      return "ok";
    }
    if (cmd == "played") {
      if (!hasPlci || w.size() != 3) return "err usage: played <plci> <file>";
      auto call = sim_.Call(uint32_t(plci));
      if (!call) return "err no such call";
      std::ofstream out(w[2], std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(call->played.data()), std::streamsize(call->played.size()));
      if (!out) return "err file";
      return "ok " + std::to_string(call->played.size());
    }
    if (cmd == "play") {
      if (!hasPlci || w.size() != 3) return "err usage: play <plci> <file>";
      std::vector<uint8_t> bytes;
      if (w[2].size() > 4 && w[2].compare(w[2].size() - 4, 4, ".wav") == 0) {
        if (!WavToLine(w[2], &bytes)) return "err not an 8 kHz WAV file";
      } else if (!ReadWhole(w[2], &bytes)) {
        return "err file";
      }
      return sim_.Play(uint32_t(plci), bytes) ? "ok " + std::to_string(bytes.size()) : "err state";
    }
    if (cmd == "silence") {
      unsigned long ms = 0;
      if (!hasPlci || w.size() != 3 || !ParseNumber(w[2], &ms) || ms == 0 || ms > 3600000)
        return "err usage: silence <plci> <ms>";
      return sim_.PlaySilence(uint32_t(plci), std::chrono::milliseconds(ms)) ? "ok" : "err state";
    }
    if (cmd == "record") {
      if (!hasPlci || w.size() != 3) return "err usage: record <plci> <file.wav>";
      auto call = sim_.Call(uint32_t(plci));
      if (!call) return "err no such call";
      return LineToWav(call->played, w[2]) ? "ok " + std::to_string(call->played.size()) : "err file";
    }
    if (cmd == "confirm") {
      capisim::DataConfirm c;
      unsigned long v = 0;
      const bool arg = w.size() == 3 && ParseNumber(w[2], &v) && v <= 0xFFFF;
      if (w.size() == 2 && w[1] == "now") c.mode = capisim::DataConfirm::AtOnce;
      else if (w.size() == 2 && w[1] == "line") c.mode = capisim::DataConfirm::LinePace;
      else if (w.size() == 2 && w[1] == "never") c.mode = capisim::DataConfirm::Never;
      else if (arg && w[1] == "late") c.mode = capisim::DataConfirm::Late, c.late = std::chrono::milliseconds(v);
      else if (arg && w[1] == "error") c.mode = capisim::DataConfirm::Error, c.info = uint16_t(v);
      else return "err usage: confirm now|line|never|late <ms>|error <info>";
      sim_.SetDataConfirm(c);
      return "ok";
    }
    if (cmd == "fax") {
      if (!hasPlci || w.size() < 3) return "err usage: fax <plci> <file.sff>|- [reason=<n>] [<station id>]";
      capisim::FaxParty party;
      if (w[2] != "-" && !ReadWhole(w[2], &party.document)) return "err file";
      size_t first = 3;
      if (w.size() > 3 && w[3].rfind("reason=", 0) == 0) {
        unsigned long reason;
        if (!ParseNumber(w[3].substr(7), &reason) || reason > 0xFFFF) return "err reason";
        party.reason = uint16_t(reason);
        first = 4;
      }
      if (w.size() > first) {
        party.stationId.clear();
        for (size_t i = first; i < w.size(); ++i) party.stationId += (i > first ? " " : "") + w[i];
        if (party.stationId.size() > 20) return "err station id longer than 20 characters";
      }
      const size_t bytes = party.document.size();
      return sim_.SetFax(uint32_t(plci), std::move(party)) ? "ok " + std::to_string(bytes) : "err state";
    }
    if (cmd == "faxsave") {
      if (!hasPlci || w.size() != 3) return "err usage: faxsave <plci> <file>";
      auto call = sim_.Call(uint32_t(plci));
      if (!call) return "err no such call";
      std::ofstream out(w[2], std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(call->faxReceived.data()), std::streamsize(call->faxReceived.size()));
      if (!out) return "err file";
      return "ok " + std::to_string(call->faxReceived.size());
    }
    if (cmd == "errors") {
      auto errors = sim_.ProtocolErrors();
      return "ok " + std::to_string(errors.size()) + (errors.empty() ? "" : " " + errors.back());
    }
    if (cmd == "pending") return "ok " + std::to_string(sim_.PendingResponses().size());
    return "err unknown command";
  }

 private:
  capisim::Sim& sim_;
  size_t controllers_;
};

struct Client {
  int fd;
  std::string in;
};

void SendLine(int fd, const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: capisim [--port N] [--controllers N] [--channels N] [--confirm now|line]\n"
               "       capisim [--port N] [--channels N] --controller key=value[,...] ...\n");
  return 2;
}

// One --controller argument; false for an unknown key or a bad value.
bool ParseController(const std::string& spec, unsigned long channels, capisim::Controller* c) {
  c->bChannels = uint16_t(channels);
  std::istringstream in(spec);
  for (std::string pair; std::getline(in, pair, ',');) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    unsigned long v = 0;
    const bool number = ParseNumber(value, &v) && v <= 0xFFFFFFFFul;
    if (key == "manufacturer" && value.size() < 64) {
      c->manufacturer = value;
    } else if (key == "serial" && value.size() < 8) {
      c->serial = value;
    } else if (key == "version") {
      unsigned long major = 0, minor = 0;
      const size_t dot = value.find('.');
      if (dot == std::string::npos || !ParseNumber(value.substr(0, dot), &major) ||
          !ParseNumber(value.substr(dot + 1), &minor) || major > 0xFFFF || minor > 0xFFFF)
        return false;
      c->versionMajor = uint32_t(major);
      c->versionMinor = uint32_t(minor);
    } else if (key == "listen" && value == "none") {
      c->answerListen = false;
    } else if (key == "services" && value == "none") {
      c->answerSupportedServices = false;
    } else if (!number) {
      return false;
    } else if (key == "channels" && v >= 1 && v <= 30) {
      c->bChannels = uint16_t(v);
    } else if (key == "options") {
      c->globalOptions = uint32_t(v);
    } else if (key == "b1") {
      c->b1Protocols = uint32_t(v);
    } else if (key == "b2") {
      c->b2Protocols = uint32_t(v);
    } else if (key == "b3") {
      c->b3Protocols = uint32_t(v);
    } else if (key == "profile" && v <= 0xFFFF) {
      c->profileInfo = uint16_t(v);
    } else if (key == "listen" && v <= 0xFFFF) {
      c->listenInfo = uint16_t(v);
    } else if (key == "dtmf" && v <= 0xFFFF) {
      c->dtmfInfo = uint16_t(v);
    } else if (key == "services") {
      c->supplementaryServices = uint32_t(v);
    } else if (key == "interconnect") {
      c->interconnectServices = uint32_t(v);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  capisim::Options options;
  unsigned long controllers = 1, channels = 2;
  bool counted = false;
  bool linePace = false;
  std::vector<std::string> specs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--controller") {
      specs.push_back(argv[++i]);
      continue;
    }
    if (a == "--confirm") {
      const std::string mode = argv[++i];
      if (mode != "now" && mode != "line") return Usage();
      linePace = mode == "line";
      continue;
    }
    unsigned long v;
    if (!ParseNumber(argv[i + 1], &v)) return Usage();
    ++i;
    if (a == "--port" && v <= 65535) options.port = int(v);
    else if (a == "--controllers" && v >= 1 && v <= 127) controllers = v, counted = true;
    else if (a == "--channels" && v >= 1 && v <= 30) channels = v;
    else return Usage();
  }
  // Either a count of alike controllers or each one described.
  if (counted && !specs.empty()) return Usage();
  if (specs.size() > 127) return Usage();
  options.controllers.assign(specs.empty() ? controllers : specs.size(), capisim::Controller{});
  for (size_t n = 0; n < options.controllers.size(); ++n) {
    options.controllers[n].bChannels = uint16_t(channels);
    if (n < specs.size() && !ParseController(specs[n], channels, &options.controllers[n])) return Usage();
  }

  const std::string path = capisim::ControlSocketPath();
  if (path.empty()) {
    std::fprintf(stderr, "capisim: no runtime folder\n");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "capisim: socket path too long\n");
    return 1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC);

  const int controlFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(path.c_str());
  if (controlFd < 0 || bind(controlFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(controlFd, 8) != 0) {
    std::fprintf(stderr, "capisim: %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }

  capisim::Sim sim(options);
  if (linePace) {
    capisim::DataConfirm pace;
    pace.mode = capisim::DataConfirm::LinePace;
    sim.SetDataConfirm(pace);
  }
  std::mutex eventsMutex;
  std::deque<std::string> events;
  const int eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sim.SetEventHook([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back("event " + line);
    uint64_t one = 1;
    (void)!write(eventFd, &one, sizeof one);
  });
  std::string why;
  if (!sim.Start(&why)) {
    std::fprintf(stderr, "capisim: %s\n", why.c_str());
    unlink(path.c_str());
    return 1;
  }
  std::printf("port %d\n", sim.Port());
  std::fflush(stdout);

  Control control(sim, options.controllers.size());
  std::vector<Client> clients;
  for (bool running = true; running;) {
    std::vector<pollfd> fds{{sigFd, POLLIN, 0}, {controlFd, POLLIN, 0}, {eventFd, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) running = false;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, {}});
    }
    if (fds[2].revents) {
      uint64_t n;
      (void)!read(eventFd, &n, sizeof n);
      std::deque<std::string> out;
      {
        std::lock_guard<std::mutex> lock(eventsMutex);
        out.swap(events);
      }
      for (const std::string& e : out)
        for (const Client& c : clients) SendLine(c.fd, e);
    }
    for (size_t i = 0; i + 3 < fds.size(); ++i) {
      if (!fds[i + 3].revents) continue;
      Client& c = clients[i];
      char buf[4096];
      ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.in.append(buf, size_t(n));
      for (size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        SendLine(c.fd, control.Run(line));
      }
      if (c.in.size() > 65536) {  // no line is that long
        close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (const Client& c : clients) close(c.fd);
  sim.SetEventHook(nullptr);
  sim.Stop();
  close(controlFd);
  unlink(path.c_str());
  return 0;
}
