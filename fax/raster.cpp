// raster.cpp - drawing into page pixels: FreeType text, lines, rectangles,
// page copies.
//
// One FreeType library per DC keeps DCs independent between threads (pages
// belong to one thread). Glyphs are rendered monochrome for black-and-white
// pages and with 8-bit coverage otherwise, blended over the page.
#include "fax/raster.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/log.h"

// Draws text, rectangles, lines and page copies straight into the 32-bit pixels of a page. A page
// gets its drawing context from BmpCreateDC, and the other calls reach the pixels through that
// context. BmpSelectFont must succeed before text appears, because it creates the FreeType library
// on first use and leaves the face that TextRun then measures or renders with. Colour,
// antialiasing and face stay in the context until changed. Pixel writes are clipped to the page,
// and the drawing functions that take a colour keep the top byte of the pixels they change.
struct BmpDC {
  BmpPage* page = nullptr;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  uint32_t textColour = 0xFF000000u;
  bool antialias = false;
};

namespace {

// The position in file is the style number that BmpSelectFont computes, so the order regular,
// bold, italic, bold italic must not change.
struct FontEntry {
  const char* name;
  const char* file[4];  // regular, bold, italic, bold italic
};

constexpr const char* kLib = "/usr/share/fonts/truetype/liberation/";
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";

// The first entry is the fallback for unknown names. A name beginning with D is looked up in the
// DejaVu folder and others in the Liberation folder, so a new family has to fit that test.
const FontEntry kFonts[] = {
    {"Arial", {"LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf", "LiberationSans-Italic.ttf",
               "LiberationSans-BoldItalic.ttf"}},
    {"Times New Roman", {"LiberationSerif-Regular.ttf", "LiberationSerif-Bold.ttf",
                         "LiberationSerif-Italic.ttf", "LiberationSerif-BoldItalic.ttf"}},
    {"Courier New", {"LiberationMono-Regular.ttf", "LiberationMono-Bold.ttf",
                     "LiberationMono-Italic.ttf", "LiberationMono-BoldItalic.ttf"}},
    {"DejaVu Sans", {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                     "DejaVuSans-BoldOblique.ttf"}},
    {"DejaVu Serif", {"DejaVuSerif.ttf", "DejaVuSerif-Bold.ttf", "DejaVuSerif-Italic.ttf",
                      "DejaVuSerif-BoldItalic.ttf"}},
    {"DejaVu Sans Mono", {"DejaVuSansMono.ttf", "DejaVuSansMono-Bold.ttf",
                          "DejaVuSansMono-Oblique.ttf", "DejaVuSansMono-BoldOblique.ttf"}},
};

// Mixes colour into the pixel by cover out of 255, rounding to nearest through the added 127.
// Black over white at cover 128 gives (255 * 127 + 127) / 255 = 127 per channel.
inline void Blend(uint32_t* px, uint32_t colour, unsigned cover) {
  if (cover >= 255) {
    *px = (*px & 0xFF000000u) | (colour & 0x00FFFFFFu);
    return;
  }
  uint32_t out = *px & 0xFF000000u;
  for (int s = 0; s < 24; s += 8) {
    unsigned d = (*px >> s) & 0xFF, c = (colour >> s) & 0xFF;
    out |= ((d * (255 - cover) + c * cover + 127) / 255) << s;
  }
  *px = out;
}

// Clips one pixel at a time, so a line may start, end or run outside the page.
void PutPixel(BmpPage* p, int x, int y, uint32_t colour) {
  uint32_t* row = BmpRow(p, y);
  if (row && x >= 0 && x < p->width) row[x] = (row[x] & 0xFF000000u) | (colour & 0x00FFFFFFu);
}

}  // namespace

int BmpCreateDC(BmpPage* page) {
  // The page code deletes the contexts of the pages it frees.
  static const bool deleterSet = (BmpSetDCDeleter(BmpDeleteDC), true);
  (void)deleterSet;
  // A page without pixels is refused, since drawing writes to them directly.
  if (!page) return 0;
  if (page->dc) return 1;
  if (!page->pixels) {
    LogWrite("BmpCreateDC: CreateCompatibleDC: error %u", 22u);
    return 0;
  }
  auto* dc = new (std::nothrow) BmpDC;
  if (!dc) {
    LogWrite("BmpCreateDC: CreateCompatibleDC: error %u", 12u);
    return 0;
  }
  dc->page = page;
  // Sets only the starting value; BmpSetAntialias can override it for later text.
  dc->antialias = page->kind != 0;
  page->dc = dc;
  return 1;
}

// The page's own dc pointer is not cleared here, so whoever calls this must drop or reset it too.
// The face goes before the library because FT_Done_FreeType also destroys the faces still open in
// it.
void BmpDeleteDC(BmpDC* dc) {
  if (!dc) return;
  if (dc->face) FT_Done_Face(dc->face);
  if (dc->lib) FT_Done_FreeType(dc->lib);
  delete dc;
}

void BmpDrawImage(BmpDC* target, int x, int y, int cx, int cy, BmpPage* page) {
  if (!page || !BmpCreateDC(page)) return;
  // Copying a page onto itself is refused; the row copies use memcpy, which does not allow
  // overlapping memory.
  if (!target || !target->page || target->page == page) return;
  if (cx < 0) cx = page->width;
  if (cy < 0) cy = page->height;
  cx = std::min(cx, page->width);
  cy = std::min(cy, page->height);
  BmpPage* dst = target->page;
  // A negative x cuts columns off the left of the source instead: x = -10 copies from source
  // column 10 to target column 0.
  int sx0 = std::max(0, -x), x0 = std::max(0, x);
  int w = std::min(cx - sx0, dst->width - x0);
  if (w <= 0) return;
  for (int r = std::max(0, -y); r < cy; ++r) {
    uint32_t* to = BmpRow(dst, y + r);
    // Rows above the target were skipped by the loop's start, so a null row means the bottom edge
    // is passed and no later row can fit.
    if (!to) break;
    memcpy(to + x0, BmpRow(page, r) + sx0, static_cast<size_t>(w) * 4);
  }
}

void BmpDraw(BmpDC* target, int x, int y, BmpPage* page) { BmpDrawImage(target, x, y, -1, -1, page); }

int BmpSelectFont(BmpDC* dc, const char* face, int pixelHeight, bool bold, bool italic) {
  if (!dc || pixelHeight <= 0) return 0;
  if (!dc->lib && FT_Init_FreeType(&dc->lib) != 0) {
    dc->lib = nullptr;
    LogWrite("error: FreeType cannot be initialised");
    return 0;
  }
  const FontEntry* entry = &kFonts[0];
  for (const auto& f : kFonts) {
    if (face && strcasecmp(face, f.name) == 0) entry = &f;
  }
  // Bold adds 1 and italic 2, so bold italic picks file[3].
  int style = (bold ? 1 : 0) + (italic ? 2 : 0);
  char path[260];
  snprintf(path, sizeof path, "%s%s", entry->name[0] == 'D' ? kDejaVu : kLib, entry->file[style]);
  FT_Face ff = nullptr;
  if (FT_New_Face(dc->lib, path, 0, &ff) != 0) {
    LogWrite("error: font file <%s> cannot be loaded", path);
    return 0;
  }
  // GDI cell height: ascent plus descent equal the requested height.
  FT_Size_RequestRec req = {};
  req.type = FT_SIZE_REQUEST_TYPE_CELL;
  // FreeType takes the height in 1/64 pixel, so 20 pixels are requested as 1280.
  req.height = static_cast<FT_Long>(pixelHeight) * 64;
  if (FT_Request_Size(ff, &req) != 0) {
    FT_Done_Face(ff);
    return 0;
  }
  // The old face is released only once the new one is loaded and sized, so a failed selection
  // leaves the previous font usable.
  if (dc->face) FT_Done_Face(dc->face);
  dc->face = ff;
  return 1;
}

void BmpSetTextColour(BmpDC* dc, uint32_t colour) {
  if (dc) dc->textColour = colour;
}

void BmpSetAntialias(BmpDC* dc, bool on) {
  if (dc) dc->antialias = on;
}

// Measuring and drawing share this loop, so BmpTextWidth returns the same advance that BmpTextOut
// moves the pen by. The pen starts at 0 and x is added only when placing a glyph.
static int TextRun(BmpDC* dc, int x, int y, const char* text, bool draw) {
  if (!dc || !dc->face || !text) return 0;
  FT_Face f = dc->face;
  // Rounds the 1/64 pixel ascent up to whole pixels: 1157 becomes 19. Adding it to y turns the
  // cell's top edge into the baseline.
  int ascent = static_cast<int>((f->size->metrics.ascender + 63) >> 6);
  int pen = 0;
  FT_UInt prev = 0;
  FT_Int32 flags = FT_LOAD_DEFAULT | (dc->antialias ? 0 : FT_LOAD_TARGET_MONO);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    // ISO-8859-1 bytes are their own Unicode code points.
    FT_UInt gi = FT_Get_Char_Index(f, *p);
    if (prev && gi && FT_HAS_KERNING(f)) {
      FT_Vector k;
      if (FT_Get_Kerning(f, prev, gi, FT_KERNING_DEFAULT, &k) == 0) pen += static_cast<int>(k.x >> 6);
    }
    prev = gi;
    // A glyph that fails to load adds no advance and the text goes on with the next character.
    if (FT_Load_Glyph(f, gi, flags) != 0) continue;
    FT_GlyphSlot g = f->glyph;
    if (draw) {
      if (FT_Render_Glyph(g, dc->antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) == 0) {
        const FT_Bitmap& bm = g->bitmap;
        int gx = x + pen + g->bitmap_left, gy = y + ascent - g->bitmap_top;
        for (unsigned r = 0; r < bm.rows; ++r) {
          uint32_t* row = BmpRow(dc->page, gy + static_cast<int>(r));
          // Skips instead of stopping, because a glyph that begins above the page can still have
          // lower rows on it.
          if (!row) continue;
          const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
          for (unsigned c = 0; c < bm.width; ++c) {
            int px = gx + static_cast<int>(c);
            if (px < 0 || px >= dc->page->width) continue;
            // Monochrome bitmaps hold eight pixels a byte, leftmost in the highest bit: column 10
            // is bit 5 of byte 1. Multiplying by 255 turns the bit into full or no coverage.
            unsigned cover = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((src[c >> 3] >> (7 - (c & 7))) & 1) * 255
                                                                  : src[c];
            if (cover) Blend(&row[px], dc->textColour, cover);
          }
        }
      }
    }
    pen += static_cast<int>((g->advance.x + 32) >> 6);
  }
  return pen;
}

int BmpTextOut(BmpDC* dc, int x, int y, const char* text) { return TextRun(dc, x, y, text, true); }

int BmpTextWidth(BmpDC* dc, const char* text) { return TextRun(dc, 0, 0, text, false); }

// Clipping comes first, so the loops need no further tests; an empty or reversed rectangle draws
// nothing.
void BmpFillRect(BmpDC* dc, int left, int top, int right, int bottom, uint32_t colour) {
  if (!dc) return;
  BmpPage* p = dc->page;
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, p->width);
  bottom = std::min(bottom, p->height);
  for (int y = top; y < bottom; ++y) {
    uint32_t* row = BmpRow(p, y);
    for (int x = left; x < right; ++x) row[x] = (row[x] & 0xFF000000u) | (colour & 0x00FFFFFFu);
  }
}

// Draws four one-pixel strips inside the rectangle. The right and bottom strips sit at right - 1
// and bottom - 1 because those edges are exclusive.
void BmpFrameRect(BmpDC* dc, int left, int top, int right, int bottom, uint32_t colour) {
  if (!dc || right <= left || bottom <= top) return;
  BmpFillRect(dc, left, top, right, top + 1, colour);
  BmpFillRect(dc, left, bottom - 1, right, bottom, colour);
  BmpFillRect(dc, left, top, left + 1, bottom, colour);
  BmpFillRect(dc, right - 1, top, right, bottom, colour);
}

void BmpLine(BmpDC* dc, int x1, int y1, int x2, int y2, uint32_t colour, int penWidth) {
  if (!dc) return;
  if (penWidth < 1) penWidth = 1;
  // Bresenham; like GDI the end point itself is not drawn.
  int dx = std::abs(x2 - x1), sx = x1 < x2 ? 1 : -1;
  int dy = -std::abs(y2 - y1), sy = y1 < y2 ? 1 : -1;
  int err = dx + dy;
  // The pen is a square around the line's point: width 3 covers offsets -1 to 1, width 2 covers 0
  // to 1.
  int half = (penWidth - 1) / 2;
  // A line whose two ends are equal draws nothing, whatever its pen width.
  while (x1 != x2 || y1 != y2) {
    for (int oy = -half; oy < penWidth - half; ++oy)
      for (int ox = -half; ox < penWidth - half; ++ox) PutPixel(dc->page, x1 + ox, y1 + oy, colour);
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x1 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y1 += sy;
    }
  }
}
