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

#include "fax/bmppage.h"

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

// Draws the send report of an outgoing fax onto its first page and writes
// that page as base + ".report.pdf"; 1 when written.
int FaxWriteSendReport(const FaxReportInfo* info, const void* data, int length, const char* basePath);
// The report's lines (label, value) for a document of `pages` pages, in
// ISO-8859-1, as drawn by FaxWriteSendReport.
struct FaxReportLine {
  const char* label;
  char value[300];
};
enum : int { FAX_REPORT_LINES = 7 };
void FaxReportLines(const FaxReportInfo* info, int pages, FaxReportLine lines[FAX_REPORT_LINES]);

// TIFF documents as SFF for sending: the SFF data in a new buffer (free()),
// its length and page count, or null (logged). Pages wider than 1728 are
// scaled to that width and rows of half-height pages drawn twice, so that
// what the remote station prints keeps the document's proportions; then
// the logo, black and white, and (WithHeadline) the headline on every page.
uint8_t* FaxTiffFileToSff(const char* path, size_t* length, int* pages);
uint8_t* FaxTiffToSff(const void* data, size_t size, size_t* length, int* pages);
// PDF data as SFF for sending, rendered through the converter first.
uint8_t* FaxPdfToSff(const void* data, size_t size, size_t* length, int* pages);
uint8_t* FaxTiffFileToSffWithHeadline(const char* path, size_t* length, int* pages, const char* left,
                                      const char* centre);
// The TIFF at source with the headline on every page, written to dest; 1/0.
int CopyTIFFWithHeadline(const char* dest, const char* source, const char* left, const char* centre);

// Blends the program's logo (<program folder>/<program name>.png; modules
// use the program's) into the top left corner of every page; 1 when a logo
// was found and applied.
int FaxStampLogo(BmpPage* pages, int count);
// The same with the logo file given.
int FaxStampLogoFile(BmpPage* pages, int count, const char* pngPath);
