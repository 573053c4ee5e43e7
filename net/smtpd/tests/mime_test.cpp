// Tests of the mail reader: addresses, header parameters, line cutting,
// the entity tree (as a table of small mails), mails written by Python's
// email package, and hostile nesting and header lengths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/smtpd/mime.h"
#include "testsupport/testsupport.h"

namespace {

struct AddressCase {
  const char* text;
  int ok;
  const char* name;
  const char* local;
  const char* domain;
  const char* formatted;
};

TEST(MimeAddress, ParsesBothFormsAndRejectsTheRest) {
  const AddressCase cases[] = {
      {"0301234@fax.test", 1, "", "0301234", "fax.test", "<0301234@fax.test>"},
      {" \t<0301234@Fax.Test>  ", 1, "", "0301234", "Fax.Test", "<0301234@Fax.Test>"},
      {"\"Anna M\" <a.b_c-d@x.y>", 1, "Anna M", "a.b_c-d", "x.y", "\"Anna M\" <a.b_c-d@x.y>"},
      {"  'Bob'   <b@x>", 1, "Bob", "b", "x", "\"Bob\" <b@x>"},
      {"Anna@home <a@b>", 1, "Anna@home", "a", "b", "\"Anna@home\" <a@b>"},
      {"<0301234@fax.test> NOTIFY=NEVER", 0, "", "", "", ""},
      {"Anna <a@b> extra", 0, "", "", "", ""},
      {"Name <x> <a@b>", 0, "", "", "", ""},
      {"<a b@c>", 0, "", "", "", ""},
      {"a@b@c", 0, "", "", "", ""},
      {"a@", 0, "", "", "", ""},
      {"@b", 0, "", "", "", ""},
      {"<a@b", 0, "", "", "", ""},
      {"", 0, "", "", "", ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    MimeAddress a;
    a.local = "stale";
    EXPECT_EQ(MimeParseAddress(&a, c.text), c.ok);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.local, c.local);
    EXPECT_EQ(a.domain, c.domain);
    EXPECT_EQ(a.text, c.formatted);
    if (c.ok) {
      EXPECT_EQ(MimeAddressText(&a), c.formatted);
    }
  }
}

TEST(MimeAddress, VeryLongTextsParseWithoutDeepRecursion) {
  const std::string local(100000, '7');
  MimeAddress a;
  EXPECT_EQ(MimeParseAddress(&a, std::string(100000, 'n') + " <" + local + "@fax.test>"), 1);
  EXPECT_EQ(a.local, local);
  EXPECT_EQ(MimeParseAddress(&a, local + "@fax.test"), 1);
  EXPECT_EQ(MimeParseAddress(&a, std::string(100000, '<')), 0);
}

TEST(MimeParams, MainValueAndParameters) {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  MimeParseParams("Multipart/Mixed; Boundary=\"a;b\"; flag; charset=x; CHARSET= 'y' ", &value, &params);
  EXPECT_EQ(value, "multipart/mixed");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(params, (std::vector<P>{{"boundary", "a;b"}, {"flag", ""}, {"charset", "y"}}));
}

TEST(MimeLines, CutAtEveryLineEnd) {
  struct Case {
    const char* text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\n", {"a", ""}},
      {"\r\n\r", {"", ""}},
      {"\n\r", {"", ""}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string_view> lines;
    MimeSplitLines(lines, c.text);
    EXPECT_EQ(lines, c.lines);
  }
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The tree as one line: type, charset, attachment and file name, body,
// children in braces.
std::string Describe(const MimePart& p) {
  std::string s = p.contentType;
  if (!p.charset.empty()) s += " cs=" + p.charset;
  if (p.attachment) s += " att";
  if (!p.fileName.empty()) s += " fn=" + p.fileName;
  if (!p.body.empty()) s += " [" + Escape(p.body) + "]";
  if (!p.parts.empty()) {
    s += " {";
    for (size_t i = 0; i < p.parts.size(); ++i) s += (i ? "; " : "") + Describe(p.parts[i]);
    s += "}";
  }
  return s;
}

TEST(MimeParse, EntityTable) {
  struct Case {
    const char* what;
    const char* mail;
    bool ok;
    const char* tree;
  } cases[] = {
      {"no content type", "Subject: x\r\n\r\nbody\r\n", false, ""},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n--b\r\n", false, ""},
      {"plain body keeps its lines", "Content-Type: Text/Plain; charset=\"UTF-8\"\r\n\r\nhello\r\n..x\r\n", true,
       "text/plain cs=UTF-8 [hello\\r\\n..x\\r\\n]"},
      {"headers only", "Content-Type: text/plain", true, "text/plain"},
      {"folded header drops one blank", "Content-Type: image/tiff\r\nContent-Disposition: attachment;\r\n\t"
       "filename=\"a\r\n  b.tif\"\r\n\r\nx", true, "image/tiff att fn=a b.tif [x\\r\\n]"},
      {"last repeated header wins", "Content-Type: text/plain\r\ncontent-type: image/tiff\r\n\r\n", true,
       "image/tiff"},
      {"quoted-printable", "Content-Type: text/plain\r\nContent-Transfer-Encoding:  Quoted-Printable \r\n\r\n"
       "=41b=\r\nc  \r\nd=3D=\r\n", true, "text/plain [Abc\\r\\nd=]"},
      {"base64 per line, bad lines skipped", "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
       "\r\naGVsbG8=\r\naGVsb\r\n\r\n!!!!\r\nd29ybGQ=\r\n", true, "application/pdf [helloworld]"},
      {"attachment with file name", "Content-Type: image/tiff\r\n"
       "Content-Disposition: attachment; filename=\"a b.tif\"\r\n\r\n", true, "image/tiff att fn=a b.tif"},
      {"inline is no attachment", "Content-Type: image/tiff\r\nContent-Disposition: inline; filename=x\r\n\r\n",
       true, "image/tiff fn=x"},
      {"preamble ignored, failing child dropped, epilogue ignored",
       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npre\r\n--b\r\nContent-Type: text/plain\r\n\r\none\r\n"
       "--b\r\nX: no type\r\n\r\nlost\r\n--b\r\nContent-Type: image/tiff\r\n\r\n--b--\r\nContent-Type: x/y\r\n",
       true, "multipart/mixed {text/plain [one\\r\\n]; image/tiff}"},
      {"boundary lines compared whole",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n--bx\r\n--b \r\n"
       "--b--\r\n", true, "multipart/mixed {text/plain [--bx\\r\\n--b \\r\\n]}"},
      {"no closing boundary keeps the parts before the last boundary line",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n1\r\n--b\r\n"
       "Content-Type: text/plain\r\n\r\n2\r\n--b\r\nContent-Type: text/plain\r\n\r\n3\r\n", true,
       "multipart/mixed {text/plain [1\\r\\n]; text/plain [2\\r\\n]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MimePart p;
    ASSERT_EQ(MimeParseText(&p, c.mail), c.ok);
    if (c.ok) {
      EXPECT_EQ(Describe(p), c.tree);
    }
  }
}

TEST(MimeParse, HeaderFieldsOfTheMail) {
  MimePart p;
  ASSERT_TRUE(MimeParseText(&p,
                            "FROM: \"Anna\" <anna@example.test>\r\nTo: 0301234@fax.test\r\n"
                            "Reply-To: <r@example.test>\r\nSubject:  Fax;\r\n tsid: 1 \r\nUser-Agent: UA 1\r\n"
                            "Message-ID: <m@x>\r\nDate: Thu, 17 Dec 2026\r\nContent-Type: text/plain\r\n\r\n"));
  EXPECT_EQ(p.from.text, "\"Anna\" <anna@example.test>");
  EXPECT_EQ(p.to.local, "0301234");
  EXPECT_EQ(p.replyTo.text, "<r@example.test>");
  EXPECT_EQ(p.subject, "Fax;tsid: 1");
  EXPECT_EQ(p.userAgent, "UA 1");
  EXPECT_EQ(p.messageId, "<m@x>");
  EXPECT_EQ(p.date, "Thu, 17 Dec 2026");
}

TEST(MimeFind, DocumentOrderContainerFirstAndDepth) {
  MimePart p;
  ASSERT_TRUE(MimeParseText(&p,
                            "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                            "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\n"
                            "Content-Type: image/tiff\r\n\r\nA\r\n--i--\r\n--o\r\n"
                            "Content-Type: image/tiff\r\n\r\nB\r\n--o--\r\n"));
  std::vector<MimePart*> found;
  MimeFindParts(&p, found, "multipart/mixed", 999);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], &p);
  EXPECT_EQ(found[1], &p.parts[0]);
  found.clear();
  MimeFindParts(&p, found, "image/tiff", 999);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->body, "A\r\n");
  EXPECT_EQ(found[1]->body, "B\r\n");
  found.clear();
  MimeFindParts(&p, found, "image/tiff", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->body, "B\r\n");
}

// Deep nesting stops at the depth limit instead of exhausting the stack.
TEST(MimeParse, DeepNestingIsCut) {
  const int levels = 20000;
  std::string mail;
  for (int i = 0; i < levels; ++i) {
    const std::string b = "b" + std::to_string(i);
    mail += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
  }
  mail += "Content-Type: image/tiff\r\n\r\nx\r\n";
  MimePart p;
  ASSERT_TRUE(MimeParseText(&p, mail));
  int depth = 0;
  for (const MimePart* q = &p; !q->parts.empty(); q = &q->parts[0]) ++depth;
  EXPECT_LE(depth, MIME_MAX_DEPTH);
  std::vector<MimePart*> found;
  MimeFindParts(&p, found, "image/tiff", 999);
  EXPECT_TRUE(found.empty());
}

// Mails written by Python's email package: the document part found under
// its type holds exactly the attached bytes.
TEST(MimeParse, MailsOfPythonsEmailPackage) {
  const std::string dir = zt::Root() + "/mime_mails";
  ASSERT_EQ(zt::Shell("mkdir -p '" + dir + "' && /usr/bin/python3 " + zt::SourceDir() +
                      "/net/smtpd/tests/mime_mails.py '" + dir + "'"),
            0);
  for (const char* name : {"nested", "octet", "quoted", "noclose"}) {
    SCOPED_TRACE(name);
    const std::string base = dir + "/" + name;
    const std::string mail = zt::ReadFile(base + ".eml");
    ASSERT_FALSE(mail.empty());
    MimePart p;
    ASSERT_TRUE(MimeParseText(&p, mail));
    EXPECT_EQ(p.from.local, "anna");
    std::vector<MimePart*> found;
    MimeFindParts(&p, found, zt::ReadFile(base + ".type"), 999);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0]->body == zt::ReadFile(base + ".doc"));
  }
}

// The entity cap counts the mail, its containers and leaves, nested ones
// too; one entity more fails the whole mail, not only the part that went
// over.
TEST(MimeParse, EntityCapFailsTheWholeMail) {
  // mail (1) + inner container (1) + 3 leaves inside it + 1 leaf outside = 6
  const std::string mail =
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
      "Content-Type: multipart/mixed; boundary=i\r\n\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\na\r\n--i\r\nContent-Type: text/plain\r\n\r\nb\r\n"
      "--i\r\nContent-Type: text/plain\r\n\r\nc\r\n--i--\r\n"
      "--o\r\nContent-Type: application/pdf\r\n\r\nd\r\n--o--\r\n";
  std::vector<std::string_view> lines;
  MimeSplitLines(lines, mail);
  for (size_t max : {6u, 5u, 3u}) {
    SCOPED_TRACE(max);
    MimePart p;
    EXPECT_EQ(MimeParseLines(&p, lines, max), max >= 6);
  }
  MimePart p;
  ASSERT_TRUE(MimeParseLines(&p, lines));
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].parts.size(), 3u);
}

}  // namespace
