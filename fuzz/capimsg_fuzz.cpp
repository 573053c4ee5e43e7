// capimsg_fuzz.cpp - capisim's CAPI message codec on a remote-CAPI byte
// stream.
//
// The bytes are cut into frames as the simulator reads its peers; every
// frame body is decoded, and whatever decodes must encode back to exactly
// the same bytes (the codec keeps the form of each struct length).
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "sim/capisim/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  capisim::FrameReader reader;
  reader.Feed(data, size);
  std::vector<uint8_t> body;
  while (reader.Next(&body)) {
    capisim::Message m;
    std::string why;
    if (capisim::Decode(body.data(), body.size(), &m, &why)) {
      FuzzCheck(capisim::Encode(m) == body);
    } else {
      FuzzCheck(!why.empty());
    }
  }
  return 0;
}
