// velko - CGI tool: an uploaded WAV file converted into the telephone voice
// format (16-bit PCM at 8 kHz) at `dest` (a ".wav" or ".pcm" name), with
// leading and trailing silence cut. Exit codes: 0 done, 1 `file` missing, 2 `dest` missing, 3 the
// conversion failed.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "audio/wav.h"
#include "tools/cgiapps/cgitool.h"

namespace {

constexpr int kVoiceFormat = 264;
constexpr int kTrimLevel = 1500;

bool EndsWithWav(const std::string& path) {
  return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".wav") == 0;
}

void Put32(int fd, off_t at, uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  (void)!pwrite(fd, b, 4, at);
}

// The trim treats the file as raw samples and keeps the header, but the
// header's sizes still count the untrimmed samples: they are set to what
// the file now holds. False when the file has no RIFF header with a data
// chunk.
bool FixWavSizes(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  uint8_t head[12];
  bool ok = false;
  if (fstat(fd, &st) == 0 && pread(fd, head, 12, 0) == 12 && memcmp(head, "RIFF", 4) == 0 &&
      memcmp(head + 8, "WAVE", 4) == 0) {
    off_t at = 12;
    uint8_t chunk[8];
    while (at + 8 <= st.st_size && pread(fd, chunk, 8, at) == 8) {
      uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
      if (memcmp(chunk, "data", 4) == 0) {
        Put32(fd, 4, static_cast<uint32_t>(st.st_size - 8));
        Put32(fd, at + 4, static_cast<uint32_t>(st.st_size - at - 8));
        ok = true;
        break;
      }
      at += 8 + size + (size & 1);
    }
  }
  close(fd);
  return ok;
}

int Answer(const char* text, int code) {
  fputs(text, stdout);
  fflush(stdout);
  return code;
}

}  // namespace

int main() {
  CgiDrainInput();
  std::string file, dest;
  // paths outside the spool folders are treated as not given
  if (!CgiConfineSource(CgiParam("file"), &file))
    return Answer("Systemfehler: Parameter 'file' fehlt\n", 1);
  if (!CgiConfineDest(CgiParam("dest"), {".wav", ".pcm"}, &dest))
    return Answer("Systemfehler: Parameter 'dest' fehlt\n", 2);
  std::string temp = CgiTempBeside(dest);
  bool ok = !temp.empty() && WavConvertFile(temp.c_str(), kVoiceFormat, file.c_str(), 0) &&
            WavTrimSilence(temp.c_str(), kVoiceFormat, kTrimLevel) &&
            (!EndsWithWav(dest) || FixWavSizes(temp)) && CgiReplace(temp, dest);
  if (!ok) {
    if (!temp.empty()) unlink(temp.c_str());
    return Answer("Konvertierungs- oder Formatfehler\n", 3);
  }
  return Answer("OK", 0);
}
