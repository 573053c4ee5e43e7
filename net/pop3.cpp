// pop3.cpp - the POP3 client.
//
// Fetches run on dialog threads; one lock covers the known set, the list
// file and the decision whether a message is new, so two fetches of one
// mailbox never store a message twice.
#include "net/pop3.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/log.h"
#include "common/profile.h"
#include "common/sysdefs.h"
#include "net/mail.h"
#include "net/smtpc.h"
#include "net/socket.h"

namespace {

// Given anew to each reply, line and TLS handshake call, so it does not bound a fetch as a whole.
constexpr int kReplyMs = 30000;

// Guards all the variables below. It is not recursive: code that holds it must not call
// Pop3CreateTlsContext or Pop3MailFileName, which lock it themselves. Pop3Fetch does not hold it
// during network traffic.
std::mutex g_lock;
bool g_started = false;
std::string g_inPath;
std::string g_listPath;
// Holds one reference of its own; a running fetch takes another, so replacing or stopping never
// frees the context under it.
SSL_CTX* g_tls = nullptr;
// Identities as Pop3FormatIdentity writes them, the same text as the first column of the list
// file.
StrSet g_known;

void Md5Text(uint8_t out[16], const char* text) { Md5Digest(out, text, strlen(text)); }

// Writes one line with a CR LF end, as the files of the suite hold them.
bool WriteLine(FILE* f, const char* line, size_t length) {
  return fwrite(line, 1, length, f) == length && fwrite("\r\n", 1, 2, f) == 2;
}

// Releases whatever is still open on an early return. TLS goes first because SSL_shutdown still
// uses the socket. Code that closes by hand must reset the fields to nullptr and -1, or they would
// be released twice.
struct Connection {
  int socket = -1;
  SSL* tls = nullptr;
  ~Connection() {
    if (tls) {
      SSL_shutdown(tls);
      SSL_free(tls);
    }
    if (socket >= 0) close(socket);
  }
};

}  // namespace

// Returns 1 for "+OK", 0 for "-ERR" and -1 for any other first word; a result of zero or below
// from NetRecvLine is passed on. "+OK 2 abc" sets number to 2 and text to "abc". Missing words
// leave number and text untouched, so callers must preset them.
int Pop3ReadReply(int socket, SSL* tls, int timeoutMs, int* number, char* text, size_t textSize) {
  char line[512];
  int r = NetRecvLine(socket, tls, line, sizeof line, timeoutMs);
  if (r <= 0) return r == 0 ? 0 : r;
  char* save = nullptr;
  char* first = strtok_r(line, " \t", &save);
  if (!first) return -1;
  int result;
  if (strcasecmp(first, "+OK") == 0) {
    result = 1;
  } else if (strcasecmp(first, "-ERR") == 0) {
    return 0;
  } else {
    return -1;
  }
  char* second = strtok_r(nullptr, " \t", &save);
  if (second && number) *number = atoi(second);
  char* third = second ? strtok_r(nullptr, " \t", &save) : nullptr;
  if (third && text && textSize) StrLCpy(text, third, textSize);
  return result;
}

// XORs the MD5 of host, the MD5 of user and the message digest into 32 hex digits plus the
// terminating null. The result names the mail file and is compared with stored list entries, so
// any change here makes every known message look new.
void Pop3FormatIdentity(char out[33], const char* host, const char* user,
                        const uint8_t digest[16]) {
  uint8_t id[16], d[16];
  Md5Text(id, host ? host : "");
  Md5Text(d, user ? user : "");
  StrMemXor(id, d, 16);
  StrMemXor(id, digest, 16);
  uint32_t w[4];
  for (int i = 0; i < 4; ++i) {
    // Shifts fix the byte order whatever the machine: bytes 01 02 03 04 print as "04030201".
    w[i] = static_cast<uint32_t>(id[i * 4]) | static_cast<uint32_t>(id[i * 4 + 1]) << 8 |
           static_cast<uint32_t>(id[i * 4 + 2]) << 16 | static_cast<uint32_t>(id[i * 4 + 3]) << 24;
  }
  snprintf(out, 33, "%08x%08x%08x%08x", w[0], w[1], w[2], w[3]);
}

// Returns how many identities were newly added, so duplicates don't count; 0 after creating a
// fresh list, -1 on failure.
int Pop3LoadKnownList(StrSet* set, const char* path) {
  if (!set || !path) return -1;
  FILE* f = fopen(path, "re");
  if (!f) {
    // O_EXCL makes this fail when the file exists but could not be opened for reading, so an
    // existing list is not overwritten with an empty one.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0) return -1;
    static const char kHead[] = "# generated file. do not delete!\r\n";
    bool ok = write(fd, kHead, sizeof kHead - 1) == static_cast<ssize_t>(sizeof kHead - 1);
    close(fd);
    return ok ? 0 : -1;
  }
  int count = 0;
  char line[128];
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    // False for a line cut at 127 characters and also for a last line without a line end; both are
    // still used, since the identity stands at the front.
    bool whole = n > 0 && line[n - 1] == '\n';
    while (n > 0 && StrIsSpace(static_cast<unsigned char>(line[n - 1]))) line[--n] = 0;
    if (!whole) {
      // The rest of an over-long line is no line of its own.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    if (!n || line[0] == '#') continue;
    // Only the identity matters here; host, user and time after the first blank are cut off.
    char* blank = strchr(line, ' ');
    if (blank) *blank = 0;
    if (StrSetAdd(set, line)) ++count;
  }
  fclose(f);
  return count;
}

int Pop3AppendKnownList(const char* path, const char* identity, const char* host,
                        const char* user) {
  if (!path || !identity) return 0;
  FILE* f = fopen(path, "ae");
  if (!f) return 0;
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  int r = fprintf(f, "%s %s %s %d.%d.%d, %d:%02d:%02d\r\n", identity, host ? host : "",
                  user ? user : "", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min,
                  t.tm_sec);
  // fclose comes first so the file is closed even if fprintf failed, and because buffered data may
  // only fail to be written at that point.
  return fclose(f) == 0 && r > 0 ? 1 : 0;
}

// Builds the new context before locking and swaps it in only on success, so a failure leaves the
// old one in use.
int Pop3CreateTlsContext() {
  SSL_CTX* ctx = MailNewClientTlsContext();
  if (!ctx) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = ctx;
  return 1;
}

// Also returns 1 when the profile has "online" off; g_started then stays false and Pop3Fetch
// answers -1.
int Pop3InterfaceStart() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_started) return 1;
  }
  if (!NetInit()) return 0;
  if (!ProfileGetYesNo("pop3", "online")) return 1;
  char in[ZUVA_MAX_PATH];
  ProfileGetPath("pop3", "inpath", in, sizeof in);
  if (!*in) {
    LogWrite("POP3 error: incoming directory not set");
    return 0;
  }
  struct stat st{};
  if (stat(in, &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogWrite("POP3 error: incoming directory <%s> does not exist", in);
    return 0;
  }
  // The folder is a prefix the file names are joined to.
  if (in[strlen(in) - 1] != '/') StrLCat(in, "/", sizeof in);
  // The lock is dropped again before Pop3CreateTlsContext, which takes it itself.
  bool haveTls;
  {
    std::lock_guard<std::mutex> g(g_lock);
    haveTls = g_tls != nullptr;
  }
  if (!haveTls) haveTls = Pop3CreateTlsContext() == 1;
  std::lock_guard<std::mutex> g(g_lock);
  g_inPath = in;
  g_listPath = g_inPath + "known_mails.list";
  StrSetInit(&g_known, STR_OWNED, STR_UNIQUE);
  Pop3LoadKnownList(&g_known, g_listPath.c_str());
  LogWrite("POP3 interface started%s", haveTls ? " (with SSL)" : "");
  g_started = true;
  return 1;
}

// A fetch still running carries on with its own copies of the paths and its own context reference.
int Pop3InterfaceStop() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_started) return 1;
  if (g_tls) SSL_CTX_free(g_tls);
  g_tls = nullptr;
  StrSetFree(&g_known);
  LogWrite("POP3 interface stopped");
  g_started = false;
  return 1;
}

// Builds the same path that Pop3Fetch writes to, so an entry of newMail can be turned into its
// file. It does not check that the file exists.
int Pop3MailFileName(char* buf, size_t size, const char* identity) {
  if (!buf || !size) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_started || !identity) {
    *buf = 0;
    return 0;
  }
  snprintf(buf, size, "%s%s.%s", g_inPath.c_str(), identity, "mail");
  return 1;
}

// Copies the shared state under the lock, talks to the server without it, then locks again to
// record the results. Returns 0 with the new identities in newMail, -1 for bad arguments, no
// connection or a stopped interface, -2 for TLS and -3 for a transaction or file failure.
int Pop3Fetch(StrList* newMail, const char* host, int port, const char* user,
              const char* password, int useTls) {
  std::string inPath, listPath;
  SSL_CTX* ctx = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_started) return -1;
    inPath = g_inPath;
    listPath = g_listPath;
    if (g_tls) {
      // Taken under the lock, so Pop3InterfaceStop cannot free the context between the check and
      // the new reference.
      SSL_CTX_up_ref(g_tls);
      ctx = g_tls;
    }
  }
  struct CtxRef {
    SSL_CTX* c;
    ~CtxRef() {
      if (c) SSL_CTX_free(c);
    }
  } ctxRef{ctx};
  if (!newMail || !host || !*host || !user || !*user || !password || !*password) return -1;
  // A line break in the name or password would add commands of its own.
  if (strpbrk(user, "\r\n") || strpbrk(password, "\r\n")) return -1;
  StrListInit(newMail, STR_OWNED, 0);
  if (port == 0) port = 110;
  Connection c;
  c.socket = Net4ConnectHost(host, static_cast<uint16_t>(port));
  if (c.socket < 0) return -1;

  std::vector<std::string> fetched;  // identities whose files are complete
  int result = 0;
  // A lambda so that every failure inside returns to one place, where the connection is closed and
  // completed messages are still recorded.
  auto fetch = [&]() -> int {
    if (useTls) {
      if (!ctx) return -2;
      c.tls = SSL_new(ctx);
      if (!c.tls || SSL_set_fd(c.tls, c.socket) != 1) return -2;
      SSL_set_connect_state(c.tls);
      NetTlsSetHost(c.tls, host);
      int sslError = 0;
      if (NetTlsHandshake(c.tls, kReplyMs, &sslError) != 1) return -2;
    }
    int count = 0;
    char cmd[600];
    // The server speaks first: its greeting must be read before USER, or each later reply would be
    // matched to the wrong command.
    if (Pop3ReadReply(c.socket, c.tls, kReplyMs, nullptr, nullptr, 0) != 1) return -3;
    snprintf(cmd, sizeof cmd, "USER %s", user);
    if (NetSendLine(c.socket, c.tls, cmd) < 0 ||
        Pop3ReadReply(c.socket, c.tls, kReplyMs, nullptr, nullptr, 0) != 1)
      return -3;
    snprintf(cmd, sizeof cmd, "PASS %s", password);
    if (NetSendLine(c.socket, c.tls, cmd) < 0 ||
        Pop3ReadReply(c.socket, c.tls, kReplyMs, nullptr, nullptr, 0) != 1)
      return -3;
    // "+OK 3 4500" sets count to 3. Without a number count stays 0 and the loop is skipped.
    if (NetSendLine(c.socket, c.tls, "STAT") < 0 ||
        Pop3ReadReply(c.socket, c.tls, kReplyMs, &count, nullptr, 0) != 1)
      return -3;
    // No DELE is sent, so messages already fetched can turn up again next time; the known set is
    // what filters them out.
    for (int n = 1; n <= count; ++n) {
      uint8_t digest[16] = {};
      char uid[512] = "";
      snprintf(cmd, sizeof cmd, "UIDL %d", n);
      if (NetSendLine(c.socket, c.tls, cmd) < 0) return -3;
      int r = Pop3ReadReply(c.socket, c.tls, kReplyMs, nullptr, uid, sizeof uid);
      // -1 also stands for a reply that is neither "+OK" nor "-ERR"; it is treated like a refusal
      // and leads to the TOP fallback.
      if (r < 0 && r != -1) return -3;
      if (r == 1 && *uid) {
        Md5Text(digest, uid);
      } else {
        // Without a unique id the digest is the XOR of the MD5 of each line that TOP returns for
        // zero body lines, in effect the headers, so the same headers give the same identity
        // again.
        snprintf(cmd, sizeof cmd, "TOP %d 0", n);
        if (NetSendLine(c.socket, c.tls, cmd) < 0 ||
            Pop3ReadReply(c.socket, c.tls, kReplyMs, nullptr, nullptr, 0) != 1)
          return -3;
        for (;;) {
          char line[512];
          int l = NetRecvLine(c.socket, c.tls, line, sizeof line, kReplyMs);
          if (l < 0) return -3;
          if (strcmp(line, ".") == 0) break;
          uint8_t d[16];
          Md5Text(d, line);
          StrMemXor(digest, d, 16);
        }
      }
      char identity[33];
      Pop3FormatIdentity(identity, host, user, digest);
      {
        // Locked for the lookup only. Another fetch may download the same message meanwhile; that
        // is settled when the results are recorded.
        std::lock_guard<std::mutex> g(g_lock);
        if (g_started && StrSetContains(&g_known, identity)) continue;
      }
      std::string path = inPath + identity + ".mail";
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
      FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
      if (!f) {
        if (fd >= 0) close(fd);
        return -3;
      }
      // For use only while f is open; after the fclose below, the file is removed with unlink
      // alone.
      auto drop = [&] {
        fclose(f);
        unlink(path.c_str());
      };
      snprintf(cmd, sizeof cmd, "RETR %d", n);
      if (NetSendLine(c.socket, c.tls, cmd) < 0 ||
          Pop3ReadReply(c.socket, c.tls, kReplyMs, nullptr, nullptr, 0) != 1) {
        drop();
        return -3;
      }
      bool writeFailed = false;
      for (;;) {
        char* line = nullptr;
        int l = NetRecvLongLine(c.socket, c.tls, &line, kReplyMs);
        if (l < 0) {
          LogWrite("error = %d", l);
          drop();
          return -3;
        }
        // Tested before the doubled dot is undone: a message line "." arrives as "..", so it does
        // not end the loop and is stored as "." with length 2 - 1 = 1.
        if (strcmp(line, ".") == 0) {
          free(line);
          break;
        }
        const char* text = line[0] == '.' ? line + 1 : line;
        size_t length = static_cast<size_t>(l) - (text != line ? 1 : 0);
        if (!WriteLine(f, text, length)) writeFailed = true;
        free(line);
      }
      // fclose runs even after a failed write, and its own result counts because it flushes the
      // last buffered data.
      if (fclose(f) != 0 || writeFailed) {
        unlink(path.c_str());
        return -3;
      }
      fetched.push_back(identity);
    }
    return 0;
  };
  result = fetch();
  if (c.tls) {
    SSL_free(c.tls);
    c.tls = nullptr;
  }
  close(c.socket);
  c.socket = -1;

  if (result != 0) {
    LogWrite(result == -2 ? "POP3 error: host %s:%d SSL error"
                          : "POP3 error: host %s:%d transaction error",
             host, port);
    // Whatever came in whole before the failure is kept: one message that
    // always fails must not hold back the others.
    if (fetched.empty()) {
      StrListFree(newMail);
      return result;
    }
  }
  int added = 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (const std::string& id : fetched) {
      // Also skips a second message with the same identity within this fetch. If the interface was
      // stopped meanwhile, the set is left alone but the list file still gets the entry, so the
      // next start knows it.
      if (g_started && !StrSetAdd(&g_known, id.c_str())) continue;  // another fetch took it
      Pop3AppendKnownList(listPath.c_str(), id.c_str(), host, user);
      StrListAdd(newMail, id.c_str());
      ++added;
    }
  }
  if (added > 0) {
    LogWrite("POP3: host %s, user %s: %d new mail%s", host, user, added, added == 1 ? "" : "s");
  }
  return 0;
}
