// Tests of the job record filled from a parsed mail: header fields, the
// digest GUID, sender id and number from the subject, the client id, and
// the choice of the document.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/uuid.h"
#include "net/smtpd/mailjob.h"

namespace {

MimePart Parse(const std::string& mail) {
  MimePart p;
  EXPECT_TRUE(MimeParseText(&p, mail));
  return p;
}

DmtpRequest Fill(const std::string& headers, const char* user = "") {
  DmtpRequest job{};
  snprintf(job.user, sizeof job.user, "%s", user);
  MimePart p = Parse(headers + "Content-Type: text/plain\r\n\r\n");
  SmtpdFillJobFromMail(&job, &p);
  return job;
}

TEST(MailJob, HeaderFields) {
  DmtpRequest job = Fill(
      "From: \"Anna\" <anna@example.test>\r\nTo: 'Office' <0301234@fax.test>\r\n"
      "Reply-To: <back@example.test>\r\nUser-Agent: Mailer 2\r\n");
  EXPECT_STREQ(job.sourceName, "Anna");
  EXPECT_STREQ(job.targetName, "Office");
  EXPECT_STREQ(job.email, "<back@example.test>");
  EXPECT_STREQ(job.client, "Mailer 2");

  job = Fill("From: <anna@example.test>\r\nTo: 0301234@fax.test\r\n");
  EXPECT_STREQ(job.sourceName, "");
  EXPECT_STREQ(job.email, "<anna@example.test>");
}

TEST(MailJob, SenderIdAndNumberFromTheSubject) {
  struct Case {
    const char* subject;
    const char* tsid;
    const char* clip;
  } cases[] = {
      {"Fax; tsid: +49 30 1234; clip: 0301234", "+49 30 1234", "0301234"},
      {"TSID:1, Clip:2", "1", "2"},
      {"Fax; tsid:; clip: 5", "", "5"},
      {"tsid: a: b; clip 7", "", ""},
      {"tsid: \"x;y\"", "\"x;y\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    DmtpRequest job = Fill(std::string("Subject: ") + c.subject + "\r\n");
    EXPECT_STREQ(job.tsid, c.tsid);
    EXPECT_STREQ(job.clip, c.clip);
  }
}

TEST(MailJob, GuidIsTheDigestOfTheMessageId) {
  // RFC 1321's digest of "abc".
  const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                           0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  Guid g;
  memcpy(&g, abc, sizeof g);
  char expected[40];
  UuidFormat(expected, sizeof expected, &g);
  EXPECT_STREQ(Fill("Message-ID: abc\r\n").guid, expected);

  // Without a message id: sender, recipient and date, so the same mail sent
  // again names the same job and another date another one.
  const std::string head = "From: a@b\r\nTo: 1@fax\r\n";
  const std::string first = Fill(head + "Date: 1\r\n").guid;
  EXPECT_EQ(first, Fill(head + "Date: 1\r\n").guid);
  EXPECT_NE(first, Fill(head + "Date: 2\r\n").guid);
  EXPECT_NE(first, expected);
}

TEST(MailJob, ClientIdIsTheChecksumOfUserAndClient) {
  // The CRC-32 check value of "123456789".
  EXPECT_STREQ(Fill("User-Agent: 6789\r\n", "12345").clientId, "cbf43926");
}

TEST(MailJob, DocumentChoice) {
  const char* text = "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n";
  const char* tiff = "--b\r\nContent-Type: image/tiff\r\n\r\nTIFF\r\n";
  const char* pdf = "--b\r\nContent-Type: application/pdf\r\n\r\nPDF\r\n";
  const char* octet = "--b\r\nContent-Type: application/octet-stream\r\n\r\nOCTET\r\n";
  struct Case {
    std::string parts;
    int ok;
    const char* type;
    const char* content;
  } cases[] = {
      {std::string(text) + pdf + tiff, 1, "image/tiff", "TIFF\r\n"},
      {std::string(octet) + pdf, 1, "application/pdf", "PDF\r\n"},
      {std::string(text) + octet, 1, "application/pdf", "OCTET\r\n"},
      {text, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts);
    MimePart mail = Parse("Content-Type: multipart/mixed; boundary=b\r\n\r\n" + c.parts + "--b--\r\n");
    DmtpRequest job{};
    std::string holder;
    ASSERT_EQ(SmtpdTakeDocument(&job, &mail, &holder), c.ok);
    EXPECT_STREQ(job.contentType, c.type);
    EXPECT_EQ(std::string(static_cast<const char*>(job.content), job.contentSize), c.content);
    EXPECT_EQ(job.RepeatAfter, c.ok ? 5u : 0u);
    EXPECT_EQ(job.RepeatMax, c.ok ? 5u : 0u);
    // Moved, not copied: the record points into the holder and the tree
    // keeps no second copy.
    if (job.contentSize > 0) {
      EXPECT_EQ(job.content, holder.data());
    }
    std::vector<MimePart*> left;
    MimeFindParts(&mail, left, job.contentType, 999);
    for (const MimePart* p : left) EXPECT_TRUE(p->body.empty() || p->body != c.content);
  }
}

}  // namespace
