// directory.cpp - the directory service client over libldap (see directory.h).
#include "platform/directory/directory.h"

#include <ldap.h>
#include <ldap_schema.h>
#include <sasl/sasl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <netdb.h>

#include <cstring>

#include "common/log.h"

namespace {

// Talks to an LDAP server through libldap's synchronous calls and turns its codes into the DIR_
// results. Opening a session makes a handle and binds it; the session then owns that handle and
// unbinds it when destroyed. The first search also reads the server's schema into a map from
// lower-case attribute names to kinds, by which the values of entries are labelled. Replacing
// values needs just the bound handle, while reading a root attribute uses a short-lived handle of
// its own. No lock guards the state of a session.
LDAP* L(void* p) { return static_cast<LDAP*>(p); }

// Folds ASCII letters only, whatever the locale. Keys of kinds_ and the names looked up in it must
// both pass through here, or they would not meet.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// One row ties an LDAP code to a result and its text. Several codes may share a result, and
// DirResultText takes the first row that has it, so rows with the same result need the same text.
struct ResultName {
  int ldap;
  uint32_t result;
  const char* text;
};

// LDAP result codes as the suite's directory results; the texts are what
// the log shows behind the code.
constexpr ResultName kResults[] = {
    {LDAP_SUCCESS, DIR_OK, "The operation completed successfully."},
    {LDAP_SERVER_DOWN, DIR_E_SERVER_DOWN, "The server is not operational."},
    {LDAP_CONNECT_ERROR, DIR_E_SERVER_DOWN, "The server is not operational."},
    {LDAP_TIMEOUT, DIR_E_TIMEOUT, "The operation timed out."},
    {LDAP_TIMELIMIT_EXCEEDED, DIR_E_TIMEOUT, "The operation timed out."},
    {LDAP_INVALID_CREDENTIALS, DIR_E_LOGON_FAILURE,
     "The user name or password is incorrect."},
    {LDAP_INAPPROPRIATE_AUTH, DIR_E_LOGON_FAILURE, "The user name or password is incorrect."},
    {LDAP_INSUFFICIENT_ACCESS, DIR_E_ACCESS_DENIED, "Access is denied."},
    {LDAP_STRONG_AUTH_REQUIRED, DIR_E_ACCESS_DENIED, "Access is denied."},
    {LDAP_CONFIDENTIALITY_REQUIRED, DIR_E_ACCESS_DENIED, "Access is denied."},
    {LDAP_NO_SUCH_OBJECT, DIR_E_NO_SUCH_OBJECT, "There is no such object on the server."},
    {LDAP_NO_SUCH_ATTRIBUTE, DIR_E_NO_SUCH_ATTRIBUTE,
     "The specified directory service attribute or value does not exist."},
    {LDAP_UNDEFINED_TYPE, DIR_E_NO_SUCH_ATTRIBUTE,
     "The specified directory service attribute or value does not exist."},
    {LDAP_CONSTRAINT_VIOLATION, DIR_E_CONSTRAINT_VIOLATION, "A constraint violation occurred."},
    {LDAP_TYPE_OR_VALUE_EXISTS, DIR_E_CONSTRAINT_VIOLATION, "A constraint violation occurred."},
    {LDAP_OBJECT_CLASS_VIOLATION, DIR_E_OBJECT_CLASS,
     "The requested operation did not satisfy one or more constraints associated with the "
     "class of the object."},
    {LDAP_INVALID_SYNTAX, DIR_E_INVALID_SYNTAX, "The attribute syntax specified to the "
                                                "directory service is invalid."},
    {LDAP_UNWILLING_TO_PERFORM, DIR_E_UNWILLING, "The server is unwilling to process the request."},
};

// A code without a row in kResults becomes DIR_E_FAIL, so the caller still sees a failure.
uint32_t FromLdap(int rc) {
  for (const auto& r : kResults)
    if (r.ldap == rc) return r.result;
  return DIR_E_FAIL;
}

// The own DNS domain: the part behind the first dot of the canonical name.
std::string OwnDomain() {
  char host[256] = "";
  // One byte less than the buffer is offered, so the zero that ends the name survives even when
  // the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  std::string fqdn = host;
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* ai = nullptr;
  // The resolver is asked only when the host name has no dot. "pc1" may come back as
  // "pc1.corp.example", which gives "corp.example"; a name that still has no dot gives an empty
  // domain.
  if (fqdn.find('.') == std::string::npos && getaddrinfo(host, nullptr, &hints, &ai) == 0) {
    if (ai && ai->ai_canonname) fqdn = ai->ai_canonname;
    freeaddrinfo(ai);
  }
  size_t dot = fqdn.find('.');
  return dot == std::string::npos ? std::string() : fqdn.substr(dot + 1);
}

std::string Scheme(const DirSettings& s) { return s.useSsl ? "ldaps://" : "ldap://"; }

// A Kerberos ticket cache of the user: the file named by KRB5CCNAME (other
// cache types are taken as present), else /tmp/krb5cc_<uid>.
bool HaveKerberosTicket() {
  const char* cc = getenv("KRB5CCNAME");
  std::string path;
  if (cc && *cc) {
    std::string v = cc;
    // "FILE:/tmp/cc" and a bare "/tmp/cc" name the same file. Another prefix, as in "KEYRING:...",
    // names no file that stat could look at.
    if (v.rfind("FILE:", 0) == 0)
      path = v.substr(5);
    else if (v.find(':') != std::string::npos)
      return true;
    else
      path = v;
  } else {
    path = "/tmp/krb5cc_" + std::to_string(getuid());
  }
  struct stat st;
  // An empty cache file counts as no ticket. The content is not read, so an expired ticket still
  // leads to the GSSAPI bind, which then reports the failure.
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Callback of the interactive bind: fills in each question of the list up to its end mark. A
// question without a default is answered with an empty text of length 0, so no result pointer
// stays null.
int SaslDefaults(LDAP*, unsigned, void*, void* in) {
  // GSSAPI asks nothing that the ticket does not answer; take the defaults.
  for (auto* i = static_cast<sasl_interact_t*>(in); i && i->id != SASL_CB_LIST_END; ++i) {
    i->result = i->defresult ? i->defresult : "";
    i->len = i->defresult ? static_cast<unsigned>(strlen(i->defresult)) : 0;
  }
  return LDAP_SUCCESS;
}

// Prepares a handle without contacting the server: ldap_initialize only parses the URI, so an
// unreachable server first shows up in the operation that follows. On success the caller owns *out
// and must unbind it; on failure it is null.
uint32_t Connect(const DirSettings& s, LDAP** out) {
  *out = nullptr;
  std::string uri = DirUri(s);
  LDAP* ld = nullptr;
  // An empty URI means no host was set and none was found in DNS; the null pointer makes libldap
  // use its configured defaults.
  int rc = ldap_initialize(&ld, uri.empty() ? nullptr : uri.c_str());
  if (rc != LDAP_SUCCESS) return FromLdap(rc);
  // Version 3 is needed for StartTLS and for DirReadRootAttribute, which searches without a bind.
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // libldap would otherwise follow referrals by itself, to servers that the settings do not name.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval netTimeout{10, 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &netTimeout);
  // No operation may hang a worker for good (AdStop waits for it).
  timeval opTimeout{120, 0};
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &opTimeout);
  *out = ld;
  return DIR_OK;
}

// Picks the way to log on: a set user means a simple bind, else a ticket means GSSAPI, else the
// bind is anonymous. A failed bind is returned as it is; the next way is not tried.
uint32_t Bind(LDAP* ld, const DirSettings& s) {
  int rc;
  if (!s.user.empty()) {
    if (!s.useSsl) {
      rc = ldap_start_tls_s(ld, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        LogWrite("AD error: no TLS to %s (%s), password of %s not sent", DirUri(s).c_str(),
                 ldap_err2string(rc), s.user.c_str());
        return DIR_E_TLS_REQUIRED;
      }
    }
    berval cred;
    // The berval only points into the settings, which outlive this synchronous call; the cast is
    // there because the field is not const.
    cred.bv_val = const_cast<char*>(s.password.c_str());
    cred.bv_len = s.password.size();
    rc = ldap_sasl_bind_s(ld, s.user.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    return FromLdap(rc);
  }
  if (HaveKerberosTicket()) {
    rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET,
                                      SaslDefaults, nullptr);
    return FromLdap(rc);
  }
  berval none{0, const_cast<char*>("")};
  rc = ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
  return FromLdap(rc);
}

// The first value of one attribute of the entry at dn (base search).
uint32_t ReadOne(LDAP* ld, const std::string& dn, const char* filter, const char* attribute,
                 std::vector<std::string>* values) {
  // libldap wants a list of attribute names that ends with a null pointer.
  char* attrs[] = {const_cast<char*>(attribute), nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, dn.c_str(), LDAP_SCOPE_BASE, filter, attrs, 0, nullptr, nullptr,
                             nullptr, LDAP_NO_LIMIT, &res);
  if (rc != LDAP_SUCCESS) {
    // A failed search can still hand back a message, which has to be freed too.
    if (res) ldap_msgfree(res);
    return FromLdap(rc);
  }
  // Must stay behind the search: LoadSubschema passes v[0] as dn and v as values, so clearing
  // earlier would destroy the name being searched for.
  values->clear();
  if (LDAPMessage* e = ldap_first_entry(ld, res)) {
    if (berval** v = ldap_get_values_len(ld, e, attribute)) {
      // Built from pointer and length, so zero bytes inside a value are kept. All the values are
      // collected, not just one.
      for (int i = 0; v[i]; ++i) values->emplace_back(v[i]->bv_val, v[i]->bv_len);
      ldap_value_free_len(v);
    }
  }
  ldap_msgfree(res);
  // DIR_OK promises at least one value; callers rely on that when they read v[0] without a check.
  return values->empty() ? DIR_E_NO_SUCH_ATTRIBUTE : DIR_OK;
}

// Syntaxes missing from the map, and the empty text of a type whose syntax could not be found,
// count as strings.
DirKind KindOfSyntax(const std::string& oid) {
  static const std::unordered_map<std::string, DirKind> kMap = {
      {"1.3.6.1.4.1.1466.115.121.1.7", DirKind::Boolean},
      {"1.3.6.1.4.1.1466.115.121.1.27", DirKind::Integer},
      {"1.2.840.113556.1.4.906", DirKind::LargeInteger},
      {"1.3.6.1.4.1.1466.115.121.1.24", DirKind::Time},
      {"1.3.6.1.4.1.1466.115.121.1.53", DirKind::Time},
      {"1.3.6.1.4.1.1466.115.121.1.40", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.5", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.4", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.8", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.9", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.10", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.23", DirKind::Octets},
      {"1.3.6.1.4.1.1466.115.121.1.28", DirKind::Octets},
  };
  auto it = kMap.find(oid);
  return it == kMap.end() ? DirKind::String : it->second;
}

}  // namespace

// Builds one URI for a set host, or a blank-separated list for the servers of the own domain,
// which libldap tries in turn. An empty result means that no server was found. Connect and the log
// line in Bind both call this, so without a host each call asks DNS again.
std::string DirUri(const DirSettings& s) {
  std::string port = s.port ? ":" + std::to_string(s.port) : std::string();
  if (!s.host.empty()) return Scheme(s) + s.host + port + "/";
  std::string domain = OwnDomain();
  if (domain.empty()) return {};
  char* list = nullptr;
  if (ldap_domain2hostlist(domain.c_str(), &list) != LDAP_SUCCESS || !list) return {};
  // "host:port host2:port": the scheme's own port unless one is set.
  std::string uri, hosts = list;
  ldap_memfree(list);
  size_t pos = 0;
  while (pos < hosts.size()) {
    size_t end = hosts.find(' ', pos);
    if (end == std::string::npos) end = hosts.size();
    std::string h = hosts.substr(pos, end - pos);
    pos = end + 1;
    if (h.empty()) continue;
    if (h.front() != '[') h = h.substr(0, h.rfind(':'));
    else h = h.substr(0, h.find(']') + 1);
    if (!uri.empty()) uri += ' ';
    uri += Scheme(s) + h + port + "/";
  }
  return uri;
}

// Several LDAP codes lead to one result, so the text describes the result, not the exact code of
// the server. DIR_E_TLS_REQUIRED comes from Bind and not from an LDAP code, hence its own line.
const char* DirResultText(uint32_t result) {
  for (const auto& r : kResults)
    if (r.result == result) return r.text;
  if (result == DIR_E_TLS_REQUIRED) return "No secure connection could be made to the server.";
  return "Unspecified error";
}

DirSession::~DirSession() {
  // ld_ is still null when Open failed before it had a handle.
  if (ld_) ldap_unbind_ext_s(L(ld_), nullptr, nullptr);
}

uint32_t DirSession::Open(const DirSettings& settings, std::unique_ptr<DirSession>* out) {
  out->reset();
  std::unique_ptr<DirSession> s(new DirSession);
  LDAP* ld = nullptr;
  uint32_t r = Connect(settings, &ld);
  if (r != DIR_OK) return r;
  // The session takes the handle before the bind, so a failed bind frees it through the destructor
  // on return.
  s->ld_ = ld;
  if ((r = Bind(ld, settings)) != DIR_OK) return r;
  *out = std::move(s);
  return DIR_OK;
}

// Fills kinds_ in three steps: the root entry names the subschema entry, that entry lists the
// attribute types, and each type gets its kind from its own or an inherited syntax. On failure
// schemaLoaded_ stays false, and the next search tries again.
uint32_t DirSession::LoadSubschema() {
  std::vector<std::string> v;
  uint32_t r = ReadOne(L(ld_), "", "(objectClass=*)", "subschemaSubentry", &v);
  if (r != DIR_OK) return r;
  r = ReadOne(L(ld_), v[0], "(objectClass=subschema)", "attributeTypes", &v);
  if (r != DIR_OK) return r;
  // Syntaxes are inherited from the supertype: resolve after reading all.
  struct Type {
    std::string syntax, sup;
  };
  std::unordered_map<std::string, Type> types;
  for (const auto& text : v) {
    int code = 0;
    const char* err = nullptr;
    LDAPAttributeType* at =
        ldap_str2attributetype(text.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
    // A definition that libldap cannot parse is skipped; its attribute then counts as a string.
    if (!at) continue;
    Type t;
    if (at->at_syntax_oid) t.syntax = at->at_syntax_oid;
    if (at->at_sup_oid) t.sup = Lower(at->at_sup_oid);
    // A supertype may be given by name or by OID, so each type is entered under all its names and
    // its OID. The strings are copied into t before the parsed type is freed.
    if (at->at_names)
      for (char** n = at->at_names; *n; ++n) types[Lower(*n)] = t;
    if (at->at_oid) types[Lower(at->at_oid)] = t;
    ldap_attributetype_free(at);
  }
  for (const auto& [name, t] : types) {
    const Type* cur = &t;
    // Climbs until a type has a syntax. For example, "cn" defined only with SUP name takes the
    // syntax of "name". The limit of 16 steps ends the walk if supertypes form a circle.
    for (int depth = 0; cur->syntax.empty() && !cur->sup.empty() && depth < 16; ++depth) {
      auto it = types.find(cur->sup);
      if (it == types.end()) break;
      cur = &it->second;
    }
    kinds_[name] = KindOfSyntax(cur->syntax);
  }
  return DIR_OK;
}

DirKind DirSession::KindOf(const std::string& attribute) const {
  auto it = kinds_.find(Lower(attribute));
  return it == kinds_.end() ? DirKind::String : it->second;
}

// Fetches page after page and hands over entries before later pages are asked for. When a later
// page fails, the callback has therefore already seen the earlier ones. The entry it receives
// lives only for that call.
uint32_t DirSession::Search(const std::string& base, const std::string& filter,
                            const std::vector<std::string>& attrs,
                            const std::function<bool(const DirEntry&)>& onEntry) {
  LDAP* ld = L(ld_);
  // The syntaxes are read once per session, when values are first wanted.
  if (!schemaLoaded_) {
    uint32_t r = LoadSubschema();
    if (r != DIR_OK) return r;
    schemaLoaded_ = true;
  }
  std::vector<char*> attrList;
  // The pointers refer to the strings in attrs, which must stay unchanged until the last page.
  for (const auto& a : attrs) attrList.push_back(const_cast<char*>(a.c_str()));
  attrList.push_back(nullptr);
  berval cookie{0, nullptr};
  uint32_t result = DIR_OK;
  for (;;) {
    LDAPControl* page = nullptr;
    // The cookie tells the server where to continue; the first request has none. The control is
    // marked as not critical, so a server without paging may ignore it and send everything at
    // once. 2500 entries come as pages of 1000, 1000 and 500.
    int rc = ldap_create_page_control(ld, 1000, cookie.bv_val ? &cookie : nullptr, 0, &page);
    // The control holds its own encoded copy by now. Resetting the cookie after freeing it keeps
    // the free behind the loop from hitting the same memory again.
    if (cookie.bv_val) ber_memfree(cookie.bv_val);
    cookie = {0, nullptr};
    if (rc != LDAP_SUCCESS) return FromLdap(rc);
    LDAPControl* controls[] = {page, nullptr};
    LDAPMessage* res = nullptr;
    rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                           attrs.empty() ? nullptr : attrList.data(), 0, controls, nullptr,
                           nullptr, LDAP_NO_LIMIT, &res);
    ldap_control_free(page);
    // A size limit set by the server is no failure here: the entries that did arrive are still
    // handed over.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      if (res) ldap_msgfree(res);
      return FromLdap(rc);
    }
    bool goOn = true;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e && goOn; e = ldap_next_entry(ld, e)) {
      DirEntry entry;
      if (char* dn = ldap_get_dn(ld, e)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
        DirAttribute attr;
        attr.name = a;
        attr.kind = KindOf(a);
        if (berval** vals = ldap_get_values_len(ld, e, a)) {
          for (int i = 0; vals[i]; ++i) attr.values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
          ldap_value_free_len(vals);
        }
        // Name, value list and BerElement are each allocated by libldap and freed separately;
        // entry holds copies.
        ldap_memfree(a);
        entry.attributes.push_back(std::move(attr));
      }
      if (ber) ber_free(ber, 0);
      goOn = onEntry(entry);
    }
    int err = LDAP_SUCCESS;
    LDAPControl** serverControls = nullptr;
    // The last argument, 1, frees res here, so entries must not be touched after this call.
    rc = ldap_parse_result(ld, res, &err, nullptr, nullptr, nullptr, &serverControls, 1);
    if (rc != LDAP_SUCCESS) return FromLdap(rc);
    if (err != LDAP_SUCCESS && err != LDAP_SIZELIMIT_EXCEEDED) result = FromLdap(err);
    LDAPControl* response =
        serverControls ? ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr)
                       : nullptr;
    ber_int_t estimate = 0;
    if (response) ldap_parse_pageresponse_control(ld, response, &estimate, &cookie);
    if (serverControls) ldap_controls_free(serverControls);
    // The last page brings an empty cookie, and a server without paging brings none; both end the
    // loop.
    if (!goOn || result != DIR_OK || !cookie.bv_val || cookie.bv_len == 0) break;
  }
  if (cookie.bv_val) ber_memfree(cookie.bv_val);
  return result;
}

// Sends a single modify request. The values are passed as pointer and length, so binary values
// with zero bytes arrive whole.
uint32_t DirSession::Replace(const std::string& dn, const std::string& attribute,
                             const std::vector<std::string>& values) {
  // Sized in full beforehand, since ptrs keeps addresses of its elements and growth would move
  // them.
  std::vector<berval> vals(values.size());
  std::vector<berval*> ptrs;
  for (size_t i = 0; i < values.size(); ++i) {
    vals[i].bv_val = const_cast<char*>(values[i].data());
    vals[i].bv_len = values[i].size();
    ptrs.push_back(&vals[i]);
  }
  ptrs.push_back(nullptr);
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
  mod.mod_type = const_cast<char*>(attribute.c_str());
  mod.mod_bvalues = values.empty() ? nullptr : ptrs.data();
  LDAPMod* mods[] = {&mod, nullptr};
  return FromLdap(ldap_modify_ext_s(L(ld_), dn.c_str(), mods, nullptr, nullptr));
}

// Sends no bind at all, so user and password in the settings have no effect here. On failure value
// is left empty; the handle is released either way.
uint32_t DirReadRootAttribute(const DirSettings& settings, const std::string& attribute,
                              std::string* value) {
  value->clear();
  LDAP* ld = nullptr;
  uint32_t r = Connect(settings, &ld);
  if (r != DIR_OK) return r;
  std::vector<std::string> v;
  r = ReadOne(ld, "", "(objectClass=*)", attribute.c_str(), &v);
  if (r == DIR_OK) *value = v[0];
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return r;
}
