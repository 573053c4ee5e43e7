// httpapi.cpp - sessions, URL groups, request queues and one libmicrohttpd
// daemon per port (contract in httpapi.h).
//
// A request lives in its Conn from the request line to the end of the
// connection's use of it. When it is complete it is copied out of MHD,
// queued and its connection suspended; the answer resumes the connection,
// and MHD then calls the handler again, which sends it.
//
// Locks: gLife (daemon starts and stops, and every resume, so that no stop
// finds a connection still suspended) is taken before gLock (everything
// else). MHD_stop_daemon runs without gLock, as its thread may wait for it.
#include "platform/httpapi/httpapi.h"

#include <fcntl.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Start adds up the request line and all header fields against this and answers 431 above it. It
// must stay below the connection memory given to MHD in StartDaemon, which also has to hold the
// answer's head.
constexpr size_t kHeaderLimit = 16 * 1024;
// File chunks up to this size are read into the answer when it is sent.
constexpr uint64_t kCopiedFileMax = 64 * 1024;
// Checked twice: Start refuses a larger Content-Length with 400 before any body is read, and
// StoreBody counts the bytes that really arrive, which also covers chunked bodies that announce no
// length.
constexpr uint64_t kBodyLimit = 128ull * 1024 * 1024;
// A body of exactly this size stays in memory; one byte more moves the whole of it to a file
// (StoreBody).
constexpr size_t kMemoryBody = 1024 * 1024;

// The position is the header's id: Pack stores a value in KnownHeaders under the index found here,
// so the order must match the enum. The first 20 entries, Cache-Control to Last-Modified, are
// shared with responses and BuildResponse reads them from here too.
const char* const kRequestHeaders[HttpHeaderRequestMaximum] = {
    "Cache-Control",    "Connection",       "Date",
    "Keep-Alive",       "Pragma",           "Trailer",
    "Transfer-Encoding", "Upgrade",         "Via",
    "Warning",          "Allow",            "Content-Length",
    "Content-Type",     "Content-Encoding", "Content-Language",
    "Content-Location", "Content-MD5",      "Content-Range",
    "Expires",          "Last-Modified",    "Accept",
    "Accept-Charset",   "Accept-Encoding",  "Accept-Language",
    "Authorization",    "Cookie",           "Expect",
    "From",             "Host",             "If-Match",
    "If-Modified-Since", "If-None-Match",   "If-Range",
    "If-Unmodified-Since", "Max-Forwards",  "Proxy-Authorization",
    "Referer",          "Range",            "TE",
    "Translate",        "User-Agent"};

// Response ids from 20 on, indexed by id minus 20: id 26 is entry 6, "Server". Ids below 20 come
// from kRequestHeaders.
const char* const kResponseHeaders[HttpHeaderResponseMaximum - 20] = {
    "Accept-Ranges", "Age",        "ETag", "Location", "Proxy-Authenticate",
    "Retry-After",   "Server",     "Set-Cookie", "Vary", "WWW-Authenticate"};

// Indexed by HTTP_VERB. The empty entries at the front are never compared, as Pack starts its
// search at HttpVerbOPTIONS; a method not found here is passed on as text.
const char* const kVerbs[HttpVerbMaximum] = {
    "",     "",        "",     "OPTIONS", "GET",      "HEAD",      "POST",
    "PUT",  "DELETE",  "TRACE", "CONNECT", "TRACK",   "MOVE",      "COPY",
    "PROPFIND", "PROPPATCH", "MKCOL", "LOCK", "UNLOCK", "SEARCH"};

struct Queue;

// Reading lasts until Enqueue, Queued means in Queue::ready, Taken in Queue::taken, and Answered
// that status and response are set for Handle to send. A request that ends early, or with a login
// leg's 401, never leaves Reading.
enum class State { Reading, Queued, Taken, Answered };

// Made by UriLog and deleted by Completed, both called by MHD; the queues hold plain pointers to
// it. Once it is queued, other threads reach it only under gLock, and its suspended connection
// keeps MHD from ending it meanwhile.
struct Conn {
  std::string rawUrl;
  State state = State::Reading;
  bool started = false;   // the handler saw the header block (MHD's thread only)
  bool complete = false;  // the request was complete (MHD's thread only)
  int port = 0;
  bool https = false;
  // 0 until Enqueue gives it one; the server names the request by it in the later calls.
  HTTP_ID id = 0;
  HTTP_ID connectionId = 0;
  uint64_t context = 0;
  // The group's schemes as they stood when the request was queued. When not 0, Pack adds an
  // authentication entry to the request, even if the client sent no login.
  uint32_t authSchemes = 0;
  // the Windows login: HttpAuthStatus*, the scheme, the client's principal
  // and the WWW-Authenticate value of the last leg's reply token
  uint32_t authStatus = HttpAuthStatusNotAuthenticated;
  uint32_t authType = 0;
  std::string principal, replyChallenge;
  // a leg of a longer handshake: the next challenge, answered 401 once the
  // request has been read, so that the connection (and the handshake's
  // context on it) stays open
  std::string legChallenge;
  // host is the name used for routing, in lower case and without the port; hostHeader is the
  // header as it came, which Pack needs for the full URL.
  std::string method, host, hostHeader;
  std::vector<std::pair<std::string, std::string>> headers;
  sockaddr_storage remote{}, local{};
  // the body: in memory, past kMemoryBody in an unlinked file
  std::string memory;
  // -1 while the body is in memory. Once a file is open it holds the whole body and memory is
  // empty.
  int fd = -1;
  // size counts the body bytes stored so far; readPos is the offset of the next byte that
  // HttpReceiveRequestEntityBody hands out.
  uint64_t size = 0, readPos = 0;
  MHD_Connection* connection = nullptr;
  // Owned here from the answer until Handle swaps it out to send it. If the connection ends in
  // between, the destructor gives it back.
  MHD_Response* response = nullptr;
  unsigned status = 0;
  // Set exactly while the request is in the ready or taken list of that queue. Completed relies on
  // it to unlink the request, so whoever takes it out of the lists for good must clear it.
  Queue* queue = nullptr;
  ~Conn() {
    if (fd >= 0) close(fd);
    if (response) MHD_destroy_response(response);
  }
};

// All of it is guarded by gLock. A request is in one of the two lists at a time:
// HttpReceiveHttpRequest moves it from ready to taken, and an answer, Abandon or Completed removes
// it.
struct Queue {
  std::deque<Conn*> ready;
  std::map<HTTP_ID, Conn*> taken;
  bool closed = false;
  std::condition_variable wake;
};

// One registered URL. Those on the same port share one daemon and must agree on https; they differ
// by host.
struct Url {
  HTTP_ID group;
  bool https;
  std::string host;  // "" for every host
  int port;
  uint64_t context;
  bool foreign = false;  // peers outside the local ranges are served too
};

// The queue is null until HttpSetUrlGroupProperty binds one; until then Enqueue answers the
// group's requests with 503.
struct Group {
  HTTP_ID session;
  std::shared_ptr<Queue> queue;
  uint32_t authSchemes = 0;
  std::string keytab;  // "" the system's
};

// What lives as long as one connection (MHD's thread only): its id and the
// login context of a handshake between its legs.
struct Link {
  HTTP_ID id = 0;
  gss_ctx_id_t pending = GSS_C_NO_CONTEXT;
  // The HTTP_AUTH_ENABLE_ bit that the pending context was begun with; a next leg with another
  // scheme must not continue it.
  uint32_t scheme = 0;
  // Can be called with nothing pending, and must be called wherever a handshake ends, fails or is
  // given up, or the next login on this connection would be fed into the old context.
  void Drop() {
    OM_uint32 minor = 0;
    if (pending != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &pending, GSS_C_NO_BUFFER);
    pending = GSS_C_NO_CONTEXT;
    scheme = 0;
  }
  ~Link() { Drop(); }
};

struct Tls {
  std::string cert, key, password;
};

// MHD keeps the address of this object as the argument of its callbacks, so it must neither move
// nor be freed before MHD_stop_daemon has returned. That is why gDaemons holds pointers.
struct Daemon {
  MHD_Daemon* mhd = nullptr;
  bool https = false;
  int port = 0;
  Tls tls;  // kept while the daemon runs
  // A copy taken when the daemon is started: later changes to the configuration reach the port
  // only when its daemon is started anew. Limits of 0 stand for "not configured".
  HTTP_CONNECTIONS_CONFIG peers{};
  std::atomic<int> open{0};  // connections now
  // refusals over the total cap [0] and over a peer's [1]: the last line's
  // time and those since (MHD's thread)
  std::chrono::steady_clock::time_point lastLine[2]{};
  unsigned unlogged[2]{};
};

std::mutex gLife;
std::mutex gLock;
// Closed queues stay (small) so that a receive on one, before or after the
// close, returns 995 and no handle is ever reused.
std::map<HTTP_QUEUE, std::shared_ptr<Queue>> gQueues;
std::map<HTTP_ID, int> gSessions;  // id -> unused
std::map<HTTP_ID, Group> gGroups;
std::vector<Url> gUrls;
std::map<int, std::unique_ptr<Daemon>> gDaemons;
// By port; the entry of port 0 serves ports that have none of their own. The same holds for
// gPeers.
std::map<int, Tls> gTls;
std::map<int, HTTP_CONNECTIONS_CONFIG> gPeers;
// One sequence for sessions, groups and requests, so their ids never coincide. It is a plain
// number and therefore needs gLock.
HTTP_ID gNextId = 0;
// Connections are numbered apart and atomically, because Notify takes their ids without gLock.
std::atomic<uint64_t> gNextConnection{0};
int gInitialized = 0;

// Call under gLock. The first id is 1: 0 is kept free, as HttpReceiveHttpRequest reads it as
// "whichever request is next".
HTTP_ID NewId() { return ++gNextId; }

std::string Lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can have.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The name of a Host value: lower case, without its port.
std::string HostName(const char* value) {
  if (!value) return "";
  std::string v = value;
  // An IPv6 literal has colons of its own, so its end is the bracket and not the first colon:
  // "[::1]:8080" gives "[::1]", while "Example.com:8080" gives "example.com" below.
  if (!v.empty() && v[0] == '[') {
    const size_t end = v.find(']');
    return Lower(end == std::string::npos ? v : v.substr(0, end + 1));
  }
  return Lower(v.substr(0, v.find(':')));
}

// The URL of the port for the host name; null when none takes it.
const Url* Route(int port, const std::string& host) {
  // An exact host wins over a URL for every host wherever the two stand in the list, so the first
  // match of the latter is only remembered. Call under gLock; the pointer holds only until gUrls
  // changes.
  const Url* any = nullptr;
  for (const Url& u : gUrls) {
    if (u.port != port) continue;
    if (!u.host.empty() && u.host == host) return &u;
    if (u.host.empty() && !any) any = &u;
  }
  return any;
}

void CopyAddress(const sockaddr* in, sockaddr_storage* out) {
  *out = sockaddr_storage{};
  // Without an address the result stays all zero, so its family is AF_UNSPEC.
  if (!in) return;
  if (in->sa_family == AF_INET) {
    memcpy(out, in, sizeof(sockaddr_in));
  } else if (in->sa_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(in);
    // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses. They are turned back into
    // plain IPv4, whose bytes are the last four, so that an address check sees the same form
    // whichever socket type was opened.
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      auto* four = reinterpret_cast<sockaddr_in*>(out);
      four->sin_family = AF_INET;
      four->sin_port = six->sin6_port;
      memcpy(&four->sin_addr, &six->sin6_addr.s6_addr[12], 4);
    } else {
      memcpy(out, in, sizeof(sockaddr_in6));
    }
  }
}

MHD_Result Answer(MHD_Connection* connection, unsigned status) {
  MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!r) return MHD_NO;
  // Queueing takes MHD's own reference to the response, so ours is dropped at once whether or not
  // it worked. MHD_NO passed back to MHD closes the connection.
  const MHD_Result ok = MHD_queue_response(connection, status, r);
  MHD_destroy_response(r);
  return ok;
}

int CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* c = static_cast<Conn*>(cls);
  // Repeated headers are kept as separate entries in the order they came. The strings are copied,
  // as MHD's belong to the connection.
  c->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// The 4 stands for the colon, the blank and the line end: "Host: a" counts 4 + 1 + 4 = 9 bytes.
int SumHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  *static_cast<size_t*>(cls) += strlen(key ? key : "") + strlen(value ? value : "") + 4;
  return MHD_YES;
}

// Appends one block. False, for a body over the limit or a failed or short write, makes Handle
// close the connection; a partly stored body is never queued.
bool StoreBody(Conn* c, const char* data, size_t size) {
  if (c->size + size > kBodyLimit) return false;
  // The move happens once, before the block that would pass the limit: with 1,048,000 bytes held,
  // 1,000 more make 1,049,000, over 1,048,576, so the file is opened and takes both.
  if (c->fd < 0 && c->memory.size() + size > kMemoryBody) {
    const char* dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    c->fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (c->fd < 0) {
      // For file systems without O_TMPFILE: a named file is made and unlinked at once, so that the
      // space is freed when the descriptor is closed, even if the process dies.
      std::string name = std::string(dir) + "/httpapi-XXXXXX";
      c->fd = mkostemp(name.data(), O_CLOEXEC);
      if (c->fd < 0) return false;
      unlink(name.c_str());
    }
    // The bytes held so far go first. File offsets then equal body offsets, which the pread in
    // HttpReceiveRequestEntityBody depends on.
    if (write(c->fd, c->memory.data(), c->memory.size()) != static_cast<ssize_t>(c->memory.size()))
      return false;
    // Swapping with an empty string gives the memory back; clear() could keep the capacity for the
    // rest of the request.
    std::string().swap(c->memory);
  }
  if (c->fd >= 0) {
    if (write(c->fd, data, size) != static_cast<ssize_t>(size)) return false;
  } else {
    c->memory.append(data, size);
  }
  c->size += size;
  return true;
}

// MHD calls this as soon as it has the request line and passes the result to Handle and Completed
// as the request's context. This is the only place that sees the URL as sent, with its query and
// escapes.
void* UriLog(void*, const char* uri, MHD_Connection*) {
  auto* c = new Conn;
  c->rawUrl = uri ? uri : "";
  return c;
}

void Completed(void*, MHD_Connection*, void** cls, MHD_RequestTerminationCode) {
  auto* c = static_cast<Conn*>(*cls);
  if (!c) return;
  {
    // Also runs for requests cut short. Unlinking under gLock before the delete ensures that no
    // server thread finds the request in a list and uses it afterwards.
    std::lock_guard<std::mutex> hold(gLock);
    if (c->queue) {
      Queue* q = c->queue;
      // Both removals do nothing when the request is not in that list, so the state need not be
      // looked at. For an answered request the queue is null and neither runs.
      q->ready.erase(std::remove(q->ready.begin(), q->ready.end(), c), q->ready.end());
      q->taken.erase(c->id);
    }
  }
  delete c;
  *cls = nullptr;
}

// Called per connection, not per request: a Link therefore outlives the requests of a kept
// connection, as a login of several legs needs.
void Notify(void* cls, MHD_Connection*, void** socketContext, MHD_ConnectionNotificationCode code) {
  auto* d = static_cast<Daemon*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* link = new Link;
    // fetch_add returns the old value, so the first connection is 1 and 0 can mean "no link" in
    // Enqueue.
    link->id = gNextConnection.fetch_add(1) + 1;
    *socketContext = link;
    d->open.fetch_add(1);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    delete static_cast<Link*>(*socketContext);
    *socketContext = nullptr;
    d->open.fetch_sub(1);
  }
}

Link* LinkOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Link*>(info->socket_context) : nullptr;
}

// --- Windows login -----------------------------------------------------------------

std::string Base64(const void* data, size_t size) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    // Three bytes become 24 bits, missing ones counting as 0, and then four digits of 6 bits. The
    // single byte "M" (77) gives the digits 19 and 16 and two pads: "TQ==".
    const uint32_t n = (p[i] << 16) | (i + 1 < size ? p[i + 1] << 8 : 0) | (i + 2 < size ? p[i + 2] : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < size ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[n & 63] : '=';
  }
  return out;
}

// Strict: whole groups of four, padding only at the end; false otherwise.
bool Unbase64(const std::string& text, std::string* out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out->clear();
  uint32_t n = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=' && i + 2 >= text.size()) v = 0, ++pad;
    else return false;
    // No digit may follow a pad: "TQ=A" fails here. The test above accepts a pad only in the last
    // two places.
    if (pad && c != '=') return false;
    n = (n << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits == 24) {
      out->push_back(static_cast<char>(n >> 16));
      out->push_back(static_cast<char>(n >> 8));
      out->push_back(static_cast<char>(n));
      n = 0;
      bits = 0;
    }
  }
  // Pads were decoded as zero bits, so each one left a byte too many: "TQ==" yields three bytes,
  // of which two are cut off.
  out->resize(out->size() - pad);
  return !out->empty();
}

// The acceptor's credential: every key of the keytab for the service
// "HTTP" on any host name, for every mechanism installed (Kerberos, SPNEGO
// around it, NTLM with gss-ntlmssp). The keytab is read anew for each one,
// so a key replaced on the disk counts from the next login on.
gss_cred_id_t AcceptorCredential(const std::string& keytab, std::string* error) {
  // The caller owns the credential returned and must release it. On failure the result is
  // GSS_C_NO_CREDENTIAL and error holds the text for the log.
  OM_uint32 minor = 0;
  // a configured keytab that is not there is told apart (and spares the
  // library's failing path, which keeps what it allocated)
  if (!keytab.empty() && access(keytab.c_str(), R_OK) != 0) {
    *error = "keytab " + keytab + " not readable";
    return GSS_C_NO_CREDENTIAL;
  }
  gss_name_t name = GSS_C_NO_NAME;
  gss_buffer_desc service{4, const_cast<char*>("HTTP")};
  if (GSS_ERROR(gss_import_name(&minor, &service, GSS_C_NT_HOSTBASED_SERVICE, &name))) {
    *error = "the service name HTTP";
    return GSS_C_NO_CREDENTIAL;
  }
  gss_key_value_element_desc element{"keytab", keytab.c_str()};
  // With no keytab configured the store has no elements, which leaves the choice of keytab to the
  // library's defaults.
  gss_key_value_set_desc store{keytab.empty() ? 0u : 1u, &element};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  const OM_uint32 major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
                                                &store, &cred, nullptr, nullptr);
  // Released before the result is looked at, so that the failing path frees the name too.
  gss_release_name(&minor, &name);
  if (GSS_ERROR(major)) {
    *error = "no key for HTTP/<host> in " + (keytab.empty() ? std::string("the system keytab") : keytab);
    return GSS_C_NO_CREDENTIAL;
  }
  return cred;
}

// A failure that the site must mend (no keytab): at most one line a minute.
void LogLoginTrouble(const Daemon* d, const std::string& what) {
  // Shared by all ports, each of which has its own MHD thread: hence the lock, and one line a
  // minute for all of them together.
  static std::mutex lock;
  static std::chrono::steady_clock::time_point last{};
  if (!d->peers.Log) return;
  std::lock_guard<std::mutex> hold(lock);
  const auto now = std::chrono::steady_clock::now();
  // A zero time means that nothing was logged yet. Without that test a steady clock still below
  // one minute would swallow the first line.
  if (last != std::chrono::steady_clock::time_point{} && now - last < std::chrono::minutes(1)) return;
  last = now;
  d->peers.Log(("http api: Windows login not possible: " + what).c_str());
}

// The one place where a request's login is decided: the Authorization
// header against the group's schemes and keytab, into c->authStatus (and
// the principal on success). A leg of a longer handshake leaves its next
// challenge in c->legChallenge instead: the request is then answered 401
// with it, not queued.
void Authenticate(Conn* c, MHD_Connection* connection, const Daemon* d, uint32_t schemes, const std::string& keytab) {
  Link* link = LinkOf(connection);
  const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization");
  c->authStatus = HttpAuthStatusNotAuthenticated;
  if (!header) {
    // A kept connection does not keep a login: every request is judged by its own header, and one
    // without it is not authenticated.
    if (link) link->Drop();  // a handshake not carried on is given up
    return;
  }
  // Assumed from here on and changed only by a completed login, so every early return below
  // reports a failed login.
  c->authStatus = HttpAuthStatusFailure;
  const std::string value = header;
  const size_t blank = value.find(' ');
  const std::string scheme = value.substr(0, blank);
  const std::string token = blank == std::string::npos ? "" : value.substr(value.find_first_not_of(' ', blank));
  // Stays 0 for any other scheme, "Basic" for example, and then fails the test against the group's
  // schemes, as does a known scheme the group has not enabled.
  uint32_t used = 0;
  if (strcasecmp(scheme.c_str(), "Negotiate") == 0) used = HTTP_AUTH_ENABLE_NEGOTIATE;
  if (strcasecmp(scheme.c_str(), "NTLM") == 0) used = HTTP_AUTH_ENABLE_NTLM;
  std::string input;
  if (!link || !(used & schemes) || !Unbase64(token, &input)) {
    if (link) link->Drop();
    return;
  }
  c->authType = used;
  // A client may change from one scheme to the other between two legs; its token then has to start
  // a new context.
  if (link->pending != GSS_C_NO_CONTEXT && link->scheme != used) link->Drop();
  std::string error;
  gss_cred_id_t cred = AcceptorCredential(keytab, &error);
  if (cred == GSS_C_NO_CREDENTIAL) {
    LogLoginTrouble(d, error);
    link->Drop();
    return;
  }
  OM_uint32 minor = 0, flags = 0;
  gss_buffer_desc in{input.size(), input.data()};
  gss_buffer_desc out{0, nullptr};
  gss_name_t client = GSS_C_NO_NAME;
  // On the first leg pending is empty and the library creates the context in it; on later legs the
  // same one is carried on. That is why it lives in the Link and not in the request.
  const OM_uint32 major = gss_accept_sec_context(&minor, &link->pending, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, &client,
                                                 nullptr, &out, &flags, nullptr, nullptr);
  gss_release_cred(&minor, &cred);
  // The scheme is repeated as the client spelled it. The token is copied here because its buffer
  // is released on the next line.
  const std::string reply = out.length ? scheme + " " + Base64(out.value, out.length) : std::string();
  gss_release_buffer(&minor, &out);
  bool more = false;
  // A library that wants another leg but gives no token to send cannot be continued: that case
  // falls through and ends as a failure.
  if (major == GSS_S_CONTINUE_NEEDED && !reply.empty()) {
    link->scheme = used;
    more = true;
  } else if (major == GSS_S_COMPLETE && !(flags & GSS_C_ANON_FLAG) && client != GSS_C_NO_NAME) {
    // an anonymous login names nobody: it is no login
    gss_buffer_desc text{0, nullptr};
    if (!GSS_ERROR(gss_display_name(&minor, client, &text, nullptr)) && text.length) {
      c->principal.assign(static_cast<const char*>(text.value), text.length);
      c->authStatus = HttpAuthStatusSuccess;
      c->replyChallenge = reply;
    }
    gss_release_buffer(&minor, &text);
  }
  if (client != GSS_C_NO_NAME) gss_release_name(&minor, &client);
  // Finished either way: after a success only the principal is needed, and after a failure the
  // context is of no further use.
  if (!more) {
    link->Drop();
    return;
  }
  // Handle finds this set once the body is read and calls AnswerLeg instead of Enqueue. The
  // authStatus of such a request is never seen by the server.
  c->legChallenge = reply;
}

// A leg's 401 with the next challenge, queued at the end of the request:
// a response queued before that makes MHD close the connection, and the
// handshake's next leg must come on this one.
MHD_Result AnswerLeg(Conn* c, MHD_Connection* connection) {
  MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "WWW-Authenticate", c->legChallenge.c_str());
  const MHD_Result ok = MHD_queue_response(connection, 401, r);
  MHD_destroy_response(r);
  return ok;
}

// MHD's messages: a connection over a cap is the only one passed on, at
// most one line a second per port and cap. MHD names neither the cap nor
// the peer: with the port's places all taken it was the total's. (At its
// total MHD stops accepting, so new peers wait in the listen backlog and
// this is rare.)
void MhdLog(void* cls, const char* format, va_list) {
  auto* d = static_cast<Daemon*>(cls);
  // 31 is the length of the text compared, so whatever MHD appends to it does not matter.
  if (!format || strncmp(format, "Server reached connection limit", 31) != 0) return;
  const bool total = d->peers.MaxConnections && static_cast<unsigned>(d->open.load()) >= d->peers.MaxConnections;
  const int kind = total ? 0 : 1;
  // Counted even when no line is written, and the line includes the refusal it is written for: one
  // line, four refusals within the next second and one more after it give a second line that says
  // 5.
  ++d->unlogged[kind];
  const auto now = std::chrono::steady_clock::now();
  if (!d->peers.Log || now - d->lastLine[kind] < std::chrono::seconds(1)) return;
  char line[200];
  snprintf(line, sizeof line,
           "http api: too many connections on port %d (%s, limit %u), refused (%u since the last line)", d->port,
           total ? "in total" : "per address", total ? d->peers.MaxConnections : d->peers.MaxConnectionsPerPeer,
           d->unlogged[kind]);
  d->lastLine[kind] = now;
  d->unlogged[kind] = 0;
  d->peers.Log(line);
}

// Declared ahead for Start, which queues a request itself when the peer is not admitted.
MHD_Result Enqueue(Conn* c, MHD_Connection* connection);

// The header block, routing and the peer's admission, at the first call.
MHD_Result Start(Conn* c, MHD_Connection* connection, const Daemon* d, const char* method,
                 const char* version) {
  // Set first, so that MHD's next call goes on to the body. When Start returns MHD_YES without an
  // answer, MHD reads the body and comes back to Handle.
  c->started = true;
  c->port = d->port;
  c->https = d->https;
  c->method = method ? method : "";
  // The 4 covers the two blanks and the line end of the request line: "GET /x HTTP/1.1" counts 3 +
  // 2 + 8 + 4 = 17. SumHeader then adds the fields.
  size_t block = c->method.size() + c->rawUrl.size() + strlen(version ? version : "") + 4;
  MHD_get_connection_values(connection, MHD_HEADER_KIND,
                            reinterpret_cast<MHD_KeyValueIterator>(SumHeader), &block);
  if (block > kHeaderLimit) return Answer(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE);
  const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
  if (length && strtoull(length, nullptr, 10) > kBodyLimit) return Answer(connection, 400);
  c->hostHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host")
                      ? MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host")
                      : "";
  c->host = HostName(c->hostHeader.c_str());
  bool admitsForeign = false;
  uint32_t schemes = 0;
  std::string keytab;
  {
    // What is needed is copied out under the lock, as the URL and its group can be removed as soon
    // as it is released. Should that happen, Enqueue looks them up again and answers 400.
    std::lock_guard<std::mutex> hold(gLock);
    const Url* url = Route(c->port, c->host);
    if (!url) return Answer(connection, 400);
    admitsForeign = url->foreign;
    const auto group = gGroups.find(url->group);
    if (group != gGroups.end()) schemes = group->second.authSchemes, keytab = group->second.keytab;
  }
  // A peer its URL does not admit goes to the queue now, its body unread,
  // for the server's refusal.
  if (!admitsForeign && d->peers.IsLocalPeer) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    sockaddr_storage peer{};
    CopyAddress(info ? info->client_addr : nullptr, &peer);
    if (!d->peers.IsLocalPeer(reinterpret_cast<const sockaddr*>(&peer))) {
      // Marks the request as ended although a body may follow: Handle then stores nothing more
      // and, once resumed, goes straight to the answer. The login is not looked at either, so it
      // stays "not authenticated".
      c->complete = true;
      return Enqueue(c, connection);
    }
  }
  // Done at the head, before the body arrives. Other scheme bits need no work here; they only make
  // Pack add an entry, with the status left at "not authenticated".
  if (schemes & (HTTP_AUTH_ENABLE_NEGOTIATE | HTTP_AUTH_ENABLE_NTLM)) Authenticate(c, connection, d, schemes, keytab);
  return MHD_YES;
}

// The request is complete (or its peer refused at its head): copy it out of
// MHD, queue it and suspend.
MHD_Result Enqueue(Conn* c, MHD_Connection* connection) {
  // All copies from MHD are made before gLock is taken, while the request is still known to this
  // thread alone.
  MHD_get_connection_values(connection, MHD_HEADER_KIND,
                            reinterpret_cast<MHD_KeyValueIterator>(CollectHeader), c);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  CopyAddress(info ? info->client_addr : nullptr, &c->remote);
  info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // The local address comes from the socket, as the daemon listens on all of them. If it cannot be
  // had, c->local stays zeroed.
  if (info) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      CopyAddress(reinterpret_cast<sockaddr*>(&local), &c->local);
  }
  const Link* link = LinkOf(connection);
  c->connectionId = link ? link->id : 0;
  c->connection = connection;
  std::lock_guard<std::mutex> hold(gLock);
  // Routed a second time, because the URL or its group may have gone while the body was read. The
  // answers from here on leave c->queue null, so Completed just deletes the request.
  const Url* url = Route(c->port, c->host);
  auto group = url ? gGroups.find(url->group) : gGroups.end();
  if (group == gGroups.end()) return Answer(connection, 400);
  Queue* q = group->second.queue.get();
  // No queue bound to the group, or one already closed: nobody would ever take the request.
  if (!q || q->closed) return Answer(connection, 503);
  c->context = url->context;
  c->authSchemes = group->second.authSchemes;
  c->id = NewId();
  c->queue = q;
  c->state = State::Queued;
  // Must happen before gLock is released. An answering thread finds the request only under gLock,
  // so its resume cannot come before this suspend and be lost.
  MHD_suspend_connection(connection);
  q->ready.push_back(c);
  q->wake.notify_one();
  return MHD_YES;
}

MHD_Result Handle(void* cls, MHD_Connection* connection, const char*, const char* method,
                  const char* version, const char* data, size_t* size, void** conCls) {
  // MHD calls this several times per request: once with the head, once per block of the body, once
  // with size 0 at its end, and again after the resume. started and complete tell these calls
  // apart.
  auto* c = static_cast<Conn*>(*conCls);
  if (!c) return MHD_NO;
  if (!c->started) return Start(c, connection, static_cast<const Daemon*>(cls), method, version);
  if (*size > 0) {
    if (c->complete || !StoreBody(c, data, *size)) return MHD_NO;
    *size = 0;
    return MHD_YES;
  }
  if (!c->complete) {
    c->complete = true;
    if (!c->legChallenge.empty()) return AnswerLeg(c, connection);
    return Enqueue(c, connection);
  }
  // resumed: the answer was set on another thread
  MHD_Response* r = nullptr;
  unsigned status = 0;
  {
    std::lock_guard<std::mutex> hold(gLock);
    // Swapping under the lock takes the response over from the request, so it is released once,
    // below, and not again in the destructor.
    if (c->state == State::Answered) std::swap(r, c->response);
    status = c->status;
  }
  // Nothing to send, for instance because Abandon could not create its 503: the connection is
  // closed.
  if (!r) return MHD_NO;
  const MHD_Result ok = MHD_queue_response(connection, status, r);
  MHD_destroy_response(r);
  return ok;
}

// Answers 503 to every request of the port (or of the queue) not yet
// answered and returns their connections for resuming. Under gLock.
std::vector<MHD_Connection*> Abandon(int port, Queue* queue) {
  // Port 0 stands for every port and a null queue for every queue. The caller must resume the
  // connections returned, after releasing gLock; until then the clients get nothing.
  std::vector<MHD_Connection*> out;
  for (auto& [handle, q] : gQueues) {
    if (queue && q.get() != queue) continue;
    // A copy of both lists, because the loop below erases from them.
    std::vector<Conn*> pending(q->ready.begin(), q->ready.end());
    for (auto& [id, c] : q->taken) pending.push_back(c);
    for (Conn* c : pending) {
      if (port && c->port != port) continue;
      q->ready.erase(std::remove(q->ready.begin(), q->ready.end(), c), q->ready.end());
      q->taken.erase(c->id);
      // With the request out of the lists and its queue cleared, a late HttpSendHttpResponse for
      // it fails with HTTPAPI_CONNECTION_INVALID and cannot resume the connection a second time.
      c->queue = nullptr;
      c->state = State::Answered;
      c->status = 503;
      c->response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      out.push_back(c->connection);
    }
  }
  return out;
}

// Stops the daemons whose ports lost their last URL. Under gLife only.
void StopIdleDaemons() {
  // Collects under gLock and acts after it: stop keeps the Daemon objects alive until their MHD
  // daemons are stopped, although gDaemons no longer has them.
  std::vector<std::unique_ptr<Daemon>> stop;
  std::vector<MHD_Connection*> resume;
  {
    std::lock_guard<std::mutex> hold(gLock);
    for (auto it = gDaemons.begin(); it != gDaemons.end();) {
      const int port = it->first;
      const bool used = std::any_of(gUrls.begin(), gUrls.end(), [&](const Url& u) { return u.port == port; });
      if (used) {
        ++it;
        continue;
      }
      auto more = Abandon(port, nullptr);
      resume.insert(resume.end(), more.begin(), more.end());
      stop.push_back(std::move(it->second));
      it = gDaemons.erase(it);
    }
  }
  // Resumed before the stop, since MHD must not be stopped with suspended connections. No new one
  // can join them: the port has no URL left, so Enqueue finds no route, and gLife keeps a URL from
  // being added.
  for (MHD_Connection* c : resume) MHD_resume_connection(c);
  for (auto& d : stop) MHD_stop_daemon(d->mhd);
}

MHD_Daemon* StartDaemon(Daemon* d) {
  // Suspending has to be enabled explicitly, as the whole queueing rests on it. The error log flag
  // is what makes MHD report refused connections to MhdLog.
  const unsigned base = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME |
                        MHD_USE_ERROR_LOG | (d->https ? MHD_USE_TLS : 0);
  MHD_OptionItem caps[] = {
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(d->peers.MaxConnections), nullptr},
      {MHD_OPTION_END, 0, nullptr}};
  // Without a configured total the option is left out by making the first item the end mark, and
  // MHD's own default applies; passing 0 would be a limit.
  if (d->peers.MaxConnections == 0) caps[0] = caps[1];
  // First a socket for IPv6 and IPv4 together, then IPv4 alone for machines without IPv6. When the
  // port is taken both attempts fail and the result is null.
  for (const unsigned family : {static_cast<unsigned>(MHD_USE_DUAL_STACK), 0u}) {
    MHD_OptionItem tls[] = {
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(d->tls.cert.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(d->tls.key.c_str())},
        {MHD_OPTION_HTTPS_KEY_PASSWORD, 0,
         d->tls.password.empty() ? nullptr : const_cast<char*>(d->tls.password.c_str())},
        {MHD_OPTION_HTTPS_PRIORITIES, 0,
         const_cast<char*>("NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1")},
        {MHD_OPTION_END, 0, nullptr}};
    // Without a password its item is dropped by moving the two after it forward. tls[4] remains an
    // end mark, so that "tls + 4" is an empty list for a plain HTTP port.
    if (d->tls.password.empty()) tls[2] = tls[3], tls[3] = tls[4];
    // A connection's memory holds its head (at most kHeaderLimit) and the
    // answer's head; the library clears all of it for every request on a
    // kept connection, and maps it anew per connection when over 32 KiB.
    MHD_Daemon* mhd = MHD_start_daemon(
        base | family, static_cast<uint16_t>(d->port), nullptr, nullptr, &Handle, d,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
        MHD_OPTION_CONNECTION_TIMEOUT, d->peers.TimeoutSeconds ? d->peers.TimeoutSeconds : 60u,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(d->peers.MaxConnectionsPerPeer),
        MHD_OPTION_URI_LOG_CALLBACK, &UriLog, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, &Notify, d, MHD_OPTION_EXTERNAL_LOGGER, &MhdLog, d, MHD_OPTION_ARRAY, caps,
        MHD_OPTION_ARRAY, d->https ? tls : tls + 4, MHD_OPTION_END);
    if (mhd) return mhd;
  }
  return nullptr;
}

// "http[s]://host:port/" into its parts; false when malformed.
bool ParseUrl(const char* text, Url* url) {
  if (!text) return false;
  std::string s = text;
  if (s.rfind("https://", 0) == 0) {
    url->https = true;
    s = s.substr(8);
  } else if (s.rfind("http://", 0) == 0) {
    url->https = false;
    s = s.substr(7);
  } else {
    return false;
  }
  const size_t slash = s.find('/');
  // The path has to be exactly "/": routing goes by port and host only, so a longer path could not
  // be honoured.
  if (slash == std::string::npos || s.substr(slash) != "/") return false;
  s.resize(slash);
  size_t colon = s.rfind(':');
  // The last colon is the port's unless it lies inside the brackets of an IPv6 literal: "[::1]"
  // without a port is refused here.
  if (colon == std::string::npos || (s[0] == '[' && colon < s.find(']'))) return false;
  char* end = nullptr;
  const long port = strtol(s.c_str() + colon + 1, &end, 10);
  // Refuses trailing characters ("80x"), an empty port, which strtol reads as 0, and anything
  // outside 1 to 65535.
  if (*end || port <= 0 || port > 65535) return false;
  std::string host = Lower(s.substr(0, colon));
  if (host.empty()) return false;
  // Both wildcards become the empty host, which Route takes as "every host".
  url->host = host == "*" || host == "+" ? "" : host;
  url->port = static_cast<int>(port);
  return true;
}

// Call under gLock. Null for an unknown handle; a closed queue is still found, so callers must
// look at closed themselves.
std::shared_ptr<Queue> FindQueue(HTTP_QUEUE handle) {
  auto it = gQueues.find(handle);
  return it == gQueues.end() ? nullptr : it->second;
}

// Copies the request into the caller's buffer; with a null buffer only the
// size is counted.
class Packer {
 public:
  Packer(char* base, size_t offset) : base_(base), used_(offset) {}
  void* Take(size_t size, size_t align) {
    // Rounds the offset up to a multiple of align: 13 with align 8 gives (13 + 7) / 8 * 8 = 16.
    // Only the offset is aligned, so the caller's buffer must itself be suitably aligned.
    used_ = (used_ + align - 1) / align * align;
    void* at = base_ ? base_ + used_ : nullptr;
    used_ += size;
    return at;
  }
  // Lengths are 16 bits wide, so longer text is cut to 65,535 bytes. A zero byte is added but not
  // counted: "abc" takes 4 bytes and has length 3. The result is null while only counting.
  const char* Text(const std::string& s, uint16_t* length) {
    const size_t n = std::min<size_t>(s.size(), 65535);
    if (length) *length = static_cast<uint16_t>(n);
    char* at = static_cast<char*>(Take(n + 1, 1));
    if (at) {
      memcpy(at, s.data(), n);
      at[n] = 0;
    }
    return at;
  }
  size_t used() const { return used_; }

 private:
  char* base_;
  size_t used_;
};

// Called twice, first to count and then to fill. Both runs must make the same Take and Text calls
// in the same order, or the counted size would not fit what is written; a new field must not
// depend on out.
size_t Pack(const Conn* c, HTTP_REQUEST* out) {
  HTTP_REQUEST scratch{};
  HTTP_REQUEST* r = out ? out : &scratch;
  *r = HTTP_REQUEST{};
  // Starts behind the fixed structure: strings and arrays follow it in the same buffer, and the
  // pointers in the structure point there.
  Packer p(out ? reinterpret_cast<char*>(out) : nullptr, sizeof(HTTP_REQUEST));
  r->RequestId = c->id;
  r->ConnectionId = c->connectionId;
  r->UrlContext = c->context;
  r->Flags = (c->size > 0 ? HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS : 0) |
             (c->https ? HTTP_REQUEST_FLAG_HTTPS : 0);
  r->Verb = HttpVerbUnknown;
  // The comparison respects case, as HTTP methods do: "get" is an unknown verb and is passed as
  // text.
  for (int v = HttpVerbOPTIONS; v < HttpVerbMaximum; ++v)
    if (c->method == kVerbs[v]) r->Verb = static_cast<HTTP_VERB>(v);
  if (r->Verb == HttpVerbUnknown) r->pUnknownVerb = p.Text(c->method, &r->UnknownVerbLength);
  r->pRawUrl = p.Text(c->rawUrl, &r->RawUrlLength);
  std::string authority = c->hostHeader;
  // For a request without a Host header, which HTTP/1.0 allows; the full URL still needs an
  // authority.
  if (authority.empty()) authority = "localhost:" + std::to_string(c->port);
  r->pFullUrl = p.Text((c->https ? "https://" : "http://") + authority + c->rawUrl, &r->FullUrlLength);
  r->pHost = p.Text(c->host, &r->HostLength);
  r->LocalPort = static_cast<uint16_t>(c->port);
  auto* remote = static_cast<sockaddr_storage*>(p.Take(sizeof(sockaddr_storage), alignof(sockaddr_storage)));
  auto* local = static_cast<sockaddr_storage*>(p.Take(sizeof(sockaddr_storage), alignof(sockaddr_storage)));
  if (remote) *remote = c->remote, *local = c->local;
  r->pRemoteAddress = reinterpret_cast<const sockaddr*>(remote);
  r->pLocalAddress = reinterpret_cast<const sockaddr*>(local);
  std::vector<const std::pair<std::string, std::string>*> unknown;
  for (const auto& h : c->headers) {
    int id = -1;
    // Unlike methods, header names are compared without regard to case. A known header that comes
    // twice keeps its first value; unknown ones are all passed on.
    for (int k = 0; k < HttpHeaderRequestMaximum && id < 0; ++k)
      if (strcasecmp(h.first.c_str(), kRequestHeaders[k]) == 0) id = k;
    if (id < 0) {
      unknown.push_back(&h);
    } else if (!r->KnownHeaders[id].pRawValue) {
      r->KnownHeaders[id].pRawValue = p.Text(h.second, &r->KnownHeaders[id].RawValueLength);
      if (!out) r->KnownHeaders[id].pRawValue = "";  // counted: later ones are not
    }
  }
  auto* pairs = static_cast<HTTP_UNKNOWN_HEADER*>(
      p.Take(unknown.size() * sizeof(HTTP_UNKNOWN_HEADER), alignof(HTTP_UNKNOWN_HEADER)));
  r->UnknownHeaderCount = static_cast<uint16_t>(unknown.size());
  r->pUnknownHeaders = pairs;
  for (size_t i = 0; i < unknown.size(); ++i) {
    HTTP_UNKNOWN_HEADER h{};
    // The entry is built on the stack, so that the counting run, which has no array, still counts
    // the strings.
    h.pName = p.Text(unknown[i]->first, &h.NameLength);
    h.pRawValue = p.Text(unknown[i]->second, &h.RawValueLength);
    if (pairs) pairs[i] = h;
  }
  r->ContentLength = c->size;
  // Present for every request of a group with login enabled, so that the server can tell "no login
  // sent" from "login failed". The principal is filled in only on success.
  if (c->authSchemes) {
    auto* info = static_cast<HTTP_REQUEST_INFO*>(p.Take(sizeof(HTTP_REQUEST_INFO), alignof(HTTP_REQUEST_INFO)));
    HTTP_REQUEST_INFO entry{HttpRequestInfoTypeAuth, c->authStatus, c->authType, 0, nullptr};
    if (c->authStatus == HttpAuthStatusSuccess) entry.pPrincipal = p.Text(c->principal, &entry.PrincipalLength);
    if (info) *info = entry;
    r->RequestInfoCount = 1;
    r->pRequestInfo = info;
  }
  return p.used();
}

// The error is set ahead of each stage: a null result before the response is created means a bad
// parameter, after it a lack of memory. The caller owns the response.
MHD_Response* BuildResponse(const HTTP_RESPONSE* in, uint32_t* error) {
  MHD_Response* r = nullptr;
  *error = HTTPAPI_INVALID_PARAMETER;
  if (in->EntityChunkCount > 1 || (in->EntityChunkCount == 1 && !in->pEntityChunks)) return nullptr;
  const HTTP_DATA_CHUNK* chunk = in->EntityChunkCount ? in->pEntityChunks : nullptr;
  if (!chunk) {
    r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else if (chunk->DataChunkType == HttpDataChunkFromMemory) {
    if (!chunk->pBuffer && chunk->BufferLength) return nullptr;
    // MHD copies the data, as the caller may free its buffer as soon as HttpSendHttpResponse
    // returns, while the sending happens later on MHD's thread.
    r = MHD_create_response_from_buffer(static_cast<size_t>(chunk->BufferLength),
                                        const_cast<void*>(chunk->pBuffer), MHD_RESPMEM_MUST_COPY);
  } else if (chunk->DataChunkType == HttpDataChunkFromFileHandle) {
    struct stat st {};
    if (fstat(chunk->FileHandle, &st) != 0) return nullptr;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // An offset equal to the size is allowed and gives an empty body.
    if (chunk->StartingOffset > size) return nullptr;
    uint64_t length = chunk->Length;
    // UINT64_MAX means "to the end", and a range past the end is cut: from a file of 1,000 bytes,
    // offset 900 and length 500 give 100 bytes.
    if (length == UINT64_MAX || chunk->StartingOffset + length > size) length = size - chunk->StartingOffset;
    if (length <= kCopiedFileMax) {
      // read now: the answer leaves with its head in one send
      void* copy = malloc(length ? static_cast<size_t>(length) : 1);
      if (!copy) return nullptr;
      size_t got = 0;
      while (got < length) {
        // pread leaves the caller's file position alone and may return less than asked, hence the
        // loop.
        const ssize_t n = pread(chunk->FileHandle, static_cast<char*>(copy) + got, static_cast<size_t>(length) - got,
                                static_cast<off_t>(chunk->StartingOffset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the file shrank: what there is
        got += static_cast<size_t>(n);
      }
      r = MHD_create_response_from_buffer(got, copy, MHD_RESPMEM_MUST_FREE);
      if (!r) free(copy);
    } else {
      const int fd = fcntl(chunk->FileHandle, F_DUPFD_CLOEXEC, 0);  // MHD closes its own
      if (fd < 0) return nullptr;
      r = MHD_create_response_from_fd_at_offset64(length, fd, chunk->StartingOffset);
      if (!r) close(fd);
    }
  } else {
    return nullptr;
  }
  *error = HTTPAPI_NOT_ENOUGH_MEMORY;
  if (!r) return nullptr;
  for (int k = 0; k < HttpHeaderResponseMaximum; ++k) {
    const HTTP_KNOWN_HEADER& h = in->KnownHeaders[k];
    // Content-Length is skipped because MHD sets it from the body itself; a second value from the
    // caller could contradict it.
    if (!h.pRawValue || k == HttpHeaderContentLength) continue;
    const std::string value(h.pRawValue, h.RawValueLength);
    MHD_add_response_header(r, k < 20 ? kRequestHeaders[k] : kResponseHeaders[k - 20], value.c_str());
  }
  for (uint16_t i = 0; in->pUnknownHeaders && i < in->UnknownHeaderCount; ++i) {
    const HTTP_UNKNOWN_HEADER& h = in->pUnknownHeaders[i];
    if (!h.pName || !h.pRawValue) continue;
    // Built from pointer and length, since the caller's text need not end in a zero byte.
    const std::string name(h.pName, h.NameLength), value(h.pRawValue, h.RawValueLength);
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  *error = HTTPAPI_OK;
  return r;
}

}  // namespace

extern "C" {

uint32_t HttpInitialize(uint32_t, uint32_t flags, void*) {
  if (!(flags & (HTTP_INITIALIZE_SERVER | HTTP_INITIALIZE_CONFIG))) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  // A plain count of the successful calls; HttpTerminate takes one back and refuses when there is
  // none.
  ++gInitialized;
  return HTTPAPI_OK;
}

uint32_t HttpTerminate(uint32_t, void*) {
  std::lock_guard<std::mutex> hold(gLock);
  if (gInitialized == 0) return HTTPAPI_INVALID_PARAMETER;
  --gInitialized;
  return HTTPAPI_OK;
}

uint32_t HttpSetServiceConfiguration(void*, int configId, const void* config, uint32_t length, void* overlapped) {
  if (configId == HTTP_CONFIG_CONNECTIONS && config && length >= sizeof(HTTP_CONNECTIONS_CONFIG) && !overlapped) {
    const auto* c = static_cast<const HTTP_CONNECTIONS_CONFIG*>(config);
    std::lock_guard<std::mutex> hold(gLock);
    // An entry is never overwritten: it has to be deleted before it can be set anew.
    if (gPeers.count(c->Port)) return HTTPAPI_ALREADY_EXISTS;
    gPeers[c->Port] = *c;
    return HTTPAPI_OK;
  }
  if (configId != HTTP_CONFIG_TLS || !config || length < sizeof(HTTP_TLS_CONFIG) || overlapped)
    return HTTPAPI_INVALID_PARAMETER;
  const auto* c = static_cast<const HTTP_TLS_CONFIG*>(config);
  if (!c->CertificatePem || !c->KeyPem) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  if (gTls.count(c->Port)) return HTTPAPI_ALREADY_EXISTS;
  // The texts are copied, so the caller's need not outlast the call. They are not examined here:
  // an unusable certificate shows only when the first https URL of the port starts its daemon.
  gTls[c->Port] = Tls{c->CertificatePem, c->KeyPem, c->KeyPassword ? c->KeyPassword : ""};
  return HTTPAPI_OK;
}

uint32_t HttpDeleteServiceConfiguration(void*, int configId, const void* config, uint32_t length,
                                        void* overlapped) {
  if (configId == HTTP_CONFIG_CONNECTIONS && config && length >= sizeof(HTTP_CONNECTIONS_CONFIG) && !overlapped) {
    std::lock_guard<std::mutex> hold(gLock);
    // Affects only daemons started later; a running one has its own copy. Deleting a port's entry
    // lets the one of port 0 apply again.
    return gPeers.erase(static_cast<const HTTP_CONNECTIONS_CONFIG*>(config)->Port) ? HTTPAPI_OK : HTTPAPI_NOT_FOUND;
  }
  if (configId != HTTP_CONFIG_TLS || !config || length < sizeof(HTTP_TLS_CONFIG) || overlapped)
    return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  return gTls.erase(static_cast<const HTTP_TLS_CONFIG*>(config)->Port) ? HTTPAPI_OK : HTTPAPI_NOT_FOUND;
}

uint32_t HttpCreateServerSession(uint32_t, HTTP_ID* sessionId, uint32_t) {
  if (!sessionId) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  *sessionId = NewId();
  gSessions[*sessionId] = 0;
  return HTTPAPI_OK;
}

uint32_t HttpCloseUrlGroup(HTTP_ID groupId) {
  std::lock_guard<std::mutex> life(gLife);
  {
    std::lock_guard<std::mutex> hold(gLock);
    if (!gGroups.erase(groupId)) return HTTPAPI_INVALID_PARAMETER;
    // With its URLs gone, no new request reaches the group. Requests already queued are answered
    // 503 only if their port loses its last URL; on a port that other groups still use they stay
    // with the queue.
    gUrls.erase(std::remove_if(gUrls.begin(), gUrls.end(), [&](const Url& u) { return u.group == groupId; }),
                gUrls.end());
  }
  // Called with gLife held but gLock released, as it takes gLock itself and the mutex is not
  // recursive.
  StopIdleDaemons();
  return HTTPAPI_OK;
}

uint32_t HttpCloseServerSession(HTTP_ID sessionId) {
  std::vector<HTTP_ID> groups;
  {
    std::lock_guard<std::mutex> hold(gLock);
    // The session goes first, so that no group can be added to it while its groups are being
    // closed.
    if (!gSessions.erase(sessionId)) return HTTPAPI_INVALID_PARAMETER;
    for (const auto& [id, g] : gGroups)
      if (g.session == sessionId) groups.push_back(id);
  }
  // The ids were copied out because this call takes both locks itself and erases from gGroups.
  for (HTTP_ID g : groups) HttpCloseUrlGroup(g);
  return HTTPAPI_OK;
}

uint32_t HttpCreateUrlGroup(HTTP_ID sessionId, HTTP_ID* groupId, uint32_t) {
  if (!groupId) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  if (!gSessions.count(sessionId)) return HTTPAPI_INVALID_PARAMETER;
  *groupId = NewId();
  gGroups[*groupId] = Group{sessionId, nullptr, 0, ""};
  return HTTPAPI_OK;
}

uint32_t HttpAddUrlToUrlGroup(HTTP_ID groupId, const char* text, uint64_t context, uint32_t flags) {
  Url url{groupId, false, "", 0, context, (flags & HTTP_URL_FLAG_FOREIGN_PEERS) != 0};
  if (!ParseUrl(text, &url)) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> life(gLife);
  std::lock_guard<std::mutex> hold(gLock);
  if (!gGroups.count(groupId)) return HTTPAPI_INVALID_PARAMETER;
  for (const Url& u : gUrls) {
    if (u.port == url.port && (u.host == url.host || u.https != url.https)) return HTTPAPI_ALREADY_EXISTS;
  }
  // Only the first URL of a port starts a daemon; later ones use it with the settings it was
  // started with.
  if (!gDaemons.count(url.port)) {
    auto d = std::make_unique<Daemon>();
    d->port = url.port;
    d->https = url.https;
    if (url.https) {
      auto tls = gTls.find(url.port);
      if (tls == gTls.end()) tls = gTls.find(0);
      if (tls == gTls.end()) return HTTPAPI_NOT_FOUND;
      d->tls = tls->second;
    }
    auto peers = gPeers.find(url.port);
    if (peers == gPeers.end()) peers = gPeers.find(0);
    if (peers != gPeers.end()) d->peers = peers->second;
    // gLock is held through the start, so a request that arrives at once waits in Start until the
    // URL has been added below and is then routed.
    d->mhd = StartDaemon(d.get());
    if (!d->mhd) return HTTPAPI_SHARING_VIOLATION;
    gDaemons[url.port] = std::move(d);
  }
  gUrls.push_back(url);
  return HTTPAPI_OK;
}

uint32_t HttpSetUrlGroupProperty(HTTP_ID groupId, int property, const void* info, uint32_t length) {
  if (!info) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  auto g = gGroups.find(groupId);
  if (g == gGroups.end()) return HTTPAPI_INVALID_PARAMETER;
  if (property == HttpServerAuthenticationProperty && length >= sizeof(HTTP_SERVER_AUTHENTICATION_INFO)) {
    const auto* a = static_cast<const HTTP_SERVER_AUTHENTICATION_INFO*>(info);
    // Applies to requests whose head is read from now on. Without Present the login is switched
    // off and the keytab forgotten.
    g->second.authSchemes = a->Present ? a->AuthSchemes & 15u : 0;
    g->second.keytab = a->Present && a->Keytab ? a->Keytab : "";
    return HTTPAPI_OK;
  }
  if (property == HttpServerBindingProperty && length >= sizeof(HTTP_BINDING_INFO)) {
    const auto* b = static_cast<const HTTP_BINDING_INFO*>(info);
    if (!b->Present) {
      // Unbinding leaves the requests already in the queue where they are; those that complete
      // later are answered 503.
      g->second.queue = nullptr;
      return HTTPAPI_OK;
    }
    auto q = FindQueue(b->RequestQueueHandle);
    if (!q || q->closed) return HTTPAPI_INVALID_HANDLE;
    g->second.queue = q;
    return HTTPAPI_OK;
  }
  return HTTPAPI_INVALID_PARAMETER;
}

uint32_t HttpCreateRequestQueue(uint32_t, const char* name, void*, uint32_t, HTTP_QUEUE* queue) {
  if (!queue || (name && *name)) return HTTPAPI_INVALID_PARAMETER;  // named queues: not here
  auto q = std::make_shared<Queue>();
  std::lock_guard<std::mutex> hold(gLock);
  *queue = reinterpret_cast<HTTP_QUEUE>(q.get());
  gQueues[*queue] = q;
  return HTTPAPI_OK;
}

uint32_t HttpCloseRequestQueue(HTTP_QUEUE handle) {
  std::lock_guard<std::mutex> life(gLife);
  std::vector<MHD_Connection*> resume;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto q = FindQueue(handle);
    if (!q) return HTTPAPI_INVALID_HANDLE;
    // On a queue already closed this finds nothing, as Enqueue adds nothing to a closed one, so
    // the return below leaves no connection suspended.
    resume = Abandon(0, q.get());
    if (q->closed) return HTTPAPI_INVALID_HANDLE;
    q->closed = true;
    // Every waiting receiver has to wake, see closed and return HTTPAPI_OPERATION_ABORTED.
    q->wake.notify_all();
  }
  for (MHD_Connection* c : resume) MHD_resume_connection(c);
  return HTTPAPI_OK;
}

uint32_t HttpReceiveHttpRequest(HTTP_QUEUE handle, HTTP_ID requestId, uint32_t, HTTP_REQUEST* buffer,
                                uint32_t length, uint32_t* returned, void* overlapped) {
  if (overlapped || (!buffer && length)) return HTTPAPI_INVALID_PARAMETER;
  std::unique_lock<std::mutex> hold(gLock);
  auto q = FindQueue(handle);
  if (!q) return HTTPAPI_INVALID_HANDLE;
  auto find = [&]() -> std::deque<Conn*>::iterator {
    // Id 0 takes the request that has waited longest.
    if (requestId == 0) return q->ready.begin();
    return std::find_if(q->ready.begin(), q->ready.end(), [&](Conn* c) { return c->id == requestId; });
  };
  q->wake.wait(hold, [&] { return q->closed || find() != q->ready.end(); });
  // Tested before the request is looked up, because the wait also ends when the queue is closed
  // and ready may then be empty.
  if (q->closed) return HTTPAPI_OPERATION_ABORTED;
  auto it = find();
  Conn* c = *it;
  const size_t need = Pack(c, nullptr);
  if (returned) *returned = static_cast<uint32_t>(need);
  // The request keeps its place in ready, so the caller can come back with a buffer of the
  // returned size. It gets the id as well if the fixed structure fits, and can then ask for this
  // very request.
  if (length < need) {
    if (buffer && length >= sizeof(HTTP_REQUEST)) {
      *buffer = HTTP_REQUEST{};
      buffer->RequestId = c->id;
    }
    return HTTPAPI_MORE_DATA;
  }
  Pack(c, buffer);
  q->ready.erase(it);
  // From here on its body can be read and it can be answered; both calls look only in taken.
  q->taken[c->id] = c;
  c->state = State::Taken;
  return HTTPAPI_OK;
}

uint32_t HttpReceiveRequestEntityBody(HTTP_QUEUE handle, HTTP_ID requestId, uint32_t, void* buffer,
                                      uint32_t length, uint32_t* returned, void* overlapped) {
  if (returned) *returned = 0;
  if (overlapped || !buffer || length == 0) return HTTPAPI_INVALID_PARAMETER;
  std::lock_guard<std::mutex> hold(gLock);
  auto q = FindQueue(handle);
  if (!q) return HTTPAPI_INVALID_HANDLE;
  auto it = q->taken.find(requestId);
  if (it == q->taken.end()) return HTTPAPI_CONNECTION_INVALID;
  Conn* c = it->second;
  // Also the result for a request without a body.
  if (c->readPos >= c->size) return HTTPAPI_HANDLE_EOF;
  // A body of 10,000 bytes read with a buffer of 4,096 comes as 4,096, 4,096 and 1,808 bytes; the
  // next call reports the end.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(length, c->size - c->readPos));
  if (c->fd >= 0) {
    if (pread(c->fd, buffer, n, static_cast<off_t>(c->readPos)) != static_cast<ssize_t>(n))
      return HTTPAPI_CONNECTION_INVALID;
  } else {
    memcpy(buffer, c->memory.data() + c->readPos, n);
  }
  // Advanced only after a successful read, so a failed one can be repeated from the same place.
  c->readPos += n;
  if (returned) *returned = static_cast<uint32_t>(n);
  return HTTPAPI_OK;
}

uint32_t HttpSendHttpResponse(HTTP_QUEUE handle, HTTP_ID requestId, uint32_t, const HTTP_RESPONSE* response,
                              void*, uint32_t* sent, void*, uint32_t, void* overlapped, void*) {
  if (sent) *sent = 0;
  if (!response || overlapped || response->StatusCode < 100 || response->StatusCode > 999)
    return HTTPAPI_INVALID_PARAMETER;
  uint32_t error = HTTPAPI_OK;
  // Built before any lock is taken, as it may read a file. If it fails the request stays in taken
  // and can still be answered otherwise.
  MHD_Response* r = BuildResponse(response, &error);
  if (!r) return error;
  // Held until after the resume, so that StopIdleDaemons cannot stop the daemon between the
  // unlinking of the request and its resume.
  std::lock_guard<std::mutex> life(gLife);
  MHD_Connection* connection = nullptr;
  {
    std::lock_guard<std::mutex> hold(gLock);
    auto q = FindQueue(handle);
    auto it = q ? q->taken.find(requestId) : std::map<HTTP_ID, Conn*>::iterator{};
    if (!q || it == q->taken.end()) {
      MHD_destroy_response(r);
      return q ? HTTPAPI_CONNECTION_INVALID : HTTPAPI_INVALID_HANDLE;
    }
    Conn* c = it->second;
    // An answer is accepted once: a second one for the same id gets HTTPAPI_CONNECTION_INVALID.
    q->taken.erase(it);
    // the last leg's token: the client's proof that this server took it
    if (!c->replyChallenge.empty()) MHD_add_response_header(r, "WWW-Authenticate", c->replyChallenge.c_str());
    c->queue = nullptr;
    c->state = State::Answered;
    c->status = response->StatusCode;
    c->response = r;
    connection = c->connection;
  }
  // Outside gLock but still under gLife. Until this call the connection is suspended and its
  // pointer valid; afterwards MHD's thread may send the answer and delete the request at any
  // moment.
  MHD_resume_connection(connection);
  return HTTPAPI_OK;
}

}  // extern "C"
