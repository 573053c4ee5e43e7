/* wemba - CGI tool: its own environment as a plain-text page, in the
   order of the environment block. Links nothing of the suite. */
#include <stdio.h>
#include <unistd.h>

extern char** environ;

int main(void) {
  char block[4096];
  while (read(0, block, sizeof block) > 0) {
  }
  fputs("status:200 OK\ncontent-type: text/plain\n\nUmgebungsvariablen\n\n", stdout);
  for (char** e = environ; e && *e; ++e) printf("%s\n", *e);
  fflush(stdout);
  return 0;
}
