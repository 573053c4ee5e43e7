// Tests of the SMTP session's authentication helpers: answer decoding and
// its size limit, AUTH PLAIN fields, the password digest, and the masking
// that keeps passwords out of the log.
#include <gtest/gtest.h>

#include <string>

#include "net/mail.h"
#include "net/smtpd/smtpauth.h"

namespace {

std::string Base64(const std::string& data) {
  std::string out(data.size() * 2 + 8, '\0');
  out.resize(MailBase64Encode(out.data(), data.data(), data.size(), 0));
  return out;
}

TEST(SmtpAuth, AnswersDecodeUpTo255Bytes) {
  std::string decoded;
  EXPECT_EQ(SmtpdDecodeAuthAnswer(Base64(std::string(255, 'x')), &decoded), 1);
  EXPECT_EQ(decoded, std::string(255, 'x'));
  EXPECT_EQ(SmtpdDecodeAuthAnswer(Base64(std::string(256, 'x')), &decoded), 0);
  EXPECT_EQ(SmtpdDecodeAuthAnswer("dXNlcg", &decoded), 0);
  EXPECT_EQ(SmtpdDecodeAuthAnswer("dXNlcg==", &decoded), 1);
  EXPECT_EQ(decoded, "user");
}

TEST(SmtpAuth, PlainFields) {
  struct Case {
    std::string decoded;
    const char* user;
    const char* password;
  } cases[] = {
      {std::string("id\0user\0pass", 12), "user", "pass"},
      {std::string("\0user", 5), "user", ""},
      {"only", "", ""},
      {std::string("\0", 1) + std::string(70, 'u') + std::string("\0", 1) + std::string(70, 'p'),
       "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu",
       "ppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppppp"},
  };
  for (const Case& c : cases) {
    std::string user, password;
    SmtpdSplitAuthPlain(c.decoded, &user, &password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST(SmtpAuth, PasswordDigestIsFifteenHexDigitsOfMd5) {
  char out[16];
  SmtpdPasswordDigest(out, "password");  // 5f4dcc3b5aa765d61d83...
  EXPECT_STREQ(out, "5f4dcc3b5aa765d");
  SmtpdPasswordDigest(out, "");  // d41d8cd98f00b204e980...
  EXPECT_STREQ(out, "d41d8cd98f00b20");
  char cut[16];
  SmtpdPasswordDigest(cut, std::string(63, 'a'));
  SmtpdPasswordDigest(out, std::string(64, 'a'));
  EXPECT_STREQ(out, cut);
}

TEST(SmtpAuth, LoggedLinesHideCredentials) {
  struct Case {
    const char* line;
    SmtpdAuthStep pending;
    const char* logged;
  } cases[] = {
      {"AUTH PLAIN AHVzZXIAcGFzcw==", SMTPD_AUTH_NONE, "AUTH PLAIN ***"},
      {"auth  plain x", SMTPD_AUTH_NONE, "auth  plain ***"},
      {"AUTH PLAIN", SMTPD_AUTH_NONE, "AUTH PLAIN"},
      {"AUTH LOGIN", SMTPD_AUTH_NONE, "AUTH LOGIN"},
      {"AHVzZXIAcGFzcw==", SMTPD_AUTH_PLAIN, "***"},
      {"dXNlcg==", SMTPD_AUTH_LOGIN_USER, "dXNlcg=="},
      {"cGFzcw==", SMTPD_AUTH_LOGIN_PASS, "***"},
      {"quit", SMTPD_AUTH_LOGIN_PASS, "quit"},
      {"EHLO x", SMTPD_AUTH_PLAIN, "EHLO x"},
      {"MAIL FROM:<a@b>", SMTPD_AUTH_NONE, "MAIL FROM:<a@b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SmtpdLogText(c.line, c.pending), c.logged);
  }
}

}  // namespace

namespace {

TEST(SmtpPath, MailTakesTheNextWordRcptTheWholeRest) {
  struct Case {
    const char* args;
    bool recipient;
    int ok;
    const char* local;  // or the error text
  } cases[] = {
      {" FROM:<anna@example.test>", false, 1, "anna"},
      {" from: <anna@example.test> SIZE=1000", false, 1, "anna"},
      {" FROM:", false, 0, "error: missing sender address"},
      {" FRUM:<a@b>", false, 0, "error: wrong parameter for MAIL"},
      {" FROM:<a@>", false, 0, "error: malformed sender address '<a@>'"},
      {" TO:\"Office\" <0301234@fax.test>", true, 1, "0301234"},
      {" to:0301234@Fax.test ", true, 1, "0301234"},
      {" TO:<0301234@fax.test> NOTIFY=NEVER", true, 0,
       "error: malformed receipt address '<0301234@fax.test> NOTIFY=NEVER'"},
      {" TO:", true, 0, "error: missing receipt address"},
      {" FROM:<a@b>", true, 0, "error: wrong parameter for RCPT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    MimeAddress a;
    std::string error;
    ASSERT_EQ(SmtpdParsePathCommand(c.args, c.recipient, &a, &error), c.ok);
    EXPECT_EQ(c.ok ? a.local : error, c.local);
  }
}

}  // namespace
