// adsi_slapd.h - a private slapd for the directory tests and benchmark.
//
// Start() builds everything below the given folder: a test CA and a server
// certificate for 127.0.0.1 (openssl), a small schema that adds what the
// stock schemas lack (the root entry's naming contexts, "attributeSchema"
// entries, an auxiliary class for SIDs and account names), slapd.conf with
// two mdb databases (the domain "dc=zuva,dc=test" and its schema context
// "cn=Schema,cn=Configuration,dc=zuva,dc=test") and a rootDSE file naming
// both. The entries are loaded with slapadd before slapd listens on two free
// loopback ports (LDAP with StartTLS, and LDAPS). The CA is made known to
// libldap of this process and to the ldap tools run through Tool().
#pragma once

#include <string>

#include "testsupport/testsupport.h"

namespace zt {

class Slapd {
 public:
  static constexpr const char* kBase = "dc=zuva,dc=test";
  static constexpr const char* kPeople = "ou=people,dc=zuva,dc=test";
  static constexpr const char* kSchema = "cn=Schema,cn=Configuration,dc=zuva,dc=test";
  static constexpr const char* kAdmin = "cn=admin,dc=zuva,dc=test";
  static constexpr const char* kPassword = "geheim-42";

  ~Slapd() { Stop(); }
  // extraLdif: further entries of the domain (users).
  bool Start(const std::string& dir, const std::string& extraLdif, std::string* error);
  void Stop();

  int port() const { return port_; }
  int sslPort() const { return sslPort_; }
  const std::string& caFile() const { return ca_; }
  // Runs a shell command line that starts with an ldap tool ("ldapsearch
  // -x ... | sort") against the plain port, with the CA known; returns the
  // exit code of the line.
  int Tool(const std::string& commandLine, std::string* output) const;

  // An LDIF entry of a user account: SID S-1-5-21-1-2-3-<rid>.
  static std::string User(const std::string& cn, int rid, unsigned control,
                          const std::string& more = "");
  static std::string SidBase64(int rid);

 private:
  std::string dir_, ca_;
  int port_ = 0, sslPort_ = 0;
  Child child_;
  bool running_ = false;
};

}  // namespace zt
