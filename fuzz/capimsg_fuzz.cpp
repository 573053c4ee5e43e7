// capimsg_fuzz.cpp - capisim's CAPI message codec on a remote-CAPI byte
// stream.
//
// The bytes are cut into frames as the simulator reads its peers; every
// frame body is decoded, and whatever decodes must encode back to exactly
// the same bytes (the codec keeps the form of each struct length). The
// structs with layouts of their own (B protocol, NCPI under each fax
// protocol, facility parameters, info elements) are looked into, and what
// decodes there must encode back from its fields as well.
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "sim/capisim/codec.h"

static void CheckFields(const std::vector<capisim::Param>& params) {
  for (const capisim::Param& p : params) {
    if (!p.shaped) continue;
    FuzzCheck(capisim::EncodeParams(p.fields) == p.bytes);
    CheckFields(p.fields);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  capisim::FrameReader reader;
  reader.Feed(data, size);
  std::vector<uint8_t> body;
  while (reader.Next(&body)) {
    capisim::Message m;
    std::string why;
    if (capisim::Decode(body.data(), body.size(), &m, &why)) {
      FuzzCheck(capisim::Encode(m) == body);
      for (uint16_t b3 : {0, 4, 5}) {
        capisim::Message nested = m;
        why.clear();
        if (capisim::DecodeNested(&nested, b3, &why)) {
          CheckFields(nested.params);
          FuzzCheck(capisim::Encode(nested) == body);
        } else {
          FuzzCheck(!why.empty());
        }
      }
    } else {
      FuzzCheck(!why.empty());
    }
  }
  return 0;
}
