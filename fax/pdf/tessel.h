// tessel.h - the PDF-to-TIFF converter library (libtessel.so).
//
// tessel renders every page of pdfPath at dpi (clamped to 200..1200) into
// the multi-page RGB TIFF tiffPath, one directory per page. Results: 0 done
// (also for a PDF without pages: a TIFF without directories), -1 a null
// path, 1 the PDF cannot be opened or read (encrypted files included, and
// pages too large to render, a renderer that crashed or ran past its time
// budget), 2 the TIFF cannot be created or written (no file is left then).
// The rendering runs in the child program tesselrun beside the library,
// stopped after [tessel] maxSeconds (default 120); the pages rendered at
// once hold at most [tessel] maxPixels pixels. Calls are serialised inside
// the library. The library logs into its own log file, named after it.
#pragma once

#include "common/sysdefs.h"

ZUVA_EXPORT int tessel(const char* tiffPath, const char* pdfPath, int dpi);
// Grey level (6 green + 3 red + blue) / 10 of a colour packed 0x00BBGGRR.
ZUVA_EXPORT int PdfGrayValue(unsigned int colour);

// Default and highest [tessel] maxPixels: the pixels of the pages under way
// at once, and so the largest page (256 M pixels, 768 MB of RGB).
constexpr unsigned long long TESSEL_MAX_PIXELS = 1ull << 28;
