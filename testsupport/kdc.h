// kdc.h - a private MIT Kerberos KDC for the login tests: realm ZUVA.TEST
// on a free loopback TCP port, everything (database, stash, krb5.conf,
// kdc.conf, keytabs, ticket caches) below one folder of the test's root.
// Start() sets KRB5_CONFIG for this process and the programs it starts, so
// that kinit, curl and the server find the KDC; KRB5_KTNAME points at no
// file, so nothing falls back on the machine's own keys.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testsupport/testsupport.h"

namespace zt {

class Kdc {
 public:
  static constexpr const char* kRealm = "ZUVA.TEST";

  ~Kdc() { Stop(); }

  bool Start(const std::string& dir, std::string* error) {
    dir_ = dir;
    port_ = FreeLoopbackPort();
    const std::string p = std::to_string(port_);
    Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "/rcache'");
    WriteFile(dir + "/krb5.conf",
              "[libdefaults]\n default_realm = ZUVA.TEST\n dns_lookup_kdc = false\n dns_lookup_realm = false\n"
              " rdns = false\n dns_canonicalize_hostname = false\n udp_preference_limit = 1\n"
              "[realms]\n ZUVA.TEST = {\n  kdc = 127.0.0.1:" + p + "\n }\n"
              "[domain_realm]\n localhost = ZUVA.TEST\n");
    WriteFile(dir + "/kdc.conf",
              "[kdcdefaults]\n kdc_listen = \"\"\n kdc_tcp_listen = 127.0.0.1:" + p + "\n"
              "[realms]\n ZUVA.TEST = {\n  database_name = " + dir + "/principal\n  key_stash_file = " + dir +
              "/stash\n  acl_file = " + dir + "/kadm5.acl\n  kdc_listen = \"\"\n  kdc_tcp_listen = 127.0.0.1:" + p +
              "\n }\n[logging]\n kdc = FILE:" + dir + "/kdc.log\n");
    setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5_KDC_PROFILE", (dir + "/kdc.conf").c_str(), 1);
    setenv("KRB5_KTNAME", (dir + "/none.keytab").c_str(), 1);
    setenv("KRB5RCACHEDIR", (dir + "/rcache").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir + "/none.cc").c_str(), 1);
    if (!Admin("kdb5_util create -s -r ZUVA.TEST -P kdc-master-1", error)) return false;
    child_ = Spawn({"/usr/sbin/krb5kdc", "-n", "-r", kRealm});
    if (!WaitFor([&] {
          const int s = Connect("127.0.0.1", port_);
          if (s < 0) return false;
          close(s);
          return true;
        }, 20000)) {
      *error = "krb5kdc did not listen: " + ReadFile(dir + "/kdc.log");
      return false;
    }
    running_ = true;
    return true;
  }

  void Stop() {
    if (!running_) return;
    running_ = false;
    child_.Kill(SIGTERM);
    child_.Wait(10000);
  }

  // A user with a password, or (empty password) a service with a random key.
  bool AddPrincipal(const std::string& name, const std::string& password, std::string* error) {
    return Admin("kadmin.local -r ZUVA.TEST -q 'addprinc " +
                     (password.empty() ? std::string("-randkey") : "-pw " + password) + " " + name + "'",
                 error);
  }
  bool Keytab(const std::string& principal, const std::string& path, std::string* error) {
    return Admin("kadmin.local -r ZUVA.TEST -q 'ktadd -k " + path + " " + principal + "'", error) &&
           chmod(path.c_str(), 0600) == 0;
  }
  // A ticket-granting ticket in a cache file of its own ("FILE:<path>").
  bool Kinit(const std::string& user, const std::string& password, const std::string& cache, std::string* error) {
    return Admin("echo '" + password + "' | KRB5CCNAME='FILE:" + cache + "' kinit " + user, error);
  }
  int port() const { return port_; }

 private:
  bool Admin(const std::string& command, std::string* error) {
    std::string out;
    if (Shell(command + " 2>&1", &out, 60000) == 0) return true;
    *error = command + ": " + out;
    return false;
  }

  std::string dir_;
  int port_ = 0;
  Child child_;
  bool running_ = false;
};

}  // namespace zt
