// faxrender.h - renders documents of any printable type into a fax TIFF.
//
// Used like a fax service: connect, take the default job parameters, name
// the TIFF to write as the recipient and send the document. The type is
// taken from the document's content: PDF goes through libtessel.so of the
// program folder, PostScript through ghostscript, TIFF and PNG through the
// suite's readers and TIFF writer; every other type that the CUPS filter
// chain turns into PDF (cupsfilter: images, plain text, whatever filters
// the machine has) is converted to PDF and rendered as one. A type no
// filter takes is refused with FAXRENDER_INVALID_DATA. The send only
// starts the rendering: a worker process renders into a temporary file
// beside the recipient path and renames it over that path when done, so a
// reader never sees half a TIFF; its exit status says whether it did
// (FaxRenderWait). The worker leads a process group of its own with its
// converters and ends that group after FAXRENDER_WORKER_SECONDS. Nothing
// here throws or writes a log line.
#pragma once

#include <sys/types.h>

#include "common/sysdefs.h"

enum : int {
  FAXRENDER_OK = 0,
  FAXRENDER_FAILED = 1,          // the document cannot be read or no worker started
  FAXRENDER_INVALID_DATA = 13,   // no renderer for the document's type
};

enum : int { FAXRENDER_WORKER_SECONDS = 60 };

struct FaxRenderJob {
  char recipient[ZUVA_MAX_PATH];  // path of the TIFF to write
  int scheduleNow;                // 1: start at once (the only schedule)
};

struct FaxRenderConnection;

// Null when the type recogniser cannot be set up.
FaxRenderConnection* FaxRenderConnect();
void FaxRenderClose(FaxRenderConnection* connection);
// The defaults: no recipient, schedule now. 1/0.
int FaxRenderGetJobDefaults(FaxRenderConnection* connection, FaxRenderJob* job);
// Starts rendering document for the job; FAXRENDER_OK when the worker runs,
// its pid then in *worker (when given) for FaxRenderWait. The caller is the
// worker's parent and reaps it through FaxRenderWait; a caller that does
// not wait leaves that to its own end.
int FaxRenderSendDocument(FaxRenderConnection* connection, const char* document,
                          const FaxRenderJob* job, pid_t* worker = nullptr);

enum : int {
  FAXRENDER_WORKER_RUNNING = -1,  // still at work when the wait ended
  FAXRENDER_WORKER_FAILED = 0,    // ended without the TIFF (or no such worker)
  FAXRENDER_WORKER_DONE = 1,      // the TIFF is at the recipient path
  FAXRENDER_WORKER_TIMED_OUT = 2, // ended by its own time limit (or killed)
};
// Waits up to milliseconds for the worker to end and reaps it when it did.
int FaxRenderWait(pid_t worker, int milliseconds);

// The renderer kinds by content; exposed for the tests of the type rule.
enum FaxRenderKind : int {
  FAXRENDER_KIND_NONE = 0,
  FAXRENDER_KIND_PDF,
  FAXRENDER_KIND_POSTSCRIPT,
  FAXRENDER_KIND_TIFF,
  FAXRENDER_KIND_PNG,
  FAXRENDER_KIND_FILTER,  // to PDF through the CUPS filter chain first
};
FaxRenderKind FaxRenderKindOf(FaxRenderConnection* connection, const char* document);
