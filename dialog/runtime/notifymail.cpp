// notifymail.cpp - the notification mail about a stored message or fax
// (see dlgruntime.h).
//
// The body is written twice from the same steps, as plain text and as HTML,
// in ISO-8859-1. Values that come from outside (numbers, station ids, names
// of persons and jobs) are escaped in the HTML form. Texts grow with their
// parts; nothing is cut but the subject (255 characters).
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/strings.h"
#include "dialog/runtime/dlgruntime.h"
#include "dialog/runtime/dlgsql.h"
#include "net/dmtp_request.h"
#include "net/dmtp_request.h"
#include "net/mail.h"

namespace {

// Builds one notification mail and queues it for each recipient. The kind steers the wording: -1
// is a voice message, -2 a received fax, -3 a sent one, -4 an unsent one, -5 a received ticket
// fax, and from 0 on a call that was not put through, with the kind as its reason. NotifyBuildMail
// collects the recipients, forms the subject, and writes the body through Body, whose plain and
// HTML forms grow side by side in the order of the calls. The finished forms then become
// alternative parts of one message, with the attachments beside them.
bool IsFaxKind(int kind) { return kind <= -2 && kind >= -5; }

// Works byte by byte, which fits the one-byte character set; umlauts pass unchanged. The single
// quote is not escaped, so attribute values built with this must stand in double quotes.
std::string Html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Prints twice, first to measure and then into a string of that size, so the length has no fixed
// limit. A formatting error gives an empty string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list a, b;
  va_start(a, format);
  // The measuring pass uses up the first argument list, so the second pass needs a copy taken
  // beforehand.
  va_copy(b, a);
  int n = vsnprintf(nullptr, 0, format, a);
  va_end(a);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the string's own terminator.
  if (n > 0) vsnprintf(out.data(), out.size() + 1, format, b);
  va_end(b);
  return out;
}

// The two forms of the body.
struct Body {
  std::string text, html;

  // Markup passed in here would show up as text in the HTML form; tags have to be appended to html
  // directly.
  void Sentence(const std::string& s) {
    text += s;
    html += Html(s);
  }
  // The label goes into the HTML unescaped, so it must be a constant without special characters;
  // the value may be anything. The row needs the table that NotifyBuildMail opens and closes
  // around these calls.
  void Field(const char* label, const std::string& value) {
    text += std::string(label) + ":\n\t" + value + "\n\n";
    html += std::string("<tr><td class=\"label\">") + label + ":&nbsp;</td><td class=\"data\">" + Html(value) +
            "</td></tr>\n";
  }
};

// The literal is split because a hex escape takes in all hex digits that follow, and the "b" would
// be one of them. Field escapes the angle brackets for the HTML form.
const char* const kNotGiven = "<nicht \xFC" "bermittelt>";

// The texts start with a blank because they follow a finished sentence; an unlisted kind adds
// nothing.
std::string Reason(int kind) {
  switch (kind) {
    case 1: return " Der entsprechende Teilnehmer war als abwesend markiert.";
    case 2: return " Die entsprechende Telefonnummer fehlt oder war nicht zugelassen.";
    case 0x3481: return " Die entsprechende Telefonnummer war unbekannt.";
    case 0x3491: return " Der entsprechende Anschluss war besetzt.";
    case 0x3492: return " Am entsprechenden Anschluss war kein Endger\xE4t vorhanden.";
    case 0x34A2: return " Es war momentan keine Leitung frei.";
    default: return "";
  }
}

// The addresses of the contacts' lists, each once (any case).
std::vector<std::string> Recipients(const DlgContact* contacts, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++)
    for (const std::string& entry : dlg::ListEntries(contacts[i].email)) {
      if (!NotifyCheckMailAddress(entry.c_str())) continue;
      bool known = false;
      // Compares with the entries kept so far, so the first spelling met is the one used.
      for (const std::string& r : out) known = known || strcasecmp(r.c_str(), entry.c_str()) == 0;
      if (!known) out.push_back(entry);
    }
  return out;
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

// Returns the number of recipients the mail was queued for, and 0 when there is no contact or no
// mail address among them. The meaning of value depends on the kind: seconds for voice messages,
// pages for a received fax, the status code for an unsent one. Null entries in attachments are
// skipped.
int NotifyBuildMail(DialogContext* ctx, const DlgContact* contacts, int count, const char* const* attachments,
                    int attachmentCount, const char* preview, int kind, int value) {
  if (!contacts || count <= 0) return 0;
  int attached = 0;
  for (int i = 0; i < attachmentCount && attachments; i++) attached += attachments[i] != nullptr;
  const std::vector<std::string> to = Recipients(contacts, count);
  if (to.empty()) return 0;

  const DmtpRequest* job = ctx->job;
  const bool ticket = kind == -5;
  // A ticket fax differs from a received fax only in its subject, so the flag is taken first and
  // the kind then folded into -2.
  if (ticket) kind = -2;
  const bool sent = kind == -3, failed = kind == -4, outgoing = sent || failed;
  // The job's retry bits (protocol 1.1 on).
  const bool retry = failed && job && job->version > 17 && (job->options & 0x8);
  const bool last = failed && job && job->version > 17 && (job->options & 0x10);

  // The caller, with the name of the one contact that has this number.
  std::string caller = ctx->caller;
  std::string callerName;
  if (!caller.empty()) {
    // Room for two is enough to tell a single match from several; with more than one the name is
    // left out, since it could be the wrong person.
    DlgContact found[2];
    int n = DlgFindContactsByPhone(ctx, found, 2, ctx->caller);
    // The fax numbers are searched only if no phone number matched; an ambiguous phone match is
    // not tried again.
    if (n == 0 && kind == -2) n = DlgFindContactsByFax(ctx, found, 2, ctx->caller);
    if (n == 1) {
      char name[512];
      callerName = DlgContactDisplayName(ctx, &found[0], name, sizeof name);
    }
  }
  const std::string callerText = callerName.empty() ? caller : caller + " (" + callerName + ")";
  const std::string station = ctx->remoteStationId;
  const std::string recipientName = job && job->version > 16 ? job->targetName : "";

  std::string subject;
  if (ticket) {
    char prefix[256];
    DlgConfigGetString(ctx, prefix, sizeof prefix, "ticketNumberPrefix");
    subject = std::string("Ticket-Fax an MSN ") + prefix + ctx->called;
  } else if (kind == -2) {
    if (!caller.empty() && !station.empty())
      subject = Format("Fax empfangen von %s ('%s')", callerText.c_str(), station.c_str());
    else if (!station.empty())
      subject = Format("Fax empfangen von '%s'", station.c_str());
    else if (!caller.empty())
      subject = Format("Fax empfangen von %s", callerText.c_str());
    else
      subject = "Fax empfangen";
  } else if (outgoing) {
    const char* verb = sent ? "Fax versandt an" : "Fax nicht versandt an";
    // For an outgoing fax the caller field holds the number of the far end, shown again below as
    // "Gegenstelle".
    subject = recipientName.empty() ? Format("%s %s", verb, caller.c_str())
                                    : Format("%s %s (%s)", verb, caller.c_str(), recipientName.c_str());
    if (retry) subject += " [Wird wiederholt]";
    if (last) subject += "  [Letzter Versuch]";
  } else {
    subject = caller.empty() ? "Anruf in Abwesenheit" : "Anruf in Abwesenheit von " + callerText;
    if (!attached) subject += " ohne Nachricht";
  }
  // Cut before the subject is escaped for the page, so no entity is split. Markers such as "[Wird
  // wiederholt]" stand at the end and are the first to go.
  if (subject.size() > 255) subject.resize(255);

  char systemName[128];
  DlgConfigGetString(ctx, systemName, sizeof systemName, "textSystemName");
  std::string first = systemName[0]            ? systemName
                      : IsFaxKind(kind)         ? "Der Faxserver"
                      : kind == -1              ? "Das Voicemail-System"
                                                : "Das Vermittlungssystem";
  // An unsent fax's sentence carries its status (below).
  if (kind == -2)
    first += " hat ein Fax entgegengenommen.";
  else if (sent)
    first += " hat ein Fax versandt.";
  else if (kind == -1)
    first += attached ? " hat eine Sprachnachricht entgegengenommen." : " hat einen Anruf entgegengenommen.";
  else if (!failed)
    first += " konnte einen Anruf nicht durchstellen und hat eine Sprachnachricht entgegengenommen." + Reason(kind);

  Body body;
  body.Sentence(first);
  if (failed) {
    // The status in italics in the HTML form.
    const std::string status = DmtpStatusTextDe(value);
    std::string rest = ".";
    if (retry) rest += " Der Versandversuch wird wiederholt.";
    if (last) rest += " Dies war der letzte Versandversuch.";
    // The two forms are written separately because Sentence would escape the italics tags; a
    // change of wording has to be made in both lines.
    body.text += " konnte ein Fax nicht zustellen. Letzter Status: " + status + rest;
    body.html += " konnte ein Fax nicht zustellen. Letzter Status: <i>" + Html(status) + "</i>" + Html(rest);
  }
  body.text += "\n\n";
  body.html += "<br><br>\n";
  // The cid is the file name without its folder, "/tmp/p1.png" giving "cid:p1.png". The part added
  // below with MAIL_PART_CONTENT_ID must carry the same id, or the picture stays blank.
  if (preview)
    body.html += Format("   <img src=\"cid:%s\" align=\"right\" class=\"preview\">\n", Html(BaseName(preview)).c_str());
  body.html += "<table>\n";

  time_t now = DlgNow();
  struct tm local {};
  localtime_r(&now, &local);
  // tm_mon counts from 0 and tm_year from 1900, so 2 and 124 become 3 and 2024. Only the minutes
  // are padded: "5.3.2024, 9:07 Uhr".
  body.Field("Datum/Uhrzeit", Format("%d.%d.%d, %d:%02d Uhr", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                                     local.tm_hour, local.tm_min));
  if ((kind == -1 || kind >= 0) && value > 0) body.Field("Dauer", Format("%d Sekunden", value));
  if (kind == -2) {
    if (value > 0) {
      // Here value counts pages, so the duration comes from the start time of the dialog, or is 0
      // when none was recorded.
      int seconds = ctx->startedTime ? static_cast<int>(now) - ctx->startedTime : 0;
      body.Field("Dauer", Format("%d Sekunden", seconds));
      body.Field("Umfang", Format("%d Seite%s", value, value == 1 ? "" : "n"));
    }
    body.Field("Senderkennung", station.empty() ? kNotGiven : station);
  }
  if (outgoing && !station.empty()) body.Field("Empf\xE4ngerkennung", station);
  if (outgoing)
    body.Field("Gegenstelle", caller.empty() ? kNotGiven : caller);
  else
    body.Field("Anrufernummer", caller.empty() ? kNotGiven : callerText);
  if (outgoing && !recipientName.empty()) body.Field("Empf\xE4nger", recipientName);
  // Only the first contact's extension is shown; count was checked above, so it exists. The name
  // is added only for a call that was not put through and has a single contact.
  if (contacts[0].phone_int[0]) {
    std::string line = contacts[0].phone_int;
    if (kind >= 0 && count == 1) {
      char name[512];
      std::string display = DlgContactDisplayName(ctx, &contacts[0], name, sizeof name);
      if (!display.empty()) line += " (" + display + ")";
    }
    body.Field(outgoing ? "Benutzer" : kind == -2 ? "Faxanschluss" : "Anschluss", line);
  }
  body.html += "</table>\n<br>";

  // A fax without attachment gets no sentence here, while a voice kind gets one either way.
  if (kind == -2 && attached)
    body.Sentence("Das empfangene Fax wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
  else if (sent && attached)
    body.Sentence("Das versandte Fax wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
  else if (failed && attached)
    body.Sentence("Das nicht versandte Fax wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. ");
  else if (kind == -1 || kind >= 0)
    body.Sentence(attached ? "Die Sprachnachricht wurde als Dateianhang an diese Benachrichtigung angef\xFCgt. "
                           : "Der Anrufer hat keine Nachricht hinterlassen. ");
  body.text += "\n\n";
  body.html += "<br><br>\n";

  if (to.size() >= 2) {
    body.Sentence("Diese Benachrichtigung wurde an die folgenden Empf\xE4nger verschickt:\n");
    body.html += "<ul>\n";
    for (const std::string& r : to) {
      body.text += "\t" + r + "\n";
      body.html += "<li><i>" + Html(r) + "</i></li>\n";
    }
    body.html += "</ul>\n";
  }
  // Closes the cell and row that the page frame below opens just before body.html, so the
  // signature can follow as a row of its own. The frame itself closes only the table.
  body.html += "</td></tr>\n";

  // The signature is HTML already; the text form gets it as plain text.
  char signature[4096];
  DlgConfigGetString(ctx, signature, sizeof signature, "editSignature");
  if (signature[0]) {
    // The HTML form must be written first, because NotifyHtmlToText rewrites the buffer in place.
    body.html += std::string("<tr><td style=\"font-size: 10px; text-align: justify\">") + signature + "</td></tr>\n";
    NotifyHtmlToText(signature);
    body.text += std::string("\n---\n") + signature + "\n";
  }

  std::string html =
      "<html>\n<head>\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=ISO-8859-1\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "</head>\n"
      "<style>\n"
      "body { font-family: Verdana; font-size: 12px; }\n"
      ".label { vertical-align: top; font-weight: bold; }\n"
      ".data { vertical-align: top; }\n"
      ".preview { float: right; width: 216px; }\n"
      "@media screen and (max-width: 480px) { .preview { width: 108px; } }\n"
      "</style>\n"
      "<body>\n<center>\n"
      "<table width=\"100%\" bgcolor=\"#ebebfa\" cellpadding=\"8\">\n"
      "<tr><td bgcolor=\"#f8f8f8\"><b>" +
      Html(subject) + "</b></td></tr>\n<tr><td>\n" + body.html + "</table>\n</center>\n</body>\n</html>\n";

  auto& s = ctx->services;
  // The recipient stays open here and is set for each copy in the loop at the end.
  MailMessage* m = s.MailCreate(nullptr, nullptr, subject.c_str());
  if (!m) return 0;
  int root = s.MailAddPart(m, 0, "multipart/mixed", nullptr, 0);
  // Mail readers show the last alternative they can handle, so the plain text has to come before
  // the HTML.
  int alternative = s.MailAddPart(m, root, "multipart/alternative", nullptr, 0);
  s.MailAddPart(m, alternative, "text/plain; charset=ISO-8859-1", body.text.c_str(), 0);
  if (preview) {
    // The related part ties the picture to the page, so that the cid link finds it.
    int related = s.MailAddPart(m, alternative, "multipart/related", nullptr, 0);
    s.MailAddPart(m, related, "text/html; charset=ISO-8859-1", html.c_str(), 0);
    s.MailAddPart(m, related, nullptr, preview, MAIL_PART_FILE | MAIL_PART_BINARY | MAIL_PART_CONTENT_ID);
  } else {
    s.MailAddPart(m, alternative, "text/html; charset=ISO-8859-1", html.c_str(), 0);
  }
  for (int i = 0; i < attachmentCount && attachments; i++)
    if (attachments[i]) s.MailAddPart(m, root, nullptr, attachments[i], MAIL_PART_FILE | MAIL_PART_BINARY);
  int queued = 0;
  for (const std::string& r : to) {
    // The parts are built once and only the recipient is exchanged between the copies. The old
    // string is released and the new one made through the same services, which keeps the field
    // with one allocator.
    s.Free(m->to);
    m->to = s.Duplicate(r.c_str());
    char spool[1024];
    // A copy that can't be queued is left out of the count and does not stop the others.
    queued += s.MailQueue(m, spool, sizeof spool) ? 1 : 0;
  }
  s.MailFree(m);
  return queued;
}
