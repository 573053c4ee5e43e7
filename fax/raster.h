// raster.h - drawing on page images: the stand-in for the GDI calls that
// the fax and report code makes on pages.
//
// A BmpDC draws straight into its page's pixels (BmpCreateDC makes it, the
// page owns it and BmpFree deletes it): text through FreeType with the
// Liberation and DejaVu fonts, lines, filled and framed rectangles, and
// copies of one page into another. Coordinates are pixels from the top-left
// corner; right and bottom edges of rectangles are exclusive, as in GDI.
// Text on black-and-white pages (kind 0) is drawn without antialiasing so
// that the page stays pure black and white. Text is ISO-8859-1.
#pragma once

#include <cstdint>

#include "fax/bmppage.h"

// Makes the page drawable; 1 at once when it already is, 0 on failure.
int BmpCreateDC(BmpPage* page);
void BmpDeleteDC(BmpDC* dc);

// Copies `page` (from its origin; cx, cy below 0 mean its own size) to
// (x, y) of the target. A null target stands for the display, which this
// system does not have: the page is made drawable and nothing is copied.
void BmpDrawImage(BmpDC* target, int x, int y, int cx, int cy, BmpPage* page);
void BmpDraw(BmpDC* target, int x, int y, BmpPage* page);

// Selects a font by face name ("Arial", "Times New Roman", "Courier New",
// "DejaVu Sans", ... ; unknown names fall back to a sans face) and cell
// height in pixels. 1/0.
int BmpSelectFont(BmpDC* dc, const char* face, int pixelHeight, bool bold, bool italic);
void BmpSetTextColour(BmpDC* dc, uint32_t colour);
void BmpSetAntialias(BmpDC* dc, bool on);
// Draws text with its cell's top-left corner at (x, y); returns the advance
// in pixels (0 without a font).
int BmpTextOut(BmpDC* dc, int x, int y, const char* text);
int BmpTextWidth(BmpDC* dc, const char* text);

void BmpLine(BmpDC* dc, int x1, int y1, int x2, int y2, uint32_t colour, int penWidth);
void BmpFillRect(BmpDC* dc, int left, int top, int right, int bottom, uint32_t colour);
void BmpFrameRect(BmpDC* dc, int left, int top, int right, int bottom, uint32_t colour);
