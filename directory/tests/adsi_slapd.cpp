// adsi_slapd.cpp - the private slapd of the directory tests (see adsi_slapd.h).
#include "directory/tests/adsi_slapd.h"

#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zt {

namespace {

// Builds and runs a throwaway LDAP server for the tests. Start writes certificates, schema, LDIF
// and configuration below one folder, loads both databases offline, then launches slapd as a child
// process and polls it until a search succeeds. User turns account data into LDIF text that the
// caller hands to Start, using SidBase64 and Base64 for the binary SID. Tool depends on the CA
// path and port that Start stores, so Start comes first; Stop ends the child and also runs from
// the destructor.
std::string Base64(const std::string& bytes) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The test adds to i instead of subtracting from size(), which is unsigned and would wrap for
  // inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xE9 would otherwise be sign-extended
    // and overwrite the bits of its neighbours.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One or two bytes are left over. A single byte 0x01 gives v = 0x010000, so the indexes are 0
  // and 16 and the text is "AQ=="; two bytes give three characters and one '='.
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += k[v >> 18];
    out += k[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// What the stock schemas lack for an account directory. OIDs from the
// OpenLDAP test arc.
const char kTestSchema[] =
    "attributetype ( 1.3.6.1.4.1.4203.666.11.77.1 NAME 'defaultNamingContext'\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.11.77.2 NAME 'schemaNamingContext'\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.11.77.3 NAME 'attributeSchema' SUP top STRUCTURAL\n"
    "  MUST cn MAY ( lDAPDisplayName $ oMSyntax $ isSingleValued $ rangeUpper ) )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.11.77.4 NAME 'zuvaTestPrincipal' SUP top AUXILIARY\n"
    "  MAY ( objectSid $ sAMAccountName $ otherTelephone $ department $ ipPhone $ company $ comment ) )\n";

// Returns one complete LDIF record, so that calls can simply be concatenated. An upper of 0 leaves
// rangeUpper out, as for Comment, which the mirror test then expects with maximum length 0.
std::string SchemaEntry(const std::string& cn, const std::string& name, int syntax, bool single,
                        int upper) {
  std::string e = "dn: cn=" + cn + "," + Slapd::kSchema +
                  "\nobjectClass: attributeSchema\ncn: " + cn + "\nlDAPDisplayName: " + name +
                  "\noMSyntax: " + std::to_string(syntax) +
                  "\nisSingleValued: " + (single ? "TRUE" : "FALSE") + "\n";
  if (upper) e += "rangeUpper: " + std::to_string(upper) + "\n";
  // The blank line ends the record; without it the next "dn:" would run into this entry.
  return e + "\n";
}

}  // namespace

// The binary SID is 28 bytes: an 8-byte head and five 4-byte sub-authorities. The head is given as
// a list of characters because a string literal would end at its first zero byte.
std::string Slapd::SidBase64(int rid) {
  // S-1-5-21-1-2-3-<rid>: revision 1, five sub-authorities, authority 5.
  std::string b = {1, 5, 0, 0, 0, 0, 0, 5};
  // Sub-authorities are stored lowest byte first, unlike the authority in the head: rid 1001
  // (0x3E9) becomes E9 03 00 00.
  for (uint32_t sub : {21u, 1u, 2u, 3u, static_cast<uint32_t>(rid)})
    for (int i = 0; i < 4; ++i) b += static_cast<char>((sub >> (8 * i)) & 0xFF);
  return Base64(b);
}

// The record ends with a blank line, so `more` must be empty or consist of whole lines, the last
// one with its newline. The cn goes into the DN unescaped and must not hold characters that are
// special there, such as a comma.
std::string Slapd::User(const std::string& cn, int rid, unsigned control,
                        const std::string& more) {
  std::string dn = "cn=" + cn + "," + kPeople;
  return "dn: " + dn +
         "\nobjectClass: user\nobjectClass: zuvaTestPrincipal\ncn: " + cn + "\nsn: " + cn +
         "\ninstanceType: 4\nnTSecurityDescriptor:: AQ==\nobjectCategory: cn=Person," +
         kSchema + "\ndistinguishedName: " + dn + "\nobjectSid:: " + SidBase64(rid) +
         "\nsAMAccountName: u" + std::to_string(rid) +
         "\nuserAccountControl: " + std::to_string(control) + "\n" + more + "\n";
}

// Wipes dir first, so it must be a folder given over to this server, with no single quote in its
// path. A failing command returns false with its text and output in *error. Call Stop before
// starting the same object again: while running_ is set, no new slapd is launched.
bool Slapd::Start(const std::string& dir, const std::string& extraLdif, std::string* error) {
  dir_ = dir;
  ca_ = dir + "/ca.pem";
  std::string out;
  auto sh = [&](const std::string& cmd) {
    if (Shell(cmd, &out, 120000) == 0) return true;
    *error = cmd + ": " + out;
    return false;
  };
  if (!sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "/db' '" + dir + "/schemadb'")) return false;
  // Test CA and a server certificate for the loopback address.
  if (!sh("cd '" + dir + "' && "
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=zuva test CA' "
          "-keyout ca.key -out ca.pem 2>&1 && "
          "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key "
          "-out server.csr 2>&1 && "
          "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext && "
          "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
          "-extfile san.ext -out server.pem 2>&1"))
    return false;
  WriteFile(dir + "/zuvatest.schema", kTestSchema);
  WriteFile(dir + "/rootdse.ldif", std::string("dn:\ndefaultNamingContext: ") + kBase +
                                       "\nschemaNamingContext: " + kSchema + "\n");
  std::string conf;
  // slapd reads includes in order and a schema can refer just to what was read before. The test
  // schema uses attributes it does not define, such as objectSid, and therefore follows these.
  for (const char* s : {"core", "cosine", "inetorgperson", "nis", "msuser"})
    conf += std::string("include /etc/ldap/schema/") + s + ".schema\n";
  // Directives before the first "database" line are global, later ones belong to the database
  // above them. The rootpw lets kAdmin bind although no such entry is loaded. With no access
  // rules, slapd lets anyone read and the rootdn write, which the anonymous profile of the tests
  // relies on.
  conf += "include " + dir + "/zuvatest.schema\n"
          "pidfile " + dir + "/slapd.pid\n"
          "argsfile " + dir + "/slapd.args\n"
          "modulepath /usr/lib/ldap\n"
          "moduleload back_mdb\n"
          "TLSCACertificateFile " + ca_ + "\n"
          "TLSCertificateFile " + dir + "/server.pem\n"
          "TLSCertificateKeyFile " + dir + "/server.key\n"
          "rootDSE " + dir + "/rootdse.ldif\n"
          "sizelimit unlimited\n"
          "loglevel none\n"
          // The schema context lies below the domain, so its database comes first.
          "database mdb\nsuffix \"" + kSchema + "\"\ndirectory " + dir + "/schemadb\n"
          "maxsize 67108864\nrootdn \"cn=admin," + kSchema + "\"\n"
          "database mdb\nsuffix \"" + kBase + "\"\ndirectory " + dir + "/db\n"
          "maxsize 1073741824\nrootdn \"" + kAdmin + "\"\nrootpw " + kPassword + "\n"
          "index objectClass eq\n";
  WriteFile(dir + "/slapd.conf", conf);

  std::string schema = std::string("dn: ") + kSchema +
                       "\nobjectClass: applicationProcess\ncn: Schema\n\n" +
                       SchemaEntry("Other-Telephone", "otherTelephone", 64, false, 64) +
                       SchemaEntry("Title", "title", 64, true, 12) +
                       SchemaEntry("WWW-Home-Page", "wWWHomePage", 64, true, 2048) +
                       SchemaEntry("Department", "department", 64, true, 64) +
                       SchemaEntry("Comment", "comment", 64, true, 0) +
                       SchemaEntry("Display-Name", "displayName", 64, true, 256) +
                       SchemaEntry("Phone-Ip-Primary", "ipPhone", 20, true, 64);
  WriteFile(dir + "/schema.ldif", schema);
  // Parents must precede their children for slapadd: the suffix entry, then ou=people, then the
  // caller's users.
  std::string domain = std::string("dn: ") + kBase +
                       "\nobjectClass: dcObject\nobjectClass: organization\no: zuva\ndc: zuva\n\n"
                       "dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n\n" +
                       extraLdif;
  WriteFile(dir + "/domain.ldif", domain);
  if (!sh("cd '" + dir + "' && slapadd -q -f slapd.conf -b '" + kSchema +
          "' -l schema.ldif 2>&1 && slapadd -q -f slapd.conf -b '" + kBase +
          "' -l domain.ldif 2>&1"))
    return false;

  // The CA for this process's libldap and for the tools.
  setenv("LDAPTLS_CACERT", ca_.c_str(), 1);
  // A null handle sets the default for sessions opened later. This also covers a libldap that was
  // initialised before the variable above was set, since it reads the environment once.
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, ca_.c_str());
  // A port found free can be taken before slapd binds it, so a failed launch is tried again with
  // new ports.
  for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
    port_ = FreeLoopbackPort();
    sslPort_ = FreeLoopbackPort();
    if (!port_ || !sslPort_ || port_ == sslPort_) continue;
    std::string urls = "ldap://127.0.0.1:" + std::to_string(port_) + "/ ldaps://127.0.0.1:" +
                       std::to_string(sslPort_) + "/";
    // With -d, even at level 0, slapd stays in the foreground, so the spawned pid is the server
    // itself and Stop can signal it.
    Child c = Spawn({"/usr/sbin/slapd", "-f", dir + "/slapd.conf", "-h", urls, "-d", "0"});
    std::swap(child_.pid, c.pid);
    std::swap(child_.pidfd, c.pidfd);
    std::swap(child_.outFd, c.outFd);
    for (int i = 0; i < 100; ++i) {
      // Reading the root entry needs no account, and success shows that slapd is listening on this
      // attempt's port.
      if (Tool("ldapsearch -x -b '' -s base namingContexts", &out) == 0) {
        running_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!running_) {
      RunResult r = child_.Wait(100);
      *error = "slapd did not answer: " + r.output;
      child_.pid = -1;
    }
  }
  return running_;
}

// Can be called repeatedly: pid becomes -1 after the first stop. The folder stays on disk.
void Slapd::Stop() {
  if (child_.pid > 0) {
    child_.Kill(SIGTERM);
    child_.Wait(10000);
    child_.pid = -1;
  }
  running_ = false;
}

int Slapd::Tool(const std::string& commandLine, std::string* output) const {
  // The server goes right behind the tool's name: the rest may hold pipes.
  size_t space = commandLine.find(' ');
  std::string cmd = "LDAPTLS_CACERT='" + ca_ + "' LDAPCONF=/dev/null " +
                    commandLine.substr(0, space) + " -H ldap://127.0.0.1:" +
                    std::to_string(port_) +
                    (space == std::string::npos ? std::string() : commandLine.substr(space));
  return Shell(cmd, output, 60000);
}

}  // namespace zt
