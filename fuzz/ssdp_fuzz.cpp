// ssdp_fuzz.cpp - the SSDP datagram parser with the input as one datagram.
//
// Whatever a local sender puts into a datagram, the parse must give a
// request with a lower-case method, a response with a status other than 0,
// or nothing; headers only with the table's ids and values without white
// space at either end. The line reader must move on with every call and
// never hand out a line end.
#include <cctype>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "net/ssdp/ssdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  SsdpMessage msg;
  const int ok = SsdpMessageParse(&msg, text, size);
  FuzzCheck(ok == (msg.kind != 0));
  FuzzCheck(msg.kind >= 0 && msg.kind <= 2);
  if (msg.kind == 1) {
    for (char c : msg.method) FuzzCheck(!isupper(static_cast<unsigned char>(c)));
    FuzzCheck(!msg.target.empty());
  }
  if (msg.kind == 2) FuzzCheck(msg.status != 0);
  for (const auto& [id, value] : msg.headers) {
    FuzzCheck(id >= 0 && id < SSDP_H_COUNT);
    if (!value.empty()) {
      FuzzCheck(!isspace(static_cast<unsigned char>(value.front())));
      FuzzCheck(!isspace(static_cast<unsigned char>(value.back())));
    }
    FuzzCheck(SsdpMessageGetHeader(&msg, id) != nullptr);
  }
  size_t at = 0;
  std::string line;
  while (at < size) {
    const size_t n = SsdpReadLine(&line, text + at, size - at);
    FuzzCheck(n > 0 && n <= size - at);
    FuzzCheck(line.find_first_of("\r\n") == std::string::npos);
    at += n;
  }
  return 0;
}
