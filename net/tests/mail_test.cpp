// Tests of the mail object, its MIME writer, base64 and the spool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/profile.h"
#include "common/time.h"
#include "net/mail.h"
#include "net/tests/nettest.h"
#include "testsupport/testsupport.h"

namespace {

// Drives the mail functions against a real spool directory under the test root and checks the
// bytes they leave there. MailSetup points the profile and the outgoing path at that place; a test
// then builds a message with MailCreate and MailAddPart, passes it to MailQueue and reads the file
// whose name comes back. Results are compared as raw text, through MailBase64Decode, or with
// Python's email parser and pdfinfo. Profile, outgoing path and next run time outlive a single
// test, so tests that queue mail call MailSetup first, and those that count .out files also call
// ClearSpool.
std::string Spool() { return zt::Root() + "/spool/"; }

// The static initialiser creates the directory and selects the profile file once per process,
// while the settings below are written again on each call, so a test does not inherit another's
// encoding or agent. The use_returnpath setting is not reset here; a test that turns it on has to
// turn it off itself.
void MailSetup(const char* encoding = "") {
  static bool once = [] {
    mkdir((zt::Root() + "/spool").c_str(), 0770);
    ProfileSetFileName((zt::Root() + "/zuva.zbp").c_str());
    return true;
  }();
  (void)once;
  ProfileSetString("smtp", "text-encoding", encoding);
  ProfileSetString("smtp", "from", "sender@example.org");
  ProfileSetString("smtp", "agent", "");
  MailSetOutPath(Spool().c_str());
  MailSetSpoolerRunning(1);
}

// Returns full paths, ready for unlink or ReadFile. A directory that can't be opened gives an
// empty list, just like one without matches.
std::vector<std::string> SpoolFiles(const char* ext) {
  std::vector<std::string> out;
  DIR* d = opendir(Spool().c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // The length test must come first: without it the unsigned subtraction would wrap for names
    // shorter than the extension.
    if (n.size() > strlen(ext) && n.compare(n.size() - strlen(ext), strlen(ext), ext) == 0)
      out.push_back(Spool() + n);
  }
  closedir(d);
  return out;
}

void ClearSpool() {
  for (const char* ext : {".out", ".tmp"})
    for (auto& f : SpoolFiles(ext)) unlink(f.c_str());
}

// Queues a message and returns the spool file's bytes.
std::string QueueText(MailMessage* m) {
  char name[ZUVA_MAX_PATH];
  // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
  // functions.
  EXPECT_EQ(MailQueue(m, name, sizeof name), 1);
  std::string data = zt::ReadFile(name);
  // Removed at once so that the message does not show up in a later test's count of .out files.
  unlink(name);
  return data;
}

// The first empty line ends the headers; the 4 skips its CR LF CR LF. A mail without one gives an
// empty body.
std::string Body(const std::string& mail) {
  size_t p = mail.find("\r\n\r\n");
  return p == std::string::npos ? "" : mail.substr(p + 4);
}

// A small PDF with a correct cross-reference table.
std::string MakePdf() {
  // Position decides the object number: entry 0 becomes object 1, so references such as "2 0 R"
  // hold only in this order. The stream length of 18 is the 17 characters of the drawing line plus
  // its line feed.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      "<< /Length 18 >>\nstream\n0 0 m 100 100 l S\nendstream"};
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line.
    offs.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offs) {
    char line[32];
    // A cross-reference entry must be exactly 20 bytes: 10 digits, space, 5 digits, space, "n",
    // space, line feed. Changing the spacing would break the table.
    snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// The single quotes let paths with spaces through, such as "Fax 12.pdf"; a path holding a single
// quote would end the quoting early. The trailing newline is cut so the digest can be compared
// directly.
std::string Sha256(const std::string& path) {
  std::string out;
  zt::Shell("sha256sum '" + path + "' | cut -d' ' -f1", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(MailBase64, EncodeAndDecode) {
  struct Enc {
    std::string in;
    int line;
    std::string want;
  } enc[] = {
      {"abc", 0, "YWJj"},
      {"\xFF", 0, "/w=="},
      {"ab", 0, "YWI="},
      {std::string(54, 'x'), 72, std::string("eHh4", 0) + ""},  // filled below
      {std::string(55, 'x'), 72, ""},
  };
  // Three "x" bytes encode to "eHh4", so 54 bytes make 18 groups, exactly one line of 72, which
  // still ends in CR LF. The 55th byte starts a second line, "eA==", with its own line end.
  enc[3].want.clear();
  for (int i = 0; i < 18; ++i) enc[3].want += "eHh4";
  enc[3].want += "\r\n";
  enc[4].want = enc[3].want.substr(0, 72) + "\r\neA==\r\n";
  for (auto& c : enc) {
    // A null output buffer asks for the size needed. It has to exceed the text length because the
    // encoder also writes a terminating zero, which the last check of the loop reads at buf[n].
    size_t need = MailBase64Encode(nullptr, c.in.data(), c.in.size(), c.line);
    ASSERT_GT(need, c.want.size());
    std::string buf(need, '\0');
    size_t n = MailBase64Encode(buf.data(), c.in.data(), c.in.size(), c.line);
    EXPECT_EQ(buf.substr(0, n), c.want) << c.in.size();
    EXPECT_EQ(buf[n], 0);
  }
  // Empty input needs no buffer at all, not even a byte for the terminator.
  EXPECT_EQ(MailBase64Encode(nullptr, "", 0, 72), 0u);

  // 0xFFFFFFFF is the failure result. The rows show that blanks, line ends and bytes outside the
  // alphabet are skipped, that decoding stops after a complete padded group ("YQ==YQ==" gives one
  // byte), and that a short group or a letter after padding fails.
  struct Dec {
    std::string in;
    uint32_t want;
    std::string bytes;
  } dec[] = {
      {"YW Jj", 3, "abc"},
      {"YQ=", 0xFFFFFFFFu, ""},
      {"YQ==YQ==", 1, "a"},
      {"YWI=", 2, "ab"},
      {"Y=Q=", 0xFFFFFFFFu, ""},
      {"YW\xC3Jj\r\n", 3, "abc"},
      {"YWJ", 0xFFFFFFFFu, ""},
  };
  for (auto& c : dec) {
    char out[16] = {};
    uint32_t n = MailBase64Decode(out, c.in.data(), c.in.size());
    EXPECT_EQ(n, c.want) << c.in;
    if (n != 0xFFFFFFFFu) {
      EXPECT_EQ(std::string(out, n), c.bytes);
    }
  }
  // Round trip of every byte value through lines of 72.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 256 bytes are 85 groups of three and one byte over, so this covers several line breaks and a
  // padded end. The buffer includes room for the terminator; only the n text bytes go to the
  // decoder.
  std::string b(MailBase64Encode(nullptr, all.data(), all.size(), 72), '\0');
  size_t n = MailBase64Encode(b.data(), all.data(), all.size(), 72);
  std::string back(all.size(), '\0');
  ASSERT_EQ(MailBase64Decode(back.data(), b.data(), n), all.size());
  EXPECT_EQ(back, all);
}

// The text after the last dot decides, whatever its case. No extension, an empty one and an
// unknown one all give the caller's default.
TEST(MailMime, TypesByExtension) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {{"fax.PDF", "application/pdf"}, {"a.b.tiff", "image/tiff"},
               {"x.xsl", "text/xml"},          {"noext", "def"},
               {"dot.", "def"},                {"y.unknown", "def"},
               {"m.Jpe", "image/jpeg"},        {"v.wav", "audio/x-wav"}};
  for (auto& c : cases) EXPECT_STREQ(MimeTypeByExtension(c.name, "def"), c.want) << c.name;
}

// MailAddPart returns the new part's index, which callers pass on as the parent of later parts, or
// -1 on refusal. Refused calls must not use up an index, which is why the accepted ones run 0, 1,
// 2 without gaps.
TEST(MailParts, AddPartRules) {
  MailMessage* m = MailCreate(nullptr, "a@b.c", nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(MailAddPart(nullptr, 0, "text/plain", "x", 0), -1);
  EXPECT_EQ(MailAddPart(m, 0, "text/plain", nullptr, 0), -1);  // no data, not multipart
  EXPECT_EQ(MailAddPart(m, 7, "multipart/Mixed", nullptr, 0), 0);  // first: parent 0
  EXPECT_EQ(m->parts[0].parent, 0);
  EXPECT_EQ(m->parts[0].flags, MAIL_PART_MULTIPART);
  // No flags are passed, yet an inline part of a non-text type is marked binary.
  EXPECT_EQ(MailAddPart(m, 0, "image/png", "pic", 0), 1);
  EXPECT_EQ(m->parts[1].flags, MAIL_PART_BINARY);
  EXPECT_EQ(MailAddPart(m, 3, "text/plain", "x", 0), -1);  // parent beyond the count
  // When both flags are given, the file flag wins and the binary flag is dropped.
  EXPECT_EQ(MailAddPart(m, 0, "text/plain", "/f.pdf", MAIL_PART_FILE | MAIL_PART_BINARY), 2);
  EXPECT_EQ(m->parts[2].flags, MAIL_PART_FILE);
  // Without a content type, a file part takes it from the extension of its path, while inline data
  // falls back to text/plain.
  EXPECT_EQ(MailAddPart(m, 0, nullptr, "/doc/fax.pdf", 5), 3);
  EXPECT_STREQ(m->parts[3].contentType, "application/pdf");
  EXPECT_EQ(MailAddPart(m, 0, nullptr, "inline", 0), 4);
  EXPECT_STREQ(m->parts[4].contentType, "text/plain");
  // Growth past one block of sixteen keeps every part.
  for (int i = 5; i < 40; ++i) EXPECT_EQ(MailAddPart(m, 0, nullptr, "t", 0), i);
  EXPECT_STREQ(m->parts[3].data, "/doc/fax.pdf");
  MailFree(m);
  MailFree(nullptr);
}

// The bias is in minutes and counts the opposite way to the printed zone: -330 is 5 hours 30
// minutes ahead and prints "+0530".
TEST(MailWriter, ZoneOfBias) {
  struct {
    int bias;
    const char* want;
  } cases[] = {{-120, "+0200"}, {300, "-0500"}, {0, "-0000"}, {-330, "+0530"}};
  for (auto& c : cases) {
    char buf[16];
    MailFormatZone(buf, sizeof buf, c.bias);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(MailWriter, TextPartsByEncoding) {
  // A 100-character line (soft breaks), a line that is a dot, a dot first
  // line, a Latin-1 byte, "=" and a lone CR.
  std::string text = ".first\n" + std::string(100, 'a') + "\r\n.\rx=\xE4y";
  // A line starting with a dot gets a second one in the 8bit and quoted-printable bodies, so "."
  // appears as "..". The lone CR counts as a line end. In quoted-printable the 100 letters split
  // into 74 plus "=" and then 26, and "=" itself becomes "=3D".
  struct {
    const char* encoding;
    std::vector<std::string> wanted;  // pieces the body holds in this order
  } cases[] = {
      {"8bit",
       {"Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\n..first\r\n",
        std::string(100, 'a') + "\r\n..\r\nx=\xE4y\r\n"}},
      {"",
       {"Content-Transfer-Encoding: quoted-printable\r\n\r\n..first\r\n",
        std::string(74, 'a') + "=\r\n" + std::string(26, 'a') + "\r\n..\r\nx=3D=E4y\r\n"}},
      {"Base64", {"Content-Transfer-Encoding: base64\r\n\r\n"}},
  };
  for (auto& c : cases) {
    MailSetup(c.encoding);
    MailMessage* m = MailCreate(nullptr, "rcpt@example.org", "S");
    ASSERT_EQ(MailAddPart(m, 0, "text/plain", text.c_str(), 0), 0);
    std::string mail = QueueText(m);
    MailFree(m);
    size_t at = 0;
    for (auto& w : c.wanted) {
      size_t p = mail.find(w, at);
      EXPECT_NE(p, std::string::npos) << c.encoding << ": " << w << "\n---\n" << mail;
      // Searching on from the end of the piece just found makes the order count, not just the
      // presence.
      if (p != std::string::npos) at = p + w.size();
    }
    // Every line end on disk is CR LF.
    for (size_t i = 0; i < mail.size(); ++i) {
      if (mail[i] == '\n') {
        ASSERT_TRUE(i > 0 && mail[i - 1] == '\r') << c.encoding;
      }
    }
    // Base64 carries the text exactly as given, so the decoded bytes must still hold the bare LF,
    // the lone CR and the single dots.
    if (std::string(c.encoding) == "Base64") {
      std::string b = Body(mail);
      std::string out(b.size(), '\0');
      uint32_t n = MailBase64Decode(out.data(), b.data(), b.size());
      ASSERT_NE(n, 0xFFFFFFFFu);
      EXPECT_EQ(out.substr(0, n), text);
    }
  }
}

TEST(MailWriter, HeadersInOrderAndSanitised) {
  MailSetup();
  // The line break tries to smuggle in a header of its own; the check for "\r\nBcc:" below covers
  // this value and the subject.
  ProfileSetString("smtp", "agent", "Agent\r\nBcc: evil@x");
  ProfileSetYesNo("smtp", "use_returnpath", 1);
  ProfileSetString("smtp", "returnpath", "bounce@example.org");
  // The subject carries a station id from the line with a line break and a
  // Latin-1 umlaut.
  MailMessage* m = MailCreate(nullptr, "rcpt@example.org", "Fax von \xFC\x62\x65r\r\nBcc: x@y");
  MailAddPart(m, 0, "text/plain", "hi", 0);
  std::string mail = QueueText(m);
  MailFree(m);
  // The 2 keeps the CR LF of the last header, so patterns that end in a line break can match there
  // too.
  std::string head = mail.substr(0, mail.find("\r\n\r\n") + 2);
  const char* order[] = {"From: ZUVABOX <sender@example.org>\r\n",
                         "To: <rcpt@example.org>\r\n",
                         "Subject: ",
                         "X-User-Agent: Agent",
                         "Return-Path: <bounce@example.org>\r\n",
                         "Message-ID: <",
                         "Date: ",
                         "Mime-Version: 1.0\r\nX-Mailer: ZUVABOX v3.0.27 (34)\r\n",
                         "Content-Type: text/plain\r\n"};
  size_t at = 0;
  for (const char* o : order) {
    size_t p = head.find(o, at);
    ASSERT_NE(p, std::string::npos) << o << "\n" << head;
    at = p;
  }
  // Only a "Bcc:" at the start of a line would be a header; the same letters inside the subject or
  // agent value are harmless to this check.
  EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
  // MailSetup does not reset this switch, so it is put back here, before the ASSERT on the Python
  // run can leave the test.
  ProfileSetYesNo("smtp", "use_returnpath", 0);
  ProfileSetString("smtp", "agent", "");

  // The standard parser reads the encoded subject back as sent.
  std::string path = zt::Root() + "/subject.eml";
  zt::WriteFile(path, mail);
  std::string out;
  ASSERT_EQ(zt::Shell("/usr/bin/python3 " + zt::SourceDir() + "/net/tests/mail_tree.py " + path,
                      &out),
            0)
      << out;
  // The expected subject in hex: "c3bc" is the umlaut as UTF-8, converted from the Latin-1 byte
  // FC, and "72" followed directly by "42" shows that the line break between "r" and "Bcc" is
  // gone.
  EXPECT_NE(out.find("SUBJECT " + std::string("46617820766f6e20c3bc6265724263633a20784079")),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("DEFECT"), std::string::npos) << out;
}

TEST(MailSpool, TreeWithTextHtmlAndPdfParses) {
  MailSetup();
  std::string pdf = zt::Root() + "/Fax 12.pdf";
  zt::WriteFile(pdf, MakePdf());
  std::string picture = zt::Root() + "/logo.png";
  zt::WriteFile(picture, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01'));
  MailMessage* m = MailCreate("Box <box@example.org>", "Anna <anna@example.org>", "Neues Fax");
  // Each multipart index is the parent for the parts below it: the root holds the alternative and
  // the PDF, the alternative holds the plain text and the related group, and that group holds the
  // HTML and its picture.
  int root = MailAddPart(m, 0, "multipart/mixed", nullptr, 0);
  int alt = MailAddPart(m, root, "multipart/alternative", nullptr, 0);
  MailAddPart(m, alt, "text/plain", "Ein Fax ist da.\n.\nGru\xDF", 0);
  int rel = MailAddPart(m, alt, "multipart/related", nullptr, 0);
  MailAddPart(m, rel, "text/html", "<p>Ein Fax</p><img src=\"cid:logo.png\">", 0);
  // The HTML refers to "cid:logo.png", so the picture's Content-ID must be its bare file name; the
  // end of the test checks that header.
  MailAddPart(m, rel, nullptr, picture.c_str(), 13);
  MailAddPart(m, root, nullptr, pdf.c_str(), 5);
  char name[ZUVA_MAX_PATH];
  ASSERT_EQ(MailQueue(m, name, sizeof name), 1);
  MailFree(m);
  std::string spool = name;
  EXPECT_EQ(spool.rfind(Spool(), 0), 0u);
  // A spool name is 24 characters plus the 4 of ".out".
  EXPECT_EQ(spool.size(), Spool().size() + 24 + 4);
  EXPECT_EQ(spool.substr(spool.size() - 4), ".out");
  EXPECT_TRUE(SpoolFiles(".tmp").empty());

  std::string out;
  ASSERT_EQ(zt::Shell("/usr/bin/python3 " + zt::SourceDir() + "/net/tests/mail_tree.py '" + spool +
                          "'",
                      &out),
            0)
      << out;
  std::string pdfSha = Sha256(pdf);
  std::string want = "0 multipart/mixed - - ";
  EXPECT_EQ(out.find("DEFECT"), std::string::npos) << out;
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1)
    lines.push_back(out.substr(p, q - p));
  ASSERT_GE(lines.size(), 7u) << out;
  // Each line starts with depth, type, file name and encoding, with "-" for none. Only the start
  // is compared, since a digest may follow.
  const char* shape[] = {"0 multipart/mixed - -",
                         "1 multipart/alternative - -",
                         "2 text/plain - quoted-printable",
                         "2 multipart/related - -",
                         "3 text/html - quoted-printable",
                         "3 image/png logo.png base64",
                         "1 application/pdf Fax 12.pdf base64"};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(lines[i].rfind(shape[i], 0), 0u) << lines[i];
  // The last 64 characters are the SHA-256 in hex, so a match means the attachment decoded byte
  // for byte.
  EXPECT_EQ(lines[6].substr(lines[6].size() - 64), pdfSha);
  // The text came through quoted-printable unchanged (line ends aside).
  std::string text = "Ein Fax ist da.\r\n.\r\nGru\xDF\r\n";
  // The input had bare line feeds and no final line end; the decoded text has CR LF throughout and
  // one at the end, so the digest is taken from that form.
  zt::WriteFile(zt::Root() + "/t.txt", text);
  EXPECT_EQ(lines[2].substr(lines[2].size() - 64), Sha256(zt::Root() + "/t.txt"));

  // The attachment decoded out of the spool opens in a PDF reader.
  std::string pdfOut = zt::Root() + "/decoded.pdf";
  // If no part carries the file name, the [0] raises an error, Python exits with a non-zero status
  // and the ASSERT fails.
  ASSERT_EQ(zt::Shell("/usr/bin/python3 -c \"import email,sys;"
                      "m=email.message_from_binary_file(open(sys.argv[1],'rb'));"
                      "p=[x for x in m.walk() if x.get_filename()=='Fax 12.pdf'][0];"
                      "open(sys.argv[2],'wb').write(p.get_payload(decode=True))\" '" +
                      spool + "' " + pdfOut),
            0);
  EXPECT_EQ(zt::Shell("pdfinfo " + pdfOut + " >/dev/null"), 0);
  std::string mail = zt::ReadFile(spool);
  // The size is that of the PDF itself, not of its base64 text. MakePdf gives the same bytes on
  // each call, so it can be called again here.
  EXPECT_NE(mail.find("Content-Disposition: attachment;\r\n filename=\"Fax 12.pdf\";\r\n size=" +
                      std::to_string(MakePdf().size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(mail.find("Content-ID: <logo.png>\r\n"), std::string::npos);
  EXPECT_NE(mail.find("\r\nThis message is in MIME format.\r\n\r\n--=_zuvabox."), std::string::npos);
  unlink(spool.c_str());
}

TEST(MailSpool, RefusedMessagesWriteNothing) {
  MailSetup();
  ClearSpool();
  // In the last row the text part alone would be enough to send; one missing file refuses the
  // whole mail.
  struct {
    const char* to;
    bool part;
    const char* file;
    const char* log;
  } cases[] = {
      {nullptr, true, nullptr, "SMTP error: no recipient"},
      {"nobody", true, nullptr, "SMTP error: mail to 'nobody': invalid recipient"},
      {"a@b.c", false, nullptr, "SMTP error: mail to 'a@b.c': no content"},
      {"d@b.c", true, "/nonexistent/x.pdf",
       "SMTP error: mail to 'd@b.c': file '/nonexistent/x.pdf' does not exist"},
  };
  for (auto& c : cases) {
    MailMessage* m = MailCreate(nullptr, c.to, nullptr);
    if (c.part) MailAddPart(m, 0, "text/plain", "x", 0);
    if (c.file) MailAddPart(m, 0, nullptr, c.file, 5);
    // Filled beforehand so that the empty string afterwards proves MailQueue cleared the name.
    char name[ZUVA_MAX_PATH] = "junk";
    EXPECT_EQ(MailQueue(m, name, sizeof name), 0) << c.log;
    EXPECT_STREQ(name, "");
    // The search covers the whole log, so each case needs a text of its own; a shared one could be
    // satisfied by an earlier line.
    EXPECT_TRUE(nettest::WaitForLog(c.log, 2000)) << c.log;
    MailFree(m);
  }
  MailSetOutPath("");
  MailMessage* m = MailCreate(nullptr, "a@b.c", nullptr);
  MailAddPart(m, 0, "text/plain", "x", 0);
  // The name buffer is optional: null with size 0 is accepted.
  EXPECT_EQ(MailQueue(m, nullptr, 0), 0);
  EXPECT_TRUE(nettest::WaitForLog("SMTP error: outgoing directory not set", 2000));
  MailSetOutPath((zt::Root() + "/missing/").c_str());
  EXPECT_EQ(MailQueue(m, nullptr, 0), 0);
  EXPECT_TRUE(nettest::WaitForLog("can't write spooler file", 2000));
  MailFree(m);
  // Puts the outgoing path back for the tests that follow.
  MailSetup();
  EXPECT_TRUE(SpoolFiles(".out").empty());
  EXPECT_TRUE(SpoolFiles(".tmp").empty());
}

TEST(MailSpool, ConcurrentQueueingKeepsEveryMail) {
  MailSetup();
  ClearSpool();
  // Starts from zero so that the value checked at the end can only come from the queueing.
  MailSetNextRun(0);
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        MailMessage* m = MailCreate(nullptr, "r@example.org", nullptr);
        std::string text = "mail " + std::to_string(t) + "/" + std::to_string(i);
        MailAddPart(m, 0, "text/plain", text.c_str(), 0);
        EXPECT_EQ(MailQueue(m, nullptr, 0), 1);
        MailFree(m);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto files = SpoolFiles(".out");
  ASSERT_EQ(files.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> texts;
  for (auto& f : files) {
    std::string mail = zt::ReadFile(f);
    size_t p = mail.find("mail ");
    ASSERT_NE(p, std::string::npos);
    // Cuts out text such as "mail 3/7" up to its line end. All 200 texts differ, so a set as large
    // as the file list means no mail was lost, doubled or overwritten.
    texts.insert(mail.substr(p, mail.find('\r', p) - p));
  }
  EXPECT_EQ(texts.size(), files.size());
  EXPECT_GE(MailGetNextRun(), TimeNow() + 3);
  ClearSpool();
}

TEST(MailSpool, TakenNameIsSkipped) {
  MailSetup();
  ClearSpool();
  // Occupy the names of the next counter values for every tick of the
  // coming seconds: the queue must step past them, not write into them.
  MailMessage* probe = MailCreate(nullptr, "r@example.org", nullptr);
  MailAddPart(probe, 0, "text/plain", "probe", 0);
  char first[ZUVA_MAX_PATH];
  ASSERT_EQ(MailQueue(probe, first, sizeof first), 1);
  unlink(first);
  std::string name = FileNamePart(first);
  // The test reads the name as three fields of eight characters: a time part, a tick in hex and a
  // counter in hex.
  unsigned counter = static_cast<unsigned>(std::stoul(name.substr(16, 8), nullptr, 16));
  std::string timePart = name.substr(0, 8);
  // Squatters for the next two counter values at every tick of 3 seconds.
  unsigned tick = static_cast<unsigned>(std::stoul(name.substr(8, 8), nullptr, 16));
  for (unsigned t = tick; t < tick + 3000; ++t) {
    for (unsigned c = counter + 1; c <= counter + 2; ++c) {
      char n[64];
      snprintf(n, sizeof n, "%s%08x%08x.tmp", timePart.c_str(), t, c);
      int fd = open((Spool() + n).c_str(), O_CREAT | O_WRONLY, 0600);
      if (fd >= 0) {
        if (write(fd, "squatter", 8) != 8) ADD_FAILURE();
        close(fd);
      }
    }
  }
  char name2[ZUVA_MAX_PATH];
  // The same message is queued a second time, so queueing must leave it intact.
  ASSERT_EQ(MailQueue(probe, name2, sizeof name2), 1);
  bool sameSecond = std::string(FileNamePart(name2)).substr(0, 8) == timePart;
  MailFree(probe);
  EXPECT_NE(zt::ReadFile(name2).find("probe"), std::string::npos);
  // If the time part has changed since the first mail, none of the squatted names could collide,
  // so a skip can't be expected.
  if (sameSecond) {
    EXPECT_TRUE(nettest::WaitForLog("already exists", 2000));
    unsigned c2 = static_cast<unsigned>(
        std::stoul(std::string(FileNamePart(name2)).substr(16, 8), nullptr, 16));
    // With a first counter of 10, names with 11 and 12 are taken; a result of 12 or more shows
    // that at least 11 was passed over.
    EXPECT_GE(c2, counter + 2);
  }
  // Checks two things: the squatters kept their bytes, and the queue left no temporary file of its
  // own.
  for (auto& f : SpoolFiles(".tmp")) EXPECT_EQ(zt::ReadFile(f), "squatter");
  ClearSpool();
}
