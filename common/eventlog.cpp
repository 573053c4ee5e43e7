// eventlog.cpp - LogReportEvent and the message table (see eventlog.h).
#include "common/eventlog.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/process.h"
#include "common/strings.h"
#include "platform/eventlog/eventlog.h"

namespace {

struct Message {
  uint32_t id;
  const char* german;
  const char* english;
};

// Texts in ISO-8859-1, each ending with a line end as the event viewer
// expects them.
const Message kMessages[] = {
    {EVENT_CATEGORY_SERVER, "Server\r\n", "Server\r\n"},
    {EVENT_CATEGORY_WATCH, "Watch\r\n", "Watch\r\n"},
    {EVENT_CATEGORY_CLIENT, "Client\r\n", "Client\r\n"},
    {EVENT_CATEGORY_GENERIC, "Allgemein\r\n", "Generic\r\n"},
    {EVENT_WATCH_STARTED, "Der Dienst ZUVAWatch wurde gestartet.\r\n",
     "The ZUVAWatch service was started.\r\n"},
    {EVENT_WATCH_STOPPED, "Der Dienst ZUVAWatch wurde beendet.\r\n",
     "The ZUVAWatch service was stopped.\r\n"},
    {EVENT_SERVER_STARTED, "Der ZUVA-Server wurde gestartet:%1\r\n",
     "The ZUVA server was started:%1\r\n"},
    {EVENT_SERVER_STOPPED, "Der ZUVA-Server wurde beendet.\r\n", "The ZUVA server was stopped.\r\n"},
    {EVENT_SERVER_RESTARTING, "Der ZUVA-Server wurde beendet um neu gestartet zu werden.\r\n",
     "The ZUVA server was stopped for restart.\r\n"},
    {EVENT_LOGIN_FAILED, "Eine Anmeldung mit den angegebenen Benutzerdaten ist gescheitert: %1\r\n",
     "A login with the given user data has failed: %1\r\n"},
    {EVENT_RUN_AS_FAILED,
     "Der Start eines Prozesses im Kontext eines anderen Benutzers ist fehlgeschlagen: %1\r\n",
     "Creation of a process in the context of another user has failed: %1\r\n"},
    {EVENT_LOG_WRITE_ERROR, "Fehler beim Schreiben der Logdatei:%1\r\n", "Error writing logfile:%1\r\n"},
};

std::atomic<bool> g_failureLogged{false};
thread_local int t_reporting = 0;  // an event being reported on this thread

int Priority(unsigned type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_DAEMON | LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_DAEMON | LOG_WARNING;
    default: return LOG_DAEMON | LOG_INFO;
  }
}

}  // namespace

const char* EventLogMessage(uint32_t id, unsigned language) {
  for (const auto& m : kMessages) {
    if (m.id == id) return language == EVENT_LANG_GERMAN ? m.german : m.english;
  }
  return nullptr;
}

size_t EventLogFormat(char* out, size_t size, uint32_t eventId, const char* insert) {
  if (!out || !size) return 0;
  *out = 0;
  const char* text = EventLogMessage(eventId, EVENT_LANG_ENGLISH);
  if (!text) text = "%1";  // no table entry: the insertion string alone
  const char* ins = insert ? insert : "";
  size_t len = 0;
  for (const char* p = text; *p && *p != '\r' && *p != '\n'; ++p) {
    if (p[0] == '%' && p[1] == '1') {
      len = StrLCat(out, ins, size);
      ++p;
      continue;
    }
    char c[2] = {*p, 0};
    len = StrLCat(out, c, size);
  }
  return len < size ? len : size - 1;
}

void LogSetEventSocket(const char* path) { EventLogSetSocketPath(path); }

int LogReportEvent(unsigned type, unsigned category, uint32_t eventId, const char* text) {
  (void)category;  // syslog has no categories; the id in the text tells the event
  char message[1024];
  EventLogFormat(message, sizeof message, eventId, text);
  char line[1100];
  snprintf(line, sizeof line, "0x%08X: %s", eventId, message);
  // A syslog message is one line; texts such as the log's write error
  // carry line ends.
  for (char* p = line; *p; ++p) {
    if (static_cast<unsigned char>(*p) < 0x20) *p = ' ';
  }
  t_reporting++;
  EventLogStage stage;
  int ok = EventLogSend(Priority(type), "ZUVABOX", line, &stage);
  unsigned code = static_cast<unsigned>(errno);
  // The log may report its own write error here; an event that fails while
  // one is being reported stays silent, and either failure is logged once.
  if (!ok && t_reporting == 1 && !g_failureLogged.exchange(true)) {
    if (stage == EVENTLOG_STAGE_OPEN)
      LogWrite("tarvik.dll: cannot register the event source (error %u)", code);
    else
      LogWrite("tarvik.dll: error reporting event (error %u)", code);
  }
  t_reporting--;
  return ok;
}

int LogReportEventError(unsigned type, unsigned category, uint32_t eventId, unsigned code) {
  char msg[256];
  SysErrorText(code, msg, sizeof msg);
  char text[300];
  snprintf(text, sizeof text, "%u %s", code, msg);
  return LogReportEvent(type, category, eventId, text);
}

namespace {

// Called by the log inside its own lock when it cannot write: a failure of
// this event must not be written to that same log (it would wait on the
// lock the log holds, and the log cannot be written anyway).
void LogWriteErrorSink(int type, int category, uint32_t eventId, const char* text) {
  t_reporting++;
  LogReportEvent(static_cast<unsigned>(type), static_cast<unsigned>(category), eventId, text);
  t_reporting--;
}

// Write errors of the log become events from the start of every program:
// the log refers to EventLogLinkAnchor, so this file (and its constructor)
// is linked into everything that logs.
__attribute__((constructor)) void ConnectLog() { LogSetEventSink(LogWriteErrorSink); }

}  // namespace

char* SysGetProcessUserSid() {
  char buf[32];
  snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(geteuid()));
  return strdup(buf);
}

void EventLogLinkAnchor() {}
