// joblogin.cpp - the log-in of a job record's user (see joblogin.h).
#include "dialog/ortel/joblogin.h"

#include <cstring>

#include "common/log.h"
#include "common/loginguard.h"
#include "dialog/runtime/dlgsql.h"
#include "dialog/runtime/jobguard.h"

namespace {

// The runtime leaves a password that does not fit the record empty; an
// empty `pass` would then match it. Such an account takes no password.
bool StoredPasswordFits(DialogContext* ctx, const char* user) {
  dlg::Rows r(ctx, dlg::Sql("SELECT dbpassword FROM account WHERE dbusername = ").Value(user));
  return !r.Next() || strlen(r.Text("dbpassword")) < sizeof(DlgAccount{}.dbpassword);
}

int CheckPassword(DialogContext* ctx, const DmtpRequest* request, DlgAccount* out) {
  const char* name = ctx->ruleName;
  if (!DlgGetAccount(ctx, out, "dbusername", request->user)) {
    LogWrite("%s: user <%s> not found", name, request->user);
    return DMTP_UNAUTHORIZED;
  }
  if (!StoredPasswordFits(ctx, request->user)) {
    LogWrite("%s: stored password of user <%s> is too long, password log-in refused", name, request->user);
    return DMTP_UNAUTHORIZED;
  }
  if (!LoginPasswordEqual(out->dbpassword, request->pass)) {
    LogWrite("%s: wrong password", name);
    return DMTP_UNAUTHORIZED;
  }
  return 0;
}

// An unknown user counts as a failure too: names are guessed as well.
int PasswordLogin(DialogContext* ctx, const DmtpRequest* request, DlgAccount* out) {
  sockaddr_storage peer;
  const socklen_t length = DlgJobPeer(request, &peer);
  LoginAttempt attempt(reinterpret_cast<const sockaddr*>(&peer), length, DlgJobLoginStop, ctx);
  if (!attempt.Admitted()) {
    LogWrite("%s: log-in given up (dialog ends)", ctx->ruleName);
    return DMTP_UNAUTHORIZED;
  }
  const int result = CheckPassword(ctx, request, out);
  attempt.Checked(result == 0);
  if (result) memset(out, 0, sizeof *out);
  return result;
}

}  // namespace

int DlgJobLogin(DialogContext* ctx, const DmtpRequest* request, DlgAccount* out) {
  const char* name = ctx->ruleName;
  memset(out, 0, sizeof *out);
  if (request->version < DMTP_V20) return PasswordLogin(ctx, request, out);
  if (request->authType == 1) {
    if (!(request->options & DMTP_OPT_RUN_QUEUED)) return PasswordLogin(ctx, request, out);
    // A queued job being run: the queue entered it for this account.
    if (!DlgGetAccount(ctx, out, "userid", request->user)) {
      LogWrite("%s: userid <%s> not found", name, request->user);
      return DMTP_FORBIDDEN;
    }
    return 0;
  }
  if (request->authType == 2) {
    if (!DlgConfigGetBool(ctx, "boolUseAD")) {
      LogWrite("%s: IWA login not possible, enable AD", name);
      return DMTP_FORBIDDEN;
    }
    if (!request->iwa_sid[0]) {
      LogWrite("%s: windows authentication failed", name);
      return DMTP_UNAUTHORIZED;
    }
    const int profile = ctx->services.DialogAdProfileStatus(ctx);
    if (profile < 0) {
      LogWrite("%s: AD profile not configured", name);
      return DMTP_FORBIDDEN;
    }
    if (profile == 0) {
      LogWrite("%s: error retrieving AD information from server", name);
      return DMTP_FORBIDDEN;
    }
    if (!DlgGetAccount(ctx, out, "sid", request->iwa_sid)) {
      LogWrite("%s: no AD entry for user %s/%s", name, request->iwa_domain, request->iwa_name);
      return DMTP_FORBIDDEN;
    }
    return 0;
  }
  LogWrite("%s: authentication type not understood", name);
  return DMTP_FORBIDDEN;
}
