// print.cpp - destinations, media and jobs through libcups.
//
// libcups keeps its connection and last error per thread; every call here
// uses the default connection of the calling thread.
#include "platform/print/print.h"

#include <cups/cups.h>

#include <cstring>

struct PrintDest {
  cups_dest_t* dest = nullptr;
  cups_dinfo_t* info = nullptr;
};

PrintDest* PrintOpen(const char* name) {
  if (!name || !*name) {
    // An empty name would select the default destination; the callers
    // always name the printer they mean.
    return nullptr;
  }
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name, nullptr);
  if (!dest) return nullptr;
  auto* d = new PrintDest;
  d->dest = dest;
  d->info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
  return d;
}

void PrintClose(PrintDest* d) {
  if (!d) return;
  if (d->info) cupsFreeDestInfo(d->info);
  cupsFreeDests(1, d->dest);
  delete d;
}

static double Points(int hundredthsMm) { return hundredthsMm * 72.0 / 2540.0; }

int PrintMedia(PrintDest* d, PrintMediaInfo* m) {
  if (!m) return 0;
  *m = PrintMediaInfo{595.3, 841.9, 0, 0, 0, 0};
  if (!d || !d->info) return 0;
  cups_size_t size;
  if (!cupsGetDestMediaDefault(CUPS_HTTP_DEFAULT, d->dest, d->info, 0, &size)) return 0;
  if (size.width <= 0 || size.length <= 0) return 0;
  m->width = Points(size.width);
  m->length = Points(size.length);
  m->left = Points(size.left);
  m->right = Points(size.right);
  m->top = Points(size.top);
  m->bottom = Points(size.bottom);
  return 1;
}

int PrintSubmit(PrintDest* d, const char* title, const char* format, const void* data, size_t length) {
  if (!d || !d->info || !data) return 0;
  int job = 0;
  if (cupsCreateDestJob(CUPS_HTTP_DEFAULT, d->dest, d->info, &job, title ? title : "", 0, nullptr) != IPP_STATUS_OK ||
      job <= 0)
    return 0;
  bool ok = cupsStartDestDocument(CUPS_HTTP_DEFAULT, d->dest, d->info, job, title ? title : "", format, 0, nullptr,
                                  1) == HTTP_STATUS_CONTINUE;
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; ok && done < length;) {
    size_t n = length - done < 65536 ? length - done : 65536;
    ok = cupsWriteRequestData(CUPS_HTTP_DEFAULT, p + done, n) == HTTP_STATUS_CONTINUE;
    done += n;
  }
  // Finishing reads the scheduler's answer; it must run even after a
  // failed write so that the connection stays usable.
  ipp_status_t finished = cupsFinishDestDocument(CUPS_HTTP_DEFAULT, d->dest, d->info);
  if (!ok || finished > IPP_STATUS_OK_CONFLICTING) {
    cupsCancelDestJob(CUPS_HTTP_DEFAULT, d->dest, job);
    return 0;
  }
  return job;
}

unsigned PrintLastError(const char** text) {
  if (text) *text = cupsLastErrorString();
  return static_cast<unsigned>(cupsLastError());
}
