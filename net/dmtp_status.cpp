// dmtp_status.cpp - see dmtp_status.h.
#include "net/dmtp_status.h"

namespace {

// Looks up the German text of a status code in a constant table and falls back to "Unbekannt" for
// a code that has no row.
struct StatusText {
  int code;
  const char* text;
};

// ISO-8859-1 bytes. A literal is split after an escape when the next letter is a hex digit,
// because a hex escape takes every hex digit that follows: unsplit, \xFC before "bertragen" would
// be read as \xFCbe. In "gew\xE4hlt" the h ends the escape by itself.
const StatusText kGerman[] = {
    {101, "Nummer wird gew\xE4hlt"},
    {102, "Gegenstelle antwortet"},
    {103, "Daten werden \xFC" "bertragen"},
    {104, "Daten werden empfangen"},
    {105, "Anruf wird signalisiert"},
    {106, "Anruf wird vorbereitet"},
    {107, "Anruf wird durchgef\xFChrt"},
    {108, "Verbindung wird aufgebaut"},
    {120, "Wird versandt"},
    {200, "Vorgang erfolgreich"},
    {201, "Vorgang abgebrochen"},
    {202, "Inaktiv"},
    {210, "Auftrag in Warteschlange \xFC" "bernommen"},
    {211, "Warteschlangenabfrage"},
    {212, "Auftrag abgebrochen"},
    {220, "Der Auftrag wurde weitergereicht"},
    {400, "Fehlerhafte Anfrage"},
    {401, "Benutzername oder Passwort falsch"},
    {403, "Zugriff nicht erlaubt"},
    {404, "Funktion nicht verf\xFC" "gbar"},
    {408, "Timeout"},
    {500, "Server-Fehler"},
    {501, "Anfrage wird nicht unterst\xFCtzt"},
    {503, "Service nicht verf\xFC" "gbar"},
    {505, "Clientversion wird nicht unterst\xFCtzt"},
    {600, "Verbindungsfehler"},
    {601, "Keine Leitung frei"},
    {602, "Gegenstelle besetzt"},
    {603, "Gegenstelle antwortet nicht"},
    {604, "Nummer falsch"},
    {605, "Kein Freizeichen"},
    {606, "Gegenstelle hat aufgelegt"},
    {607, "Gegenstelle ist nicht kompatibel"},
    {608, "Gegenstelle ist nicht verbunden"},
    {609, "Serververbindungfehler"},
    {610, "R\xFC" "ckrufnummer nicht konfiguriert"},
    {611, "Eingangsdaten fehlerhaft"},
    {612, "Abbruch w\xE4hrend der \xDC" "bertragung"},
    {613, "Fehler bei der Auftragsweitergabe"},
};

}  // namespace

const char* DmtpStatusTextDe(int code) {
  // The first match wins and the order of the rows does not matter; 304, for example, has no row
  // and runs through to the fallback.
  for (const StatusText& s : kGerman)
    if (s.code == code) return s.text;
  return "Unbekannt";
}
