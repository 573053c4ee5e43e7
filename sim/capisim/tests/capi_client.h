// A client of the installed libcapi20 for capisim's tests: the library is
// loaded with dlopen and its messages are laid out by hand, apart from
// capisim's codec.
#pragma once

#include <dlfcn.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace capitest {

using Bytes = std::vector<uint8_t>;

// The library's entry points.
struct Capi {
  unsigned (*isinstalled)();
  unsigned (*reg)(unsigned, unsigned, unsigned, unsigned*);
  unsigned (*release)(unsigned);
  unsigned (*put)(unsigned, unsigned char*);
  unsigned (*get)(unsigned, unsigned char**);
  unsigned (*wait)(unsigned, struct timeval*);
  unsigned char* (*manufacturer)(unsigned, unsigned char*);
  unsigned char* (*version)(unsigned, unsigned char*);
  unsigned char* (*serial)(unsigned, unsigned char*);
  unsigned (*profile)(unsigned, unsigned char*);
  void (*setDriver)(char*);
  void (*setHost)(char*);
  void (*setPort)(int);
  void (*setTrace)(int);
};

template <typename F>
bool Sym(void* lib, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(lib, name));
  return *out != nullptr;
}

inline bool LoadCapi(Capi* c, std::string* why) {
  void* lib = dlopen("libcapi20.so.3", RTLD_NOW);
  if (!lib) {
    *why = dlerror();
    return false;
  }
  bool ok = Sym(lib, "capi20_isinstalled", &c->isinstalled) && Sym(lib, "capi20_register", &c->reg) &&
            Sym(lib, "capi20_release", &c->release) && Sym(lib, "capi20_put_message", &c->put) &&
            Sym(lib, "capi20_get_message", &c->get) && Sym(lib, "capi20_waitformessage", &c->wait) &&
            Sym(lib, "capi20_get_manufacturer", &c->manufacturer) &&
            Sym(lib, "capi20_get_version", &c->version) && Sym(lib, "capi20_get_serial_number", &c->serial) &&
            Sym(lib, "capi20_get_profile", &c->profile) && Sym(lib, "capi20ext_set_driver", &c->setDriver) &&
            Sym(lib, "capi20ext_set_host", &c->setHost) && Sym(lib, "capi20ext_set_port", &c->setPort) &&
            Sym(lib, "capi20ext_set_tracelevel", &c->setTrace);
  if (!ok) *why = "a symbol is missing";
  return ok;
}

inline uint16_t U16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t U32(const Bytes& b, size_t at) { return U16(b, at) | uint32_t(U16(b, at + 2)) << 16; }
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, uint16_t(v));
  Put16(b, uint16_t(v >> 16));
}

// A CAPI message of the client: header, then the parameter bytes given.
inline Bytes Msg(unsigned appl, uint8_t cmd, uint8_t sub, uint16_t number, const Bytes& params) {
  Bytes m;
  Put16(m, uint16_t(8 + params.size()));
  Put16(m, uint16_t(appl));
  m.push_back(cmd);
  m.push_back(sub);
  Put16(m, number);
  m.insert(m.end(), params.begin(), params.end());
  return m;
}

// An ident (PLCI/NCCI) and nothing else, as most responses are.
inline Bytes Ident(uint32_t id) {
  Bytes b;
  Put32(b, id);
  return b;
}

// CONNECT_RESP parameters: accept (0) or a reject value, the rest empty.
inline Bytes ConnectResp(uint32_t plci, uint16_t reject) {
  Bytes p = Ident(plci);
  Put16(p, reject);
  p.insert(p.end(), {0, 0, 0, 0, 0});
  return p;
}

// DATA_B3_REQ parameters in the 30-byte form, the payload behind the 64-bit
// pointer.
inline Bytes DataB3Req(uint32_t ncci, uint16_t handle, const Bytes& payload) {
  Bytes p = Ident(ncci);
  Put32(p, 0);
  Put16(p, uint16_t(payload.size()));
  Put16(p, handle);
  Put16(p, 0);
  const uint64_t ptr = uintptr_t(payload.data());
  for (int i = 0; i < 8; ++i) p.push_back(uint8_t(ptr >> (8 * i)));
  return p;
}

// DATA_B3_RESP parameters for a DATA_B3_IND as the library delivered it.
inline Bytes DataB3Resp(const Bytes& ind) {
  Bytes p = Ident(U32(ind, 8));
  Put16(p, U16(ind, 18));  // the library's own handle, given back once
  return p;
}

// The library reads two bytes past the message, and for DATA_B3_REQ writes
// the payload right behind it: the caller's buffer needs that room.
inline unsigned PutMessage(const Capi& capi, unsigned appl, Bytes m, size_t payload = 0) {
  m.resize(m.size() + payload + 2);
  return capi.put(appl, m.data());
}

// The next message for the application, with the DATA_B3 payload behind its
// 64-bit pointer copied after it; empty when none comes within `limit`.
inline Bytes GetMessage(const Capi& capi, unsigned appl, std::chrono::milliseconds limit) {
  timeval tv{long(limit.count() / 1000), long(limit.count() % 1000) * 1000};
  if (capi.wait(appl, &tv) != 0) return {};
  unsigned char* p = nullptr;
  if (capi.get(appl, &p) != 0) return {};
  Bytes m(p, p + (p[0] | p[1] << 8));
  if (m.size() >= 30 && m[4] == 0x86 && m[5] == 0x82) {
    uint64_t ptr = 0;
    std::memcpy(&ptr, p + 22, 8);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(uintptr_t(ptr));
    m.insert(m.end(), data, data + U16(m, 16));
  }
  return m;
}

// A fax B protocol: T.30 on B1 and B2, `b3` (4 or 5) with resolution,
// format and station id.
inline Bytes FaxBProtocol(uint16_t b3, const std::string& id, uint16_t resolution = 1, uint16_t format = 0) {
  Bytes p;
  Put16(p, 4);
  Put16(p, 4);
  Put16(p, b3);
  p.insert(p.end(), {8, 0x80, 0x25, 6, 0, 0, 0, 0, 0, 0});  // 9600 bit/s, level 6; no B2 configuration
  p.push_back(uint8_t(6 + id.size()));
  Put16(p, resolution);
  Put16(p, format);
  p.push_back(uint8_t(id.size()));
  p.insert(p.end(), id.begin(), id.end());
  p.push_back(0);  // head line
  Bytes s{uint8_t(p.size())};
  s.insert(s.end(), p.begin(), p.end());
  return s;
}

// An SFF document of `pages` pages (as its header counts them) and `size`
// bytes in all.
inline Bytes Sff(uint16_t pages, size_t size) {
  Bytes d{'S', 'f', 'f', 'f', 1, 0, 0, 0, uint8_t(pages), 0};
  for (size_t i = d.size(); i < size; ++i) d.push_back(uint8_t(i * 13));
  return d;
}

}  // namespace capitest
