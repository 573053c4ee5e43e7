// mime_fuzz.cpp - the mail reader over a received mail.
//
// The input is the mail data as the SMTP session hands it over. The parse
// must end without a fault, keep the tree within the nesting limit and give
// decoded bodies no larger than the text they come from (base64 shrinks,
// quoted-printable never grows, plain text gains at most CR LF per line).
#include <string_view>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "net/smtpd/mime.h"

namespace {

size_t Check(const MimePart& p, int depth, size_t limit) {
  FuzzCheck(depth <= MIME_MAX_DEPTH);
  size_t total = p.body.size();
  for (const MimePart& c : p.parts) total += Check(c, depth + 1, limit);
  FuzzCheck(total <= limit);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  MimeSplitLines(lines, text);
  MimePart root;
  if (!MimeParseLines(&root, lines)) return 0;
  Check(root, 0, size + 2 * lines.size());
  std::vector<MimePart*> found;
  MimeFindParts(&root, found, "application/pdf", 999);
  for (MimePart* p : found) FuzzCheck(p->contentType == "application/pdf");
  MimeAddress a;
  MimeParseAddress(&a, text.substr(0, 2048));
  return 0;
}
