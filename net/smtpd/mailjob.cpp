// mailjob.cpp - job record fields from a parsed mail.
#include "net/smtpd/mailjob.h"

#include <cstdio>
#include <cstring>

#include "common/checksum.h"
#include "common/uuid.h"
#include "net/hosts.h"

namespace {

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  // Text longer than the field is cut to N - 1 characters and the field stays terminated. Since
  // the text goes through c_str(), a NUL byte inside it ends the copy as well.
  snprintf(field, N, "%s", text.c_str());
}

// The job GUID is a digest of the message id (or of sender, recipient and
// date), so a mail sent again names the same job.
void PutDigestGuid(DmtpRequest* job, const std::string& text) {
  uint8_t digest[16];
  Md5Digest(digest, text.data(), text.size());
  Guid g;
  static_assert(sizeof g == sizeof digest);
  // The 16 digest bytes are taken over as they lie in memory. The assertion above stops the build
  // if the two sizes ever differ.
  memcpy(&g, digest, sizeof g);
  UuidFormat(job->guid, sizeof job->guid, &g);
}

}  // namespace

void SmtpdFillJobFromMail(DmtpRequest* job, const MimePart* mail) {
  if (!mail->from.name.empty()) Put(job->sourceName, mail->from.name);
  if (!mail->to.name.empty()) Put(job->targetName, mail->to.name);
  // A Reply-To address replaces whatever address the job already holds, while From only fills an
  // empty one.
  if (!mail->replyTo.local.empty())
    Put(job->email, mail->replyTo.text);
  else if (job->email[0] == 0)
    Put(job->email, mail->from.text);
  if (!mail->userAgent.empty()) Put(job->client, mail->userAgent);
  if (!mail->messageId.empty())
    PutDigestGuid(job, mail->messageId);
  else
    PutDigestGuid(job, mail->from.text + mail->to.text + mail->date);

  std::vector<std::string> items, fields;
  HostsSplit(items, mail->subject, ";,");
  for (const std::string& item : items) {
    HostsSplit(fields, item, ":");
    // Anything that does not split into exactly two fields is passed over, so ordinary subject
    // words leave the job alone. When a name comes twice, the later value stands.
    if (fields.size() != 2 || fields[1].empty()) continue;
    std::string name = fields[0];
    MimeLowerInPlace(name);
    if (name == "tsid") Put(job->tsid, fields[1]);
    if (name == "clip") Put(job->clip, fields[1]);
  }

  const size_t userLen = strnlen(job->user, sizeof job->user);
  // The checksum runs on from the user into the client, so the client must already have been taken
  // from the mail above. strnlen keeps both reads inside their fields.
  uint32_t crc = Crc32Update(0, job->user, userLen);
  crc = Crc32Update(crc, job->client, strnlen(job->client, sizeof job->client));
  snprintf(job->clientId, sizeof job->clientId, "%08x", crc);
}

int SmtpdTakeDocument(DmtpRequest* job, MimePart* mail, std::string* holder) {
  std::vector<MimePart*> found;
  // The order is the preference: a later type is searched only if the earlier ones gave nothing.
  // The search depth of 999 is far beyond MIME_MAX_DEPTH, so it never limits the search.
  for (const char* type : {"image/tiff", "application/pdf", "application/octet-stream"}) {
    MimeFindParts(mail, found, type, 999);
    if (!found.empty()) break;
  }
  if (found.empty()) return 0;
  MimePart* doc = found[0];
  if (doc->contentType == "application/octet-stream") doc->contentType = "application/pdf";
  *holder = std::move(doc->body);
  doc->body.clear();
  // The pointer is taken from the holder after the move, because a short string keeps its bytes
  // inside the object and they change address when moved.
  job->content = holder->empty() ? nullptr : holder->data();
  job->contentSize = static_cast<uint32_t>(holder->size());
  Put(job->contentType, doc->contentType);
  job->RepeatAfter = 5;
  job->RepeatMax = 5;
  return 1;
}
