// pngpages.cpp - PNG writer and reader over libpng.
//
// libpng reports errors by longjmp; everything that must be released
// afterwards is held outside the setjmp frame. The reader checks the image
// size against the page limits before any row is allocated.
#include "fax/pngpages.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "fax/faxfile.h"
#include "fax/faxversion.h"

namespace {

// Carries the error text across the longjmp. It lives in PngPageFile::Write, above the frame that
// is jumped to, and is still readable after WriteBody has returned.
struct WriteState {
  char message[256] = "";
};

// Copies the message before jumping, as libpng may have built it in a buffer of its own. libpng
// requires that an error handler does not return, hence the jump to the setjmp in WriteBody.
void WriteError(png_structp png, png_const_charp msg) {
  auto* st = static_cast<WriteState*>(png_get_error_ptr(png));
  snprintf(st->message, sizeof st->message, "%s", msg ? msg : "");
  png_longjmp(png, 1);
}

void Silent(png_structp, png_const_charp) {}

// Keeps no message: a reader failure reaches the caller just as -1.
void ReadError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Returning 0 tells libpng that the chunk was not handled here, so its own rules for unknown
// chunks apply.
int IgnoreChunk(png_structp, png_unknown_chunkp) { return 0; }

}  // namespace

static bool WriteBody(png_structp png, png_infop info, FILE* fp, const BmpPage* page, int f, int ow, int oh,
                      char* software) {
  // Built before setjmp, so the return after an error jump still destroys it normally.
  std::vector<uint32_t> line(static_cast<size_t>(ow));
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_init_io(png, fp);
  png_set_IHDR(png, info, static_cast<png_uint_32>(ow), static_cast<png_uint_32>(oh), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_text text = {};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>("Software");
  text.text = software;
  // Set before png_write_info, which places the text ahead of the image data.
  png_set_text(png, info, &text, 1);
  png_write_info(png, info);
  png_set_bgr(png);
  // Each output pixel averages a square of f by f source pixels, so f = 2 divides each sum by 4.
  const unsigned area = static_cast<unsigned>(f * f);
  for (int y = 0; y < oh; ++y) {
    if (f == 1) {
      memcpy(line.data(), BmpRow(page, y), static_cast<size_t>(ow) * 4);
    } else {
      for (int x = 0; x < ow; ++x) {
        unsigned sum[4] = {0, 0, 0, 0};
        for (int dy = 0; dy < f; ++dy) {
          // Because ow and oh were rounded down, the last square still ends inside the page;
          // leftover columns and rows at the right and bottom are not read.
          const uint32_t* row = BmpRow(page, y * f + dy) + x * f;
          for (int dx = 0; dx < f; ++dx)
            for (int s = 0; s < 4; ++s) sum[s] += (row[dx] >> (8 * s)) & 0xFF;
        }
        // All four bytes, alpha included, are averaged separately and rounded down: blue values
        // 10, 20, 30 and 41 add up to 101 and give 25.
        line[x] = (sum[0] / area) | ((sum[1] / area) << 8) | ((sum[2] / area) << 16) | ((sum[3] / area) << 24);
      }
    }
    // Words are stored little-endian: blue, green, red, alpha bytes.
    png_write_row(png, reinterpret_cast<png_const_bytep>(line.data()));
  }
  png_write_end(png, info);
  return true;
}

PngPageFile::~PngPageFile() { delete file_; }

// Writes the page to the pending output file and stops short of Commit, so the caller decides
// whether it appears. A file left pending by an earlier call is dropped first.
bool PngPageFile::Write(const char* path, const BmpPage* page, int maxW, int maxH) {
  delete file_;
  file_ = nullptr;
  if (!path || !page || !page->pixels) return false;
  // Finds the smallest whole factor that fits both limits; a limit of 0 or less is ignored. A
  // width of 1728 with maxW 800 gives 864 at f = 2, still too wide, so f becomes 3 and the width
  // 576.
  int f = 1;
  while ((maxW > 0 && page->width / f > maxW) || (maxH > 0 && page->height / f > maxH)) ++f;
  const int ow = page->width / f, oh = page->height / f;
  // A very narrow page can shrink to nothing: 3 x 5000 with maxH 1000 needs f = 5, and 3 / 5 is 0.
  if (ow <= 0 || oh <= 0) return false;
  file_ = new FaxOutFile;
  if (!file_->Open(path) || !file_->Stream()) {
    LogWrite("file write error: can't open <%s>", path);
    delete file_;
    file_ = nullptr;
    return false;
  }
  WriteState st;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &st, WriteError, Silent);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Covers both allocations failing; the destroy call accepts a null png.
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    LogWrite("PNG file write error: %s", "out of memory");
    delete file_;
    file_ = nullptr;
    return false;
  }
  char software[64];
  FaxSoftwareText(software, sizeof software);
  const bool ok = WriteBody(png, info, file_->Stream(), page, f, ow, oh, software);
  // Reached after success and after an error jump alike, since WriteBody turns the jump into a
  // plain return.
  png_destroy_write_struct(&png, &info);
  if (!ok) {
    LogWrite("PNG file write error: %s", st.message);
    delete file_;  // the temporary file goes with it
    file_ = nullptr;
    return false;
  }
  return true;
}

// Gives up the file whatever the outcome, so a second call returns 0 until Write has succeeded
// again.
int PngPageFile::Commit() {
  if (!file_) return 0;
  const bool ok = file_->Commit();
  delete file_;
  file_ = nullptr;
  if (!ok) {
    LogWrite("PNG file write error: %s", "write failed");
    return 0;
  }
  return 1;
}

// Reads only pages[0], so an array of one page is enough.
int PngWritePages(const char* path, const BmpPage* pages, int maxW, int maxH) {
  if (!path || !pages || !pages[0].pixels) return 0;
  PngPageFile file;
  return file.Write(path, &pages[0], maxW, maxH) ? file.Commit() : 0;
}

// Buffers live in the caller: a longjmp out of libpng skips destructors.
static int ReadBody(png_structp png, png_infop info, FILE* fp, BmpPage* page, std::vector<uint8_t>& row,
                    std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png)) != 0) return -1;
  png_init_io(png, fp);
  // ImgLoadFile has already read the 8 signature bytes, so libpng must not expect them again.
  png_set_sig_bytes(png, 8);
  png_set_read_user_chunk_fn(png, nullptr, IgnoreChunk);
  // Makes png_read_info fail on an oversized header, before any memory is sized from it.
  png_set_user_limits(png, BMP_MAX_SIDE, BMP_MAX_SIDE);
  png_read_info(png, info);
  // These conversions bring every PNG kind to 8 bits per channel: 16-bit samples are cut, small
  // ones widened, palettes turned into RGB and transparency into alpha. What is left is 1 to 4
  // channels.
  png_set_strip_16(png);
  png_set_packing(png);
  png_set_expand(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  // Must follow the conversions and precede the queries below, which then describe the converted
  // rows instead of those in the file.
  png_read_update_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  const int channels = png_get_channels(png, info);
  const bool accepted = depth == 8 && type != PNG_COLOR_TYPE_PALETTE && channels >= 1 && channels <= 4 &&
                        static_cast<size_t>(w) * h <= BMP_MAX_PIXELS;
  // The page starts unfilled because the loop below sets every pixel; if reading fails before
  // that, ImgLoadFile frees it.
  if (accepted && BmpInitPageUnfilled(page, static_cast<int>(w), static_cast<int>(h))) {
    const size_t stride = png_get_rowbytes(png, info);
    // Despite its name, row holds the whole image: an interlaced PNG is read in several passes
    // over all rows, so png_read_image needs them all at once.
    row.resize(stride * h);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = row.data() + y * stride;
    png_read_image(png, rows.data());
    for (png_uint_32 y = 0; y < h; ++y) {
      uint32_t* out = BmpRow(page, static_cast<int>(y));
      const uint8_t* in = rows[y];
      for (png_uint_32 x = 0; x < w; ++x, in += channels) {
        switch (channels) {
          // The alpha byte is widened to unsigned first, since a value of 128 or more shifted by
          // 24 would overflow an int.
          case 4: out[x] = in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<uint32_t>(in[3]) << 24); break;
          case 3: out[x] = in[0] | (in[1] << 8) | (in[2] << 16) | 0xFF000000u; break;
          // Multiplying by 0x010101 repeats the grey level in blue, green and red: 0x80 becomes
          // 0x808080.
          case 2: out[x] = in[0] * 0x010101u | (static_cast<uint32_t>(in[1]) << 24); break;
          default: out[x] = in[0] * 0x010101u | 0xFF000000u; break;
        }
      }
    }
    // Errors in the chunks after the pixels still jump back and fail the load, even though the
    // page is complete by then.
    png_read_end(png, nullptr);
    return 1;
  }
  return -1;
}

// Returns 1 with a page that the caller owns, to be released with BmpFree and then free, or -1
// with *result null if result and path were given.
int ImgLoadFile(BmpPage** result, const char* path) {
  if (!result || !path) return -1;
  *result = nullptr;
  FILE* fp = fopen(path, "rb");
  if (!fp) return -1;
  unsigned char sig[8];
  if (fread(sig, 1, 8, fp) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
    fclose(fp);
    return -1;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ReadError, Silent);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    fclose(fp);
    return -1;
  }
  // Zeroed so that BmpFree can be called below even when ReadBody failed before giving the page
  // any pixels.
  BmpPage* page = static_cast<BmpPage*>(calloc(1, sizeof(BmpPage)));
  std::vector<uint8_t> row;
  std::vector<png_bytep> rows;
  const int rc = page ? ReadBody(png, info, fp, page, row, rows) : -1;
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(fp);
  if (rc != 1) {
    if (page) BmpFree(page);
    free(page);
    return -1;
  }
  *result = page;
  return 1;
}
