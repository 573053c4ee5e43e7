// web_serve PROFILE: runs the HTTP interface of the named profile until
// SIGINT or SIGTERM, for bench/web_bench.sh. Prints "listening" once the
// interface runs; exits 1 when it does not start.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/profile.h"
#include "net/httpd.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: web_serve PROFILE\n");
    return 2;
  }
  ProfileSetFileName(argv[1]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the threads inherit the mask
  if (HttpInterfaceStart() != 1) return 1;
  printf("listening\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  HttpInterfaceStop();
  return 0;
}
