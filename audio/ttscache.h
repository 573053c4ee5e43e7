// ttscache.h - the prompt cache: audio files made from prompt texts.
//
// Synthesised speech, silence files and format conversions live in one
// folder (profile tts pcm_dynamic) with the index "cache3.list" (the older
// "cache.list" is still read). Entries are found by text, AudioFormat and
// voice; a text cached in another format is converted on lookup. The server
// opens the cache when dialog handling starts and frees it when it stops;
// dialog threads look up and add prompts at the same time under the cache
// lock. Returned paths stay valid until their entry is removed or the cache
// freed.
#pragma once

#include <cstddef>

#include "audio/ttsvoice.h"

// Entry kinds (bits).
enum : int {
  TTS_KIND_FILE = 0,       // a plain file entry
  TTS_KIND_TEMPORARY = 1,  // deleted at the next load and at shutdown
  TTS_KIND_GENERATED = 2,  // synthesised, silence or converted
};

// Copies the folder (given with its trailing '/') and loads the index.
int TtsCacheOpen(const char* folder);
// Reads the index of the open folder; nothing happens without one.
int TtsCacheLoad();
// Rewrites "cache3.list"; 1 also without a folder, 0 when it cannot be written.
int TtsCacheSave();
// The stored path of the entry for file (compared without regard to case):
// an existing entry is returned unchanged, else a new one is added (voice
// null means TtsVoiceInit). CR and LF of the text become blanks.
const char* TtsCacheAdd(const char* file, const char* text, int format, int kind, const TtsVoiceParams* voice);
// The path of a cached file for the text in the format and voice, converted
// from another format when needed (kind 2 when persistent, else 3); null
// when the text is not cached.
const char* TtsCacheLookup(const char* text, int format, const TtsVoiceParams* wanted, int persistent);
// Makes and creates (empty, exclusively) a new file in the cache folder,
// named like "0012ab3f.de-DE-f.8kHz.pcm"; 1 or 0.
int TtsCacheFileName(char* buffer, size_t size, int format, const TtsVoiceParams* voice);
// Deletes the files of the entries whose kind & mask equals value and
// rewrites the index.
int TtsCacheRemove(int mask, int value);
int TtsCacheClearTemporary();
int TtsCacheClearSynthesized();
// Frees every entry.
void TtsCacheFree();
