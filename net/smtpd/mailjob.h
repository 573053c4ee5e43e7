// mailjob.h - the fax job record filled from a parsed mail.
//
// Owns nothing: pure steps of turning a received mail into a fax job, used
// by the SMTP session on its own thread. SmtpdFillJobFromMail takes what
// the mail's headers say (names, reply address, client, job GUID, sender
// id and number from the subject, client id); SmtpdTakeDocument hands the
// first TIFF, else PDF, else octet-stream (then counted as PDF) part to the
// record as its content, moved out of the tree into the caller's holder so
// the document is held once and never copied.
#pragma once

#include "net/dmtp_request.h"
#include "net/smtpd/mime.h"

#include <string>

void SmtpdFillJobFromMail(DmtpRequest* job, const MimePart* mail);
// 1 when a document was found and moved into *holder, the record's content
// pointing at its bytes (null when empty) for as long as the holder lives
// unchanged; repeat after and max set to 5. 0 when the mail has none
// (record and holder unchanged).
int SmtpdTakeDocument(DmtpRequest* job, MimePart* mail, std::string* holder);
