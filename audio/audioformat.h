// audioformat.h - the AudioFormat code shared by adapters, the server and
// the audio-file library.
//
// An AudioFormat is a 16-bit code: the high byte names the encoding, the low
// byte the sample rate in kHz (0 means no rate). Every program and plug-in
// that passes audio around speaks in these codes.
#pragma once

#include <cstdint>

using AudioFormat = uint16_t;

enum AudioEncoding : int {
  AUDIO_ENC_PCM16 = 1,         // signed 16-bit little-endian PCM, mono
  AUDIO_ENC_ALAW = 2,          // G.711 A-law
  AUDIO_ENC_ULAW = 3,          // G.711 mu-law
  AUDIO_ENC_ISDN_ALAW = 4,     // A-law with the bit order of every byte reversed
  AUDIO_ENC_PCM16_STEREO = 5,  // signed 16-bit PCM, left then right
  AUDIO_ENC_MP3 = 6,           // MP3, written only
};

constexpr int AudioFormatEncoding(int format) { return (format >> 8) & 0xFF; }
constexpr int AudioFormatRate(int format) { return format & 0xFF; }
constexpr AudioFormat AudioFormatMake(int encoding, int rateKHz) {
  return static_cast<AudioFormat>(((encoding & 0xFF) << 8) | (rateKHz & 0xFF));
}

// The adapter's block format and the line's own format.
constexpr AudioFormat AUDIO_FORMAT_PCM16_8K = 264;      // 0x0108
constexpr AudioFormat AUDIO_FORMAT_ISDN_ALAW_8K = 1032; // 0x0408
static_assert(AudioFormatMake(AUDIO_ENC_PCM16, 8) == AUDIO_FORMAT_PCM16_8K);
static_assert(AudioFormatMake(AUDIO_ENC_ISDN_ALAW, 8) == AUDIO_FORMAT_ISDN_ALAW_8K);
