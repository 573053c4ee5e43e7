// panelogic.h - what the status, dialogs and clients panes compute, apart
// from their windows: the load history behind the graphs, the uptime text,
// a log line split into time and message, the fitting of the dialogs
// list's columns and the cells of a client record.
#pragma once

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <vector>

#include "net/dmtp_request.h"

struct GuiLoadSample {
  int32_t cpu;
  int32_t kb;
  int32_t dialogs;
};

enum : int { GUI_LOAD_SLOTS = 144 };

// The whole time since the GUI started in 144 slots: one sample per slot
// at first, then 2, 4, 8 ... as the slots fill and are halved.
struct GuiLoadHistory {
  GuiLoadSample samples[GUI_LOAD_SLOTS] = {};
  int filled = 0;          // slots complete
  int inSlot = 0;          // samples averaged into slot `filled`
  int perSlot = 1;
  int32_t largestKb = 0;
  int32_t largestDialogs = 1;
  GuiLoadSample last = {};
};

void GuiAddLoadSample(GuiLoadHistory* history, int32_t cpu, int32_t kb, int32_t dialogs);

// "Laufzeit: %d Tag%s, %02d:%02d:%02d" of now - started (0 for a start in
// the future), or "Server ist inaktiv".
QString GuiUptimeText(bool running, int64_t now, int64_t started);

// A raw line of the server's log (at most 259 bytes, with or without its
// line end): trimmed; read as UTF-8 when it is valid UTF-8, else as
// Latin-1; time = characters 1-19, message from 22 on, cut at 235.
// false for a line to skip (empty message, or one beginning with a blank).
bool GuiParseLogLine(const char* line, QString* time, QString* message);
// The item data of a log row: 1 "error:", 2 "warning:", else 0.
int GuiLogLineKind(const QString& message);

// The dialogs list's widths: columns but the last give up a pixel each
// round while they are wider than needed and the sum of width + margin
// exceeds the client width; the last column takes what is left.
// remembered is updated; returns the width of every column.
std::vector<int> GuiFitColumns(std::vector<int>* remembered, const std::vector<int>& needed, int margin,
                               int clientWidth);

// "%02u:%02u" of the seconds since started (minutes unbounded); empty for 0.
QString GuiDialogDuration(int64_t now, uint32_t started);

// A text field of a record that another process writes: up to its end or
// its first NUL, read as Latin-1.
QString GuiFieldText(const char* field, size_t size);

// The five cells of a client row: address, user ("%s (%s)" with the OS
// user), agent up to its first blank, last activity, "%s: %s" of service
// and status.
std::array<QString, 5> GuiClientCells(const DmtpClientRecord& record);

// A version cell of the modules page: "%u.%u.%u.%u" of the two version
// words (high and low half of each), empty for a first word of 0.
QString GuiVersionText(uint32_t high, uint32_t low);

// The version in a library's own text: the first word that begins with a
// digit ("LIBTIFF, Version 4.5.0" -> "4.5.0"); for a file name, what
// follows ".so." ("libjpeg.so.62.3.0" -> "62.3.0"). Empty when none.
QString GuiLibraryVersion(const char* text);
