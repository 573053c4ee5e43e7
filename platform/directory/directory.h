// directory.h - the directory service client: LDAP through libldap.
//
// Owns one connection per DirSession: connect (LDAP, LDAPS or StartTLS),
// bind, paged searches, and modify-replace of one attribute. Values come
// back typed by the attribute's syntax in the server's subschema, read once
// per session, so the caller can turn them into the texts the directory
// interface of the suite has always given (booleans, integers, times, octet
// strings).
//
// Binding: with an account and password a simple bind, which sends the
// password, is made only over LDAPS or after StartTLS; when TLS cannot be
// had the bind is refused and logged. Without an account the session binds
// with SASL GSSAPI when the user holds a Kerberos ticket, else anonymously.
// An empty host means the own domain's directory servers, found through the
// DNS SRV records "_ldap._tcp.<domain>"; failing that, libldap's defaults.
//
// Results are HRESULT-style codes as the suite logs them: 0 for success,
// 0x8007202F for a constraint violation, and so on (DirResultText gives
// the text). Callers: the directory mirror (directory/adsi) and its benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

enum : uint32_t {
  DIR_OK = 0,
  DIR_E_FAIL = 0x80004005,
  DIR_E_ACCESS_DENIED = 0x80070005,
  DIR_E_LOGON_FAILURE = 0x8007052E,
  DIR_E_NO_SUCH_ATTRIBUTE = 0x8007200A,
  DIR_E_CONSTRAINT_VIOLATION = 0x8007202F,
  DIR_E_NO_SUCH_OBJECT = 0x80072030,
  DIR_E_UNWILLING = 0x80072035,
  DIR_E_SERVER_DOWN = 0x8007203A,
  DIR_E_OBJECT_CLASS = 0x80072014,
  DIR_E_INVALID_SYNTAX = 0x80072081,
  DIR_E_TIMEOUT = 0x800705B4,
  DIR_E_TLS_REQUIRED = 0x80090308,  // a password would have gone out in clear
  DIR_E_MORE_DATA = 0x800700EA,
};

// How a value is to be read, from the attribute's syntax.
enum class DirKind {
  String,        // DN, directory, IA5, printable, telephone ... strings
  Boolean,       // "TRUE" / "FALSE"
  Integer,       // decimal text
  LargeInteger,  // 1.2.840.113556.1.4.906: decimal text of 64 bits
  Time,          // generalized or UTC time
  Octets,        // octet strings and other binary syntaxes
};

struct DirAttribute {
  std::string name;                 // as the server reported it
  DirKind kind = DirKind::String;
  std::vector<std::string> values;  // raw bytes of each value
};

struct DirEntry {
  std::string dn;
  std::vector<DirAttribute> attributes;
};

struct DirSettings {
  std::string host;      // empty: the own domain
  int port = 0;          // 0: the scheme's port
  bool useSsl = false;   // ldaps:// instead of ldap://
  std::string user;      // empty: GSSAPI with a ticket, else anonymous
  std::string password;
};

class DirSession {
 public:
  ~DirSession();
  DirSession(const DirSession&) = delete;
  DirSession& operator=(const DirSession&) = delete;

  // Connects and binds; *out is set only on success.
  static uint32_t Open(const DirSettings& settings, std::unique_ptr<DirSession>* out);

  // Searches the subtree below base with the filter, in pages of 1000
  // entries; attrs empty means all user attributes. Each entry goes to the
  // callback as it arrives; a callback returning false ends the search
  // (still a success).
  uint32_t Search(const std::string& base, const std::string& filter,
                  const std::vector<std::string>& attrs,
                  const std::function<bool(const DirEntry&)>& onEntry);

  // Replaces every value of the attribute with the given ones; no values
  // clear the attribute (a replace without values, which unlike a delete
  // also succeeds when the attribute is absent).
  uint32_t Replace(const std::string& dn, const std::string& attribute,
                   const std::vector<std::string>& values);

  // The syntax kind of an attribute by name (case-insensitive), String for
  // names the subschema does not know (or before the first search).
  DirKind KindOf(const std::string& attribute) const;

 private:
  DirSession() = default;
  uint32_t LoadSubschema();
  void* ld_ = nullptr;  // LDAP*
  bool schemaLoaded_ = false;
  std::unordered_map<std::string, DirKind> kinds_;
};

// Reads one attribute of the root entry (the server's rootDSE), binding
// anonymously as the root entry is readable by anyone; value gets its first
// value.
uint32_t DirReadRootAttribute(const DirSettings& settings, const std::string& attribute,
                              std::string* value);

// The URI the settings connect to, for log lines ("ldaps://host:636").
std::string DirUri(const DirSettings& settings);

// A text for a result code, for log lines.
const char* DirResultText(uint32_t result);
