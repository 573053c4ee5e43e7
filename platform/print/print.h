// print.h - printing through the CUPS spooler.
//
// The suite prints ready-made documents: PrintOpen finds a destination by
// name on the CUPS server of the environment (CUPS_SERVER, else the local
// scheduler), PrintMedia tells its default sheet and printable margins, and
// PrintSubmit sends one document as one job under a title. Failures return
// 0 or null and leave the spooler's status in PrintLastError. Handles
// belong to one thread. Called by the fax printing code (fax/imgprint).
#pragma once

#include <cstddef>

struct PrintDest;

struct PrintMediaInfo {
  // Sheet size and unprintable margins, in points (1/72 inch).
  double width, length;
  double left, right, top, bottom;
};

// A destination by name; null (PrintLastError set) when there is none.
PrintDest* PrintOpen(const char* name);
void PrintClose(PrintDest* dest);
// The destination's default media; A4 without margins when it names none.
// 1 when the destination reported its media, 0 for the fallback.
int PrintMedia(PrintDest* dest, PrintMediaInfo* media);
// One job titled `title` holding one document of MIME type `format`.
// Returns the job id (> 0), or 0 when the job was refused or failed; a job
// that fails after creation is cancelled.
int PrintSubmit(PrintDest* dest, const char* title, const char* format, const void* data, size_t length);
// The spooler's last status code and text of this thread.
unsigned PrintLastError(const char** text);
