// mailjob.h - the fax job record filled from a parsed mail.
//
// Owns nothing: pure steps of turning a received mail into a fax job, used
// by the SMTP session on its own thread. SmtpdFillJobFromMail takes what
// the mail's headers say (names, reply address, client, job GUID, sender
// id and number from the subject, client id); SmtpdTakeDocument hands the
// first TIFF, else PDF, else octet-stream (then counted as PDF) part to the
// record as its content, released from the tree so the document is held
// once.
#pragma once

#include "net/dmtp_request.h"
#include "net/smtpd/mime.h"

void SmtpdFillJobFromMail(DmtpRequest* job, const MimePart* mail);
// 1 when a document was found and moved into the record (content from
// malloc, freed by the record's owner; repeat after and max set to 5),
// 0 when the mail has none or memory is short (record unchanged).
int SmtpdTakeDocument(DmtpRequest* job, MimePart* mail);
