// panelogic.cpp - the computations of the status, dialogs and clients panes.
#include "gui/panelogic.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/strings.h"
#include "common/time.h"
#include "net/socket.h"

// Condenses load samples into a history of fixed size and turns raw values into the texts and
// widths the panes show. Each new sample is averaged into the current slot. When the last slot
// fills, neighbours are merged in pairs and later slots take twice as many samples. The remaining
// functions do not depend on the history; they work on their arguments, and GuiFitColumns also
// updates the widths its caller keeps between calls.
void GuiAddLoadSample(GuiLoadHistory* h, int32_t cpu, int32_t kb, int32_t dialogs) {
  h->last = {cpu, kb, dialogs};
  GuiLoadSample& s = h->samples[h->filled];
  const int n = h->inSlot;
  // Running mean in whole numbers. Samples 10, 20 and 31 give 10, (20 + 10) / 2 = 15 and (31 + 2 *
  // 15) / 3 = 20. With n = 0 the slot's old content drops out.
  s.cpu = (cpu + n * s.cpu) / (n + 1);
  s.kb = (kb + n * s.kb) / (n + 1);
  s.dialogs = (dialogs + n * s.dialogs) / (n + 1);
  h->inSlot = n + 1;
  // The peaks come from single samples, not slot averages, and merging slots does not lower them.
  if (kb > h->largestKb) h->largestKb = kb;
  if (dialogs > h->largestDialogs) h->largestDialogs = dialogs;
  if (h->inSlot >= h->perSlot) {
    h->inSlot = 0;
    h->filled++;
  }
  // Has to happen in the same call that fills the last slot, because the next one writes to
  // samples[filled], which would lie past the array.
  if (h->filled == GUI_LOAD_SLOTS) {
    h->perSlot *= 2;
    // Merging in place works because slot k is written only after 2k and 2k + 1 are read, and
    // later rounds read only higher slots.
    for (int k = 0; k < GUI_LOAD_SLOTS / 2; k++) {
      const GuiLoadSample& a = h->samples[2 * k];
      const GuiLoadSample& b = h->samples[2 * k + 1];
      h->samples[k] = {(a.cpu + b.cpu) / 2, (a.kb + b.kb) / 2, (a.dialogs + b.dialogs) / 2};
    }
    for (int k = GUI_LOAD_SLOTS / 2; k < GUI_LOAD_SLOTS; k++) h->samples[k] = {};
    h->filled = GUI_LOAD_SLOTS / 2;
  }
}

QString GuiUptimeText(bool running, int64_t now, int64_t started) {
  if (!running) return QStringLiteral("Server ist inaktiv");
  const int64_t u = started > 0 && started <= now ? now - started : 0;
  const int days = int(u / 86400);
  char text[96];
  // 93784 seconds give "Laufzeit: 1 Tag, 02:03:04"; 0 days takes the plural.
  snprintf(text, sizeof text, "Laufzeit: %d Tag%s, %02d:%02d:%02d", days, days == 1 ? "" : "e",
           int(u / 3600 % 24), int(u / 60 % 60), int(u % 60));
  return QString::fromLatin1(text);
}

bool GuiParseLogLine(const char* line, QString* time, QString* message) {
  char buffer[260];
  snprintf(buffer, sizeof buffer, "%s", line);
  // The character positions below count from the first character left after trimming.
  StrTrimWhite(buffer);
  if (!*buffer) return false;
  // The log is Latin-1, yet a few lines carry names in UTF-8.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(QByteArrayView(buffer, qsizetype(strlen(buffer))));
  if (utf8.hasError()) text = QString::fromLatin1(buffer);
  *time = text.mid(1, 19);
  *message = text.mid(22).left(235);
  // Both outputs are already filled when this returns false, whereas the early return for a blank
  // line leaves them untouched.
  return !message->isEmpty() && message->at(0) != u' ';
}

int GuiLogLineKind(const QString& message) {
  // Tested first, so a message with both words counts as an error. Case matters.
  if (message.contains(QLatin1String("error:"))) return 1;
  if (message.contains(QLatin1String("warning:"))) return 2;
  return 0;
}

// needed must cover every column but the last. The remembered widths only ever shrink here, so
// space gained later goes to the last column.
std::vector<int> GuiFitColumns(std::vector<int>* remembered, const std::vector<int>& needed, int margin,
                               int clientWidth) {
  std::vector<int>& r = *remembered;
  const size_t fitted = r.empty() ? 0 : r.size() - 1;
  int sum = 0;
  for (size_t i = 0; i < fitted; i++) sum += margin + r[i];
  bool shrunk = true;
  // Remembered 100 and 50, needed 90 and 40, margin 10 and client width 167 start at a sum of 170.
  // Round one leaves 99 and 49, round two stops at 98 and 49 with 167. A round that shrinks
  // nothing ends the loop.
  while (clientWidth < sum && shrunk) {
    shrunk = false;
    for (size_t i = 0; i < fitted && clientWidth < sum; i++)
      if (r[i] > needed[i]) {
        r[i]--;
        sum--;
        shrunk = true;
      }
  }
  std::vector<int> widths(r.size());
  for (size_t i = 0; i < fitted; i++) widths[i] = r[i] + margin;
  // Columns that cannot shrink further may leave less than nothing.
  if (!r.empty()) widths.back() = std::max(0, clientWidth - sum);
  return widths;
}

QString GuiDialogDuration(int64_t now, uint32_t started) {
  if (started == 0) return QString();
  // A start in the future counts as 0 seconds. 3725 seconds show as "62:05".
  const int64_t d = now > int64_t(started) ? now - int64_t(started) : 0;
  char text[32];
  snprintf(text, sizeof text, "%02u:%02u", unsigned(d / 60), unsigned(d % 60));
  return QString::fromLatin1(text);
}

QString GuiFieldText(const char* field, size_t size) {
  return QString::fromLatin1(field, qsizetype(strnlen(field, size)));
}

std::array<QString, 5> GuiClientCells(const DmtpClientRecord& r) {
  std::array<QString, 5> cells;
  char text[128];
  cells[0] = QString::fromLatin1(NetAddressToText(text, sizeof text, &r.address));
  const QString user = GuiFieldText(r.user, sizeof r.user);
  const QString osUser = GuiFieldText(r.osUser, sizeof r.osUser);
  cells[1] = osUser.isEmpty() ? user : QStringLiteral("%1 (%2)").arg(user, osUser);
  const QString agent = GuiFieldText(r.agent, sizeof r.agent);
  // Without a blank indexOf gives -1, and left(-1) returns the whole text.
  cells[2] = agent.left(agent.indexOf(u' '));
  // text can be reused here because cells[0] already holds its own copy.
  cells[3] = QString::fromLatin1(TimeFormatStamp(int32_t(r.lastActivity), text, sizeof text));
  cells[4] = QStringLiteral("%1: %2").arg(QString::fromLatin1(DmtpServiceName(r.service)),
                                          QString::fromLatin1(DmtpStatusTextDe(int(r.status))));
  return cells;
}

QString GuiVersionText(uint32_t high, uint32_t low) {
  if (!high) return {};
  char text[48];
  snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
  return QString::fromLatin1(text);
}

QString GuiLibraryVersion(const char* text) {
  if (!text) return {};
  const QString s = QString::fromLatin1(text);
  const qsizetype so = s.indexOf(QLatin1String(".so."));
  if (so >= 0) return s.mid(so + 4).section(u'/', 0, 0);
  // The digit must start the text or follow white space or a comma, so in "libfoo16 1.6" the match
  // is "1.6".
  static const QRegularExpression word(QStringLiteral("(?:^|[\\s,])(\\d[^\\s,]*)"));
  const QRegularExpressionMatch m = word.match(s);
  return m.hasMatch() ? m.captured(1) : QString();
}
