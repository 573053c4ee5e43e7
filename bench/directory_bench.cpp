// directory_bench.cpp - mirrors 10,000 user accounts from a private slapd and
// sets the time against ldapsearch paging the same entries (1000 a page).
//
// Run: build/run/bin/directory_bench [users]. Not a test: it prints times.
// The mirror's time is a whole re-read as the worker does it every cycle:
// paged search, value texts, the new table, and the mirror file rewritten
// in one transaction.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/profile.h"
#include "common/scramble.h"
#include "directory/adsi.h"
#include "directory/tests/adsi_slapd.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int users = argc > 1 ? atoi(argv[1]) : 10000;
  // mkdtemp replaces the X's in place, so this must be a writable array. The server's data, the
  // profile and the key settings' root all hang off this path.
  char root[] = "/tmp/zuvabench-directory.XXXXXX";
  if (!mkdtemp(root)) {
    perror("mkdtemp");
    return 1;
  }
  // The final 1 overwrites a ZUVA_ROOT inherited from the shell, so the run uses the temporary
  // folder.
  setenv("ZUVA_ROOT", root, 1);

  std::string ldif;
  // Only a size hint that spares regrowing the string: 10,000 users reserve 9,000,000 bytes, and
  // longer entries would still fit.
  ldif.reserve(static_cast<size_t>(users) * 900);
  for (int i = 0; i < users; ++i) {
    std::string n = std::to_string(i);
    // User 7 gets the number 10007 and the otherTelephone values "+49 40 7" and "+49 40 17", so
    // each account also carries an attribute with two values.
    ldif += zt::Slapd::User("User " + n, 10000 + i, 512,
                            "givenName: Vorname " + n + "\ntitle: Sachbearbeiter\n"
                            "telephoneNumber: +49 30 " + n + "\notherTelephone: +49 40 " + n +
                            "\notherTelephone: +49 40 1" + n + "\nmail: user" + n +
                            "@zuva.test\npwdLastSet: 132000000000000000\n"
                            "accountExpires: 9223372036854775807\n");
  }
  zt::Slapd slapd;
  std::string error;
  // Times the server's start with the LDIF, which is printed on its own and stays out of the
  // ratio.
  auto t0 = std::chrono::steady_clock::now();
  if (!slapd.Start(std::string(root) + "/slapd", ldif, &error)) {
    fprintf(stderr, "slapd: %s\n", error.c_str());
    return 1;
  }
  printf("slapd with %d users ready in %.2f s\n", users,
         Seconds(std::chrono::steady_clock::now() - t0));

  char key[260];
  ScrambleKeyFilePath(key, sizeof key);
  ScrambleCreateKeyFile(key);
  std::string profile = std::string(root) + "/zuva.zbp";
  zt::WriteFile(profile, "[main]\n");
  ProfileSetFileName(profile.c_str());
  ProfileSetString("ad00", "enabled", "yes");
  ProfileSetString("ad00", "host", "127.0.0.1");
  // The port is asked of the running server, so Start has to come first.
  ProfileSetInt("ad00", "port", slapd.port());
  ProfileSetString("ad00", "filter", "(objectClass=user)");
  ProfileSetString("ad00", "aduser", zt::Slapd::kAdmin);
  ProfileSetPassword("ad00", "adpass", zt::Slapd::kPassword);
  // Started once the ad00 settings are written. The wait below polls every 50 ms until the status
  // reaches the user count, so the rounds time a re-read, not the first fill.
  AdStart();
  while (AdProfileStatus(0) < users) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Both sides must see every account, or the times compare nothing.
  std::string search = "ldapsearch -x -ZZ -D '" + std::string(zt::Slapd::kAdmin) + "' -w '" +
                       zt::Slapd::kPassword + "' -E pr=1000/noprompt -b '" + zt::Slapd::kBase +
                       "' '(objectClass=user)'";
  std::string count;
  // Each entry has one line beginning with "dn:", so grep's count is the number of entries.
  slapd.Tool(search + " dn | grep -c '^dn:'", &count);
  if (atoi(count.c_str()) != users) {
    fprintf(stderr, "ldapsearch found %s entries, not %d\n", count.c_str(), users);
    return 1;
  }

  const int rounds = 3;
  // Start values above any real round, so the first std::min replaces them.
  double mirror = 1e9, paging = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto a = std::chrono::steady_clock::now();
    if (AdReadUsers(0) != 1) {
      fprintf(stderr, "AdReadUsers failed\n");
      return 1;
    }
    mirror = std::min(mirror, Seconds(std::chrono::steady_clock::now() - a));
    a = std::chrono::steady_clock::now();
    // This time includes starting ldapsearch and its StartTLS handshake (-ZZ).
    int rc = slapd.Tool(search + " > /dev/null", nullptr);
    paging = std::min(paging, Seconds(std::chrono::steady_clock::now() - a));
    if (rc != 0) {
      fprintf(stderr, "ldapsearch failed (%d)\n", rc);
      return 1;
    }
  }
  char path[260] = "";
  AdProfileDbPath(0, path, sizeof path);
  // Zeroed so that a failed stat prints 0 bytes.
  struct stat st {};
  stat(path, &st);
  printf("mirror (search, table, SQLite file of %lld bytes): %.3f s\n",
         static_cast<long long>(st.st_size), mirror);
  printf("ldapsearch, pages of 1000, output discarded:      %.3f s\n", paging);
  // Below 1 the mirror is faster: 0.5 s against 1.0 s prints 0.50.
  printf("ratio mirror / ldapsearch: %.2f (best of %d)\n", mirror / paging, rounds);
  // The mirror stops before its server, and both before their folder is deleted.
  AdStop();
  slapd.Stop();
  // With an error_code remove_all does not throw, so a failed cleanup leaves the exit status at 0.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
