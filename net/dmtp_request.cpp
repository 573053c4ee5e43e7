// dmtp_request.cpp - status texts, service and version names and the quote
// sanitiser of the DMTP job record (see dmtp_request.h).
#include "net/dmtp_request.h"

#include <cstring>

namespace {

// Turns status codes, service numbers and protocol versions into constant texts, sorts codes into
// retryable and busy ones, and replaces quotes in a job record. Both status lookups go through
// Find on one table that holds the German and English text of a code in the same row. The lookups
// change no state and return literals, which a caller must not free or write to. The sanitisers
// write into the caller's own buffer and take no lock.
struct StatusRow {
  int code;
  const char* de;  // null: "Unbekannt"
  const char* en;  // null: "Unknown"
};

// German texts in ISO-8859-1: \xE4 a-umlaut, \xFC u-umlaut.
const StatusRow kStatus[] = {
    {100, nullptr, "Continue"},
    {101, "Nummer wird gew\xE4hlt", "Dialing"},
    {102, "Gegenstelle antwortet", "Answered"},
    {103, "Daten werden \xFC" "bertragen", "Transmitting"},
    {104, "Daten werden empfangen", "Receiving"},
    {105, "Anruf wird signalisiert", "Proceeding"},
    {106, "Anruf wird vorbereitet", "Preparing"},
    {107, "Anruf wird durchgef\xFChrt", "Calling"},
    {108, "Verbindung wird aufgebaut", "Connecting"},
    {120, "Wird versandt", "Sending"},
    {200, "Vorgang erfolgreich", "OK"},
    {201, "Vorgang abgebrochen", "User abort"},
    {202, "Inaktiv", nullptr},
    {210, "Auftrag in Warteschlange \xFC" "bernommen", "Job queued"},
    {211, "Warteschlangenabfrage", "Job info"},
    {212, "Auftrag abgebrochen", "Job cancellation requested"},
    {220, "Der Auftrag wurde weitergereicht", nullptr},
    {304, nullptr, "Not Modified"},
    {400, "Fehlerhafte Anfrage", "Bad Request"},
    {401, "Benutzername oder Passwort falsch", "Authorization required"},
    {403, "Zugriff nicht erlaubt", "Forbidden"},
    {404, "Funktion nicht verf\xFC" "gbar", "Not found"},
    {405, nullptr, "Method not allowed"},
    {406, nullptr, "Not acceptable"},
    {408, "Timeout", "Request timeout"},
    {500, "Server-Fehler", "Internal Server Error"},
    {501, "Anfrage wird nicht unterst\xFCtzt", "Not Implemented"},
    {503, "Service nicht verf\xFC" "gbar", "Service Unavailable"},
    {505, "Clientversion wird nicht unterst\xFCtzt", "Version Not Supported"},
    {600, "Verbindungsfehler", "Call error"},
    {601, "Keine Leitung frei", "Line unavailable"},
    {602, "Gegenstelle besetzt", "Busy"},
    {603, "Gegenstelle antwortet nicht", "No answer"},
    {604, "Nummer falsch", "Bad address"},
    {605, "Kein Freizeichen", "No dialtone"},
    {606, "Gegenstelle hat aufgelegt", "Disconnected"},
    {607, "Gegenstelle ist nicht kompatibel", "Destination not compatible"},
    {608, "Gegenstelle ist nicht verbunden", "Not connected"},
    {609, "Serververbindungfehler", nullptr},
    {610, "R\xFC" "ckrufnummer nicht konfiguriert", nullptr},
    {611, "Eingangsdaten fehlerhaft", nullptr},
    {612, "Abbruch w\xE4hrend der \xDC" "bertragung", nullptr},
    {613, "Fehler bei der Auftragsweitergabe", nullptr},
};

// Linear scan, so the rows need no order. A code without a row gives null, which both callers test
// before they read a text.
const StatusRow* Find(int code) {
  for (const StatusRow& r : kStatus)
    if (r.code == code) return &r;
  return nullptr;
}

// Bounded: a field a module filled to its last byte has no terminator.
template <size_t N>
void SanitizeField(char (&field)[N]) {
  // The index is tested before the byte: a guid filled to all 40 bytes ends the loop at i = 40,
  // and the field behind it is not touched.
  for (size_t i = 0; i < N && field[i]; i++)
    if (field[i] == '\'') field[i] = '`';
}

}  // namespace

extern "C" {

const char* DmtpStatusText(int code) {
  const StatusRow* r = Find(code);
  // 220 has a row without an English text and 999 has no row; both end as "Unknown".
  return r && r->en ? r->en : "Unknown";
}

const char* DmtpStatusTextDe(int code) {
  const StatusRow* r = Find(code);
  return r && r->de ? r->de : "Unbekannt";
}

const char* DmtpServiceName(uint32_t service) {
  switch (service) {
    // 0 is a known number with an empty text, while an unlisted one such as 5 gives "Unbekannt".
    case DMTP_SERVICE_NONE: return "";
    case DMTP_SERVICE_STATUS: return "Statusabfrage";
    case DMTP_SERVICE_UNKNOWN: return "Unbekannter Dienst";
    case DMTP_SERVICE_FAX: return "Faxversand";
    case DMTP_SERVICE_RIBEN: return "Riben";
    default: return "Unbekannt";
  }
}

const char* DmtpVersionName(uint32_t version) {
  switch (version) {
    case DMTP_V10: return "DMTP/1.0";
    case DMTP_V11: return "DMTP/1.1";
    case DMTP_V20: return "DMTP/2.0";
    // DMTP_V09 has no case of its own; it and unlisted values such as 0 or 18 come out here.
    default: return "DMTP/0.9";
  }
}

int DmtpIsRetryable(int code) {
  switch (code) {
    case 503: case 600: case 601: case 602: case 603: case 606: case 609: return 1;
    default: return 0;
  }
}

// 602 (DMTP_BUSY) gives 0 here. Both codes that give 1 are also retryable in DmtpIsRetryable.
int DmtpIsBusy(int code) { return code == 601 || code == 503 ? 1 : 0; }

void DmtpSanitizeString(char* text) {
  // Null ends the loop at once. No length is known here, so the text must be terminated, unlike in
  // SanitizeField.
  for (char* p = text; p && *p; p++)
    if (*p == '\'') *p = '`';
}

void DmtpSanitizeRequest(DmtpRequest* r) {
  if (!r) return;
  // Each array is passed by reference so that N is its declared size. A text field added to the
  // record needs its own line here.
  SanitizeField(r->contentType);
  SanitizeField(r->source);
  SanitizeField(r->target);
  SanitizeField(r->user);
  // The password changes too: a'b becomes a`b, and a comparison after this call sees the new text.
  SanitizeField(r->pass);
  SanitizeField(r->email);
  SanitizeField(r->client);
  SanitizeField(r->clientId);
  SanitizeField(r->sourceName);
  SanitizeField(r->targetName);
  SanitizeField(r->guid);
  SanitizeField(r->tsid);
  SanitizeField(r->clip);
  SanitizeField(r->iwa_name);
  SanitizeField(r->iwa_domain);
  SanitizeField(r->iwa_sid);
  SanitizeField(r->osUser);
}

}  // extern "C"
