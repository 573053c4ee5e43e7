// wav.h - the suite's small audio-file library.
//
// Sample readers and writers for every AudioFormat encoding (audioformat.h),
// G.711 A-law and mu-law coders with their lookup tables, conversion of whole
// files between encodings and rates (MP3 output through libmp3lame),
// RIFF/WAVE headers, trimming of leading and trailing silence, silence files
// and the running silence measure of received audio.
//
// Linked statically into the server, the audio adapter, the dialog modules
// and the tools; every copy keeps only its tables and one cached profile
// value. All functions may run on any thread. Results are 1 for success and
// 0 for failure unless told otherwise; nothing here writes a log line except
// WavAverageLevel.
#pragma once

#include <cstdint>

#include "audio/audioformat.h"

// One G.711 sample or code each.
uint8_t G711LinearToAlaw(int16_t sample);
int16_t G711AlawToLinear(uint8_t code);
// Never returns 0x00 or 0x01 (both become 0x02).
uint8_t G711LinearToUlaw(int16_t sample);
int16_t G711UlawToLinear(uint8_t code);
// The byte with its bit order reversed (bit 0 becomes bit 7).
uint8_t WavReverseBits(uint8_t value);
// Builds the decode and encode tables once per process; the functions below
// call it themselves.
void WavBuildTables();

// A reader returns one 16-bit sample from the bytes at p; a writer stores
// one. Their sample size in bytes comes back through size.
using WavSampleReader = int16_t (*)(const uint8_t* p);
using WavSampleWriter = void (*)(uint8_t* p, int16_t sample);
WavSampleReader WavGetReader(int format, int* size);
WavSampleWriter WavGetWriter(int format, int* size);

// Number of samples in a byte count of the format.
int WavSampleCount(int format, int bytes);

// Converts count samples between two encodings of the same rate.
int WavConvertSamples(uint8_t* dst, int dstFormat, const uint8_t* src, int srcFormat, int count);

// Converts an audio file into another encoding and rate. A source named
// "*.wav" (or srcFormat 0) is read through its header; a destination named
// "*.wav" gets a header. Null paths only check that both formats convert.
int WavConvertFile(const char* dstPath, int dstFormat, const char* srcPath, int srcFormat);

// The AudioFormat of a WAV file (0 when missing or unsupported) with the
// offset and the length of its samples, written on success only (either
// pointer may be null).
int WavReadHeader(const char* path, int64_t* dataOffset, int64_t* dataLength = nullptr);

// Cuts leading and trailing silence of a raw sample file in place. level -1
// takes WavSilenceLevel; any other negative level fails.
int WavTrimSilence(const char* path, int format, int level);

// Writes a raw file of ms milliseconds of silence, rounded up to blocks of
// 512 samples.
int WavWriteSilence(const char* path, int format, int ms);

// Continues a silence measure over a block of samples; returns the new
// measure in milliseconds (previousMs unchanged for bad arguments).
int WavSilenceRun(int previousMs, const uint8_t* samples, int count, int level, int format);

// The silence level of the profile (main silence_clip_value, 1..32767,
// default 1500), read once per process.
int WavSilenceLevel();

// Mean magnitude of count samples; logged as "%u" and returned.
unsigned WavAverageLevel(const uint8_t* samples, int count, int format);

// Compresses count samples of 16-bit PCM (encoding 1 or 5; count counts
// sample frames) into a mono constant-bit-rate MP3 at the source rate.
// Returns a malloc'ed buffer (release with free()) and its length, or null.
uint8_t* AcmPcmToMp3(const uint8_t* pcm, int format, int count, int* bytes);

// The constant bit rate of the MP3 output in kbit/s: small enough for mail,
// valid for every MPEG rate from 8 to 48 kHz.
constexpr int WAV_MP3_KBPS = 32;
