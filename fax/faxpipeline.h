// faxpipeline.h - receive buffers of fax calls and the conversion of fax
// documents into the files the suite stores, mails, prints and sends.
//
// The dialog manager takes a receive slot for every fax dialog
// (FaxAllocBuffer), the call's data events append to it (FaxAppendData) and
// the dialog's release frees it (FaxFreeBuffer). Modules convert the
// collected SFF at the end of the call (FaxSaveReceived, FaxPrintReceived)
// or any fax document in memory (FaxConvertData). PDF input goes through
// libtessel.so, which lies in the program folder and is loaded from there by
// full path; the library serialises its own calls.
//
// Results are integers (0 failure); every failure is logged with a
// "fax error: ..." line. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>

// Wanted and written outputs of a conversion.
enum : int {
  FAX_OUT_SFF = 1,  // base + ".sff"
  FAX_OUT_PDF = 2,  // base + ".pdf"
  FAX_OUT_TIF = 4,  // base + ".tif"
  FAX_OUT_PNG = 8,  // base + ".png", first page within 216 x 292
};

enum : int { FAX_SLOTS = 256 };
// A remote station feeds a slot; what lies beyond this is dropped.
constexpr size_t FAX_SLOT_MAX_BYTES = size_t{64} << 20;
constexpr size_t FAX_SLOT_STEP = 16384;

// Filled by the fax-sending module for the send report; byte-exact.
struct FaxReportInfo {
  uint32_t start;          // seconds since 1970
  uint32_t end;
  char sender[128];
  char recipient[128];
  uint32_t status;         // 0x3314: the remote station broke the connection
  char remoteId[32];       // empty when unknown
  uint16_t bitRate;
  uint16_t resolution;     // 0 normal, otherwise high
  uint16_t format;
  uint16_t pagesSent;
};
static_assert(sizeof(FaxReportInfo) == 308);
static_assert(offsetof(FaxReportInfo, sender) == 8);
static_assert(offsetof(FaxReportInfo, recipient) == 136);
static_assert(offsetof(FaxReportInfo, status) == 264);
static_assert(offsetof(FaxReportInfo, remoteId) == 268);
static_assert(offsetof(FaxReportInfo, bitRate) == 300);
static_assert(offsetof(FaxReportInfo, resolution) == 302);
static_assert(offsetof(FaxReportInfo, format) == 304);
static_assert(offsetof(FaxReportInfo, pagesSent) == 306);

// Clears the slots and binds the PDF converter ("PDF support enabled");
// returns 1. Called at every start of dialog handling.
int FaxInit();
void FaxShutdown();

// Slot index 0..255, or -1 ("fax error: no resources available").
int FaxAllocBuffer();
// Indices outside 0..255 and free slots are ignored.
void FaxFreeBuffer(int slot);
// Appends received bytes; while the slot is empty everything before the
// "Sfff" header is dropped (also a header split across blocks is found).
// 1, or 0 for a bad or free slot, no memory, or bytes dropped at the cap.
int FaxAppendData(int slot, const void* data, size_t length);
// Bytes held by a slot (0 for a bad or free slot).
size_t FaxBufferLength(int slot);
// Bytes allocated for a slot, a multiple of 16384 (0 for a bad or free slot).
size_t FaxBufferCapacity(int slot);
// The slot's data (null for a bad, free or empty slot); valid until the
// next append or the free.
const uint8_t* FaxBufferData(int slot);

// Written mask; *pages (optional) the page count, 0 on failure.
int FaxConvertData(const void* data, int length, const char* basePath, int wanted, int* pages);
// FaxConvertData of a slot's data; 0 for a bad, free or empty slot.
int FaxSaveReceived(int slot, const char* basePath, int wanted, int* pages);
// Prints a slot's SFF on a named printer; 1 when printed.
int FaxPrintReceived(int slot, const char* printer, const char* document);

// 2 TIFF, 1 SFF, 0 anything else (also null).
int FaxDataKind(const void* data);
// A fresh attempt to bind the PDF converter; 1 when it is bound. No log line.
int FaxPdfSupportCheck();
