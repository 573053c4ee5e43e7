// imgprint.cpp - pages to a CUPS job through a PDF laid out on the sheet.
//
// Where the spooler interface of the original design drew each page on a
// printer device context, the pages here are laid out into one PDF
// document at the same place and scale and sent as one job; CUPS filters
// turn it into what the printer speaks.
#include "fax/imgprint.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/profile.h"
#include "fax/pdfwrite.h"
#include "fax/tiffpages.h"
#include "platform/print/print.h"

namespace {

struct Placement {
  PrintMediaInfo media;
  double scale;  // points per page pixel
  double x;      // left edge of every image
};

void Place(const PdfLayout* layout, const BmpPage* page, int, double* x, double* y, double* w, double* h) {
  const auto* p = static_cast<const Placement*>(layout->context);
  *w = page->width * p->scale;
  *h = page->height * p->scale;
  *x = p->x;
  // Drawing starts at the top of the printable area.
  *y = p->media.length - p->media.top - *h;
}

}  // namespace

int ImgPrintPagesMode(const BmpPage* pages, int count, const char* printer, const char* docName, int printMode) {
  if (!pages || count <= 0 || pages[0].width <= 0) return 0;
  PrintDest* dest = PrintOpen(printer);
  if (!dest) {
    const char* text = "no printer name";
    unsigned code = EINVAL;
    if (printer && *printer) code = PrintLastError(&text);
    LogWrite("%s %u %s", "print error: CreateDC():", code, text ? text : "");
    return 0;
  }
  Placement place;
  PrintMedia(dest, &place.media);
  double printable;
  if (printMode == 1) {
    printable = place.media.width;  // the whole sheet
    place.x = 0;
  } else {
    printable = place.media.width - place.media.left - place.media.right;
    place.x = place.media.left;
  }
  place.scale = printable / pages[0].width;
  PdfLayout layout{place.media.width, place.media.length, Place, &place};

  char* data = nullptr;
  size_t length = 0;
  FILE* mem = open_memstream(&data, &length);
  int ok = mem && PdfWriteLayout(mem, pages, count, &layout);
  if (mem) ok = fclose(mem) == 0 && ok;
  int job = 0;
  if (ok) job = PrintSubmit(dest, docName ? docName : "", "application/pdf", data, length);
  free(data);
  if (job <= 0) {
    const char* text = "";
    unsigned code = PrintLastError(&text);
    LogWrite("print error: StartDoc() returned %d", job);
    LogWrite("%s %u %s", "print error:", code, text ? text : "");
  }
  PrintClose(dest);
  return job > 0 ? 1 : 0;
}

int ImgPrintPages(const BmpPage* pages, int count, const char* printer, const char* docName) {
  return ImgPrintPagesMode(pages, count, printer, docName, ProfileGetInt("main", "printmode"));
}

int ImgPrintTest() {
  BmpPage* pages = nullptr;
  int n = TiffReadPages(&pages, "test.tif");
  LogWrite("pic = %d", n);
  if (n <= 0) return 0;
  int rc = ImgPrintPages(pages, n, "Microsoft XPS Document Writer", "test");
  LogWrite("PrintDoc = %d", rc);
  BmpFreeArray(pages, n);
  return rc;
}
