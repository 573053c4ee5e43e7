// A stand-in for a dialog module in the runtime tests: built like one (its
// own static copy of the common library, hidden symbols), it runs a dialog
// body that holds memory in its own frame and then either returns or ends
// the dialog through the context's service table, as a module's DlgEnd does.
#include <string>

#include "common/sysdefs.h"
#include "server/dialog_context.h"

ZUVA_EXPORT int FixtureDialogBody(DialogContext* ctx, int end);

int FixtureDialogBody(DialogContext* ctx, int end) {
  std::string held(4096, 'x');  // freed by the unwinding of the module's frame
  if (end) ctx->services.DialogEnd(ctx);
  return static_cast<int>(held.size());
}
