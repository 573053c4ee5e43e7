// wav_fuzz.cpp - WAV headers of recorded and uploaded audio files.
//
// The header reader must place the samples inside the file whatever the
// chunk sizes claim, and a file it accepts must convert: the converted
// file's own header then describes exactly the samples behind it.
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzzsupport.h"
#include "audio/audioformat.h"
#include "audio/wav.h"

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = FuzzRoot();
  const std::string in = root + "in.wav";
  FuzzWriteFile(in, data, size);

  int64_t offset = -1, length = -1;
  int format = WavReadHeader(in.c_str(), &offset, &length);
  if (!format) {
    FuzzCheck(offset == -1 && length == -1);  // untouched on failure
    return 0;
  }
  FuzzCheck(offset >= 0 && length >= 0 && offset + length <= static_cast<int64_t>(size));
  FuzzCheck(AudioFormatEncoding(format) >= AUDIO_ENC_PCM16 &&
            AudioFormatEncoding(format) <= AUDIO_ENC_PCM16_STEREO);

  // Converted into a WAV file of another encoding and rate, and into raw
  // samples. Too few samples or a rate of 0 fail; anything written must be
  // described by its header.
  const std::string out = root + "out.wav";
  remove(out.c_str());
  if (WavConvertFile(out.c_str(), AudioFormatMake(AUDIO_ENC_ALAW, 8), in.c_str(), 0)) {
    int64_t o = -1, l = -1;
    FuzzCheck(WavReadHeader(out.c_str(), &o, &l) == AudioFormatMake(AUDIO_ENC_ALAW, 8));
    FuzzCheck(o + l == FileSize(out));
  }
  const std::string raw = root + "out.raw";
  remove(raw.c_str());
  if (WavConvertFile(raw.c_str(), AudioFormatMake(AUDIO_ENC_PCM16, 16), in.c_str(), 0)) {
    FuzzCheck(FileSize(raw) % 2 == 0);
  }
  return 0;
}
