// httpapi.h - the HTTP server API of libzuvahttpapi.so: sessions, URL
// groups and request queues over libmicrohttpd.
//
// The web server binds these fifteen functions by name at run time (the
// library is optional beside the program), so they are extern "C" with the
// types below and Win32 result numbers (HTTPAPI_*).
//
// Model: a server session holds URL groups; a URL group holds URLs
// ("http://host:port/", "https://*:port/") with a context each and is bound
// to one request queue. Every port gets one daemon (IPv6 dual stack, IPv4
// when there is no IPv6) for all URLs on it. A request goes to the URL whose
// host equals the Host name (port cut, case ignored), else to the port's "*"
// URL, else it is answered 400 here. A request enters its queue only when it
// is complete: a header block over 16 KiB is answered 431 here, a body over
// 128 MiB 400; a body past 1 MiB is kept in an unlinked temporary file.
//
// HttpReceiveHttpRequest blocks until a request is queued (or returns 995
// when the queue is closed, also on every later call); the request, its strings and headers are
// copied into the caller's buffer (234 and the size needed when it does not
// fit; the request then stays queued and can be taken by its id).
// HttpReceiveRequestEntityBody reads the body on, 38 at its end. Every
// received request must be answered once with HttpSendHttpResponse; closing
// a queue answers what is left 503.
//
// Peers: HttpSetServiceConfiguration(HTTP_CONFIG_CONNECTIONS) caps the
// connections of a port in total (beyond it new ones wait unaccepted until
// a place is free) and per peer address (one over it is closed unread; a
// line goes to the configuration's log at most once a second per port, with
// the number refused since the last one), and closes a connection idle for
// its time limit (not one whose request is queued).
// With its local-peer test, a request of a URL added without
// HTTP_URL_FLAG_FOREIGN_PEERS from a peer that is not local is queued at the
// end of its head, without its body (ContentLength 0), for the server to
// refuse; its connection closes after the answer. Port 0 applies to every
// port without a configuration of its own; a daemon keeps what applied when
// it started.
//
// TLS: HttpSetServiceConfiguration(HTTP_CONFIG_TLS) with PEM texts of the
// certificate (chain) and key and the key's pass phrase; port 0 applies to
// every https port without a configuration of its own. TLS 1.2 at least.
//
// Windows login: a URL group with the Negotiate or NTLM scheme checks the
// Authorization header of each request through GSSAPI (MIT Kerberos; NTLM
// where gss-ntlmssp is installed) against the group's keytab (the system's
// when none is given), as a service "HTTP/<any host name>" of that keytab,
// and gives the request one information entry: "not authenticated"
// without the header, "success" with the client's principal, "failure"
// for anything else (another scheme, a token that does not verify, an
// anonymous login). A handshake of more legs (NTLM) is answered 401 with
// the next challenge here, on the same connection, and only its last leg
// is queued. A reply token of the last leg goes back in a WWW-Authenticate
// header of the request's answer.
//
// Nothing is thrown; every function may be called from any thread.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#define HTTPAPI_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

enum {
  HTTPAPI_OK = 0,
  HTTPAPI_INVALID_HANDLE = 6,
  HTTPAPI_NOT_ENOUGH_MEMORY = 8,
  HTTPAPI_SHARING_VIOLATION = 32,  // the port cannot be listened on
  HTTPAPI_HANDLE_EOF = 38,
  HTTPAPI_INVALID_PARAMETER = 87,
  HTTPAPI_ALREADY_EXISTS = 183,
  HTTPAPI_MORE_DATA = 234,
  HTTPAPI_OPERATION_ABORTED = 995,
  HTTPAPI_NOT_FOUND = 1168,
  HTTPAPI_CONNECTION_INVALID = 1229,
};

enum { HTTP_INITIALIZE_SERVER = 1, HTTP_INITIALIZE_CONFIG = 2 };

typedef uint64_t HTTP_ID;  // session, URL group and request ids; 0 is none
typedef struct HttpRequestQueue* HTTP_QUEUE;

typedef enum {
  HttpVerbUnparsed,
  HttpVerbUnknown,
  HttpVerbInvalid,
  HttpVerbOPTIONS,
  HttpVerbGET,
  HttpVerbHEAD,
  HttpVerbPOST,
  HttpVerbPUT,
  HttpVerbDELETE,
  HttpVerbTRACE,
  HttpVerbCONNECT,
  HttpVerbTRACK,
  HttpVerbMOVE,
  HttpVerbCOPY,
  HttpVerbPROPFIND,
  HttpVerbPROPPATCH,
  HttpVerbMKCOL,
  HttpVerbLOCK,
  HttpVerbUNLOCK,
  HttpVerbSEARCH,
  HttpVerbMaximum
} HTTP_VERB;

// Request header ids: 0-19 are shared with responses, 20-40 request only.
enum {
  HttpHeaderCacheControl = 0,
  HttpHeaderConnection,
  HttpHeaderDate,
  HttpHeaderKeepAlive,
  HttpHeaderPragma,
  HttpHeaderTrailer,
  HttpHeaderTransferEncoding,
  HttpHeaderUpgrade,
  HttpHeaderVia,
  HttpHeaderWarning,
  HttpHeaderAllow,
  HttpHeaderContentLength,
  HttpHeaderContentType,
  HttpHeaderContentEncoding,
  HttpHeaderContentLanguage,
  HttpHeaderContentLocation,
  HttpHeaderContentMd5,
  HttpHeaderContentRange,
  HttpHeaderExpires,
  HttpHeaderLastModified,
  HttpHeaderAccept = 20,
  HttpHeaderAcceptCharset,
  HttpHeaderAcceptEncoding,
  HttpHeaderAcceptLanguage,
  HttpHeaderAuthorization,
  HttpHeaderCookie,
  HttpHeaderExpect,
  HttpHeaderFrom,
  HttpHeaderHost,
  HttpHeaderIfMatch,
  HttpHeaderIfModifiedSince,
  HttpHeaderIfNoneMatch,
  HttpHeaderIfRange,
  HttpHeaderIfUnmodifiedSince,
  HttpHeaderMaxForwards,
  HttpHeaderProxyAuthorization,
  HttpHeaderReferer,
  HttpHeaderRange,
  HttpHeaderTe,
  HttpHeaderTranslate,
  HttpHeaderUserAgent,
  HttpHeaderRequestMaximum = 41,
  // response ids 20-29
  HttpHeaderAcceptRanges = 20,
  HttpHeaderAge,
  HttpHeaderEtag,
  HttpHeaderLocation,
  HttpHeaderProxyAuthenticate,
  HttpHeaderRetryAfter,
  HttpHeaderServer,
  HttpHeaderSetCookie,
  HttpHeaderVary,
  HttpHeaderWwwAuthenticate,
  HttpHeaderResponseMaximum = 30,
};

typedef struct {
  uint16_t RawValueLength;
  const char* pRawValue;
} HTTP_KNOWN_HEADER;

typedef struct {
  uint16_t NameLength;
  uint16_t RawValueLength;
  const char* pName;
  const char* pRawValue;
} HTTP_UNKNOWN_HEADER;

enum { HttpAuthStatusSuccess = 0, HttpAuthStatusNotAuthenticated = 1, HttpAuthStatusFailure = 2 };
enum { HttpRequestInfoTypeAuth = 0 };

typedef struct {
  uint32_t InfoType;    // HttpRequestInfoTypeAuth
  uint32_t AuthStatus;  // HttpAuthStatus*
  uint32_t AuthType;    // the scheme used (HTTP_AUTH_ENABLE_*); 0 none
  // success: the client as GSSAPI names it, "user@REALM" (Kerberos) or
  // "DOMAIN\user" (NTLM); else empty
  uint16_t PrincipalLength;
  const char* pPrincipal;
} HTTP_REQUEST_INFO;

// HTTP_REQUEST.Flags
enum { HTTP_REQUEST_FLAG_MORE_ENTITY_BODY_EXISTS = 1, HTTP_REQUEST_FLAG_HTTPS = 2 };

typedef struct {
  HTTP_ID RequestId;
  HTTP_ID ConnectionId;  // never reused within the process
  uint64_t UrlContext;   // of the URL the request went to
  uint32_t Flags;
  HTTP_VERB Verb;
  uint16_t UnknownVerbLength;
  const char* pUnknownVerb;
  uint16_t RawUrlLength;  // path and query as sent
  const char* pRawUrl;
  uint16_t FullUrlLength;  // "http[s]://host:port/path?query"
  const char* pFullUrl;
  uint16_t HostLength;  // the Host header's name, lower case, port cut
  const char* pHost;
  uint16_t LocalPort;
  const struct sockaddr* pRemoteAddress;  // IPv4 for mapped IPv6 peers
  const struct sockaddr* pLocalAddress;
  HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderRequestMaximum];
  uint16_t UnknownHeaderCount;
  const HTTP_UNKNOWN_HEADER* pUnknownHeaders;
  uint64_t ContentLength;  // of the whole body kept for the request
  uint16_t RequestInfoCount;
  const HTTP_REQUEST_INFO* pRequestInfo;
} HTTP_REQUEST;

enum { HttpDataChunkFromMemory = 0, HttpDataChunkFromFileHandle = 1 };

typedef struct {
  int DataChunkType;
  const void* pBuffer;  // from memory
  uint64_t BufferLength;
  int FileHandle;  // from a file descriptor (kept open by the caller)
  uint64_t StartingOffset;
  uint64_t Length;  // UINT64_MAX: to the end of the file
} HTTP_DATA_CHUNK;

typedef struct {
  uint16_t StatusCode;
  const char* pReason;
  HTTP_KNOWN_HEADER KnownHeaders[HttpHeaderResponseMaximum];
  uint16_t UnknownHeaderCount;  // a name may repeat (one line each)
  const HTTP_UNKNOWN_HEADER* pUnknownHeaders;
  uint16_t EntityChunkCount;  // 0 or 1
  const HTTP_DATA_CHUNK* pEntityChunks;
} HTTP_RESPONSE;

// URL group properties.
enum { HttpServerAuthenticationProperty = 0, HttpServerBindingProperty = 1 };
enum {
  HTTP_AUTH_ENABLE_BASIC = 1,
  HTTP_AUTH_ENABLE_DIGEST = 2,
  HTTP_AUTH_ENABLE_NTLM = 4,
  HTTP_AUTH_ENABLE_NEGOTIATE = 8,
};
typedef struct {
  uint32_t Present;
  uint32_t AuthSchemes;
  const char* Keytab;  // the acceptor's keys; null or empty: the system keytab
} HTTP_SERVER_AUTHENTICATION_INFO;
typedef struct {
  uint32_t Present;
  HTTP_QUEUE RequestQueueHandle;
} HTTP_BINDING_INFO;

// HttpAddUrlToUrlGroup flags.
enum { HTTP_URL_FLAG_FOREIGN_PEERS = 1 };  // peers outside the local ranges are served too

// Service configuration.
enum { HTTP_CONFIG_TLS = 1, HTTP_CONFIG_CONNECTIONS = 2 };
typedef struct {
  uint16_t Port;  // 0: every https port without its own
  const char* CertificatePem;
  const char* KeyPem;
  const char* KeyPassword;  // null or empty for a key in clear
} HTTP_TLS_CONFIG;

typedef struct {
  uint16_t Port;                   // 0: every port without its own
  uint32_t MaxConnections;         // of the port at one time; 0: libmicrohttpd's own
  uint32_t MaxConnectionsPerPeer;  // of one peer address on the port; 0: no cap
  uint32_t TimeoutSeconds;         // an idle connection's; 0: 60
  int (*IsLocalPeer)(const struct sockaddr* peer);  // null: every peer is local
  void (*Log)(const char* line);                    // null: not logged
} HTTP_CONNECTIONS_CONFIG;

HTTPAPI_EXPORT uint32_t HttpInitialize(uint32_t version, uint32_t flags, void* reserved);
HTTPAPI_EXPORT uint32_t HttpTerminate(uint32_t flags, void* reserved);
HTTPAPI_EXPORT uint32_t HttpSetServiceConfiguration(void* reserved, int configId, const void* config,
                                     uint32_t configLength, void* overlapped);
HTTPAPI_EXPORT uint32_t HttpDeleteServiceConfiguration(void* reserved, int configId, const void* config,
                                        uint32_t configLength, void* overlapped);
HTTPAPI_EXPORT uint32_t HttpCreateServerSession(uint32_t version, HTTP_ID* sessionId, uint32_t reserved);
HTTPAPI_EXPORT uint32_t HttpCloseServerSession(HTTP_ID sessionId);
HTTPAPI_EXPORT uint32_t HttpCreateUrlGroup(HTTP_ID sessionId, HTTP_ID* groupId, uint32_t reserved);
HTTPAPI_EXPORT uint32_t HttpCloseUrlGroup(HTTP_ID groupId);
HTTPAPI_EXPORT uint32_t HttpAddUrlToUrlGroup(HTTP_ID groupId, const char* url, uint64_t urlContext,
                              uint32_t flags);
HTTPAPI_EXPORT uint32_t HttpSetUrlGroupProperty(HTTP_ID groupId, int property, const void* info,
                                 uint32_t infoLength);
HTTPAPI_EXPORT uint32_t HttpCreateRequestQueue(uint32_t version, const char* name, void* security,
                                uint32_t flags, HTTP_QUEUE* queue);
HTTPAPI_EXPORT uint32_t HttpCloseRequestQueue(HTTP_QUEUE queue);
HTTPAPI_EXPORT uint32_t HttpReceiveHttpRequest(HTTP_QUEUE queue, HTTP_ID requestId, uint32_t flags,
                                HTTP_REQUEST* buffer, uint32_t bufferLength,
                                uint32_t* bytesReturned, void* overlapped);
HTTPAPI_EXPORT uint32_t HttpReceiveRequestEntityBody(HTTP_QUEUE queue, HTTP_ID requestId, uint32_t flags,
                                      void* buffer, uint32_t bufferLength,
                                      uint32_t* bytesReturned, void* overlapped);
HTTPAPI_EXPORT uint32_t HttpSendHttpResponse(HTTP_QUEUE queue, HTTP_ID requestId, uint32_t flags,
                              const HTTP_RESPONSE* response, void* cachePolicy,
                              uint32_t* bytesSent, void* reserved1, uint32_t reserved2,
                              void* overlapped, void* logData);

#ifdef __cplusplus
}
#endif
