// panelogic_test.cpp - the computations behind the status, dialogs and
// clients panes, as tables.
#include <gtest/gtest.h>

#include <cstring>

#include "gui/panelogic.h"

namespace {

// cpu = sample number, kB = 10 x that, dialogs = 0: the slots' averages are
// then easy to tell apart.
GuiLoadHistory Fed(int samples) {
  // No field is set here, so a default-constructed history must already be empty. The expected
  // counts below rely on that.
  GuiLoadHistory h;
  for (int i = 0; i < samples; i++) GuiAddLoadSample(&h, i, 10 * i, 0);
  return h;
}

// A slot counts in filled once it holds perSlot samples. When sample 144 completes the last slot,
// neighbours are averaged in pairs, which leaves 72 slots of 2 samples. At 288 samples the same
// happens again, giving 72 slots of 4. Averages are whole numbers: samples 0 to 3 give a cpu of 1,
// not 1.5.
TEST(PaneLogic, LoadHistoryKeepsTheWholeTimeIn144Slots) {
  struct Case {
    int samples, filled, perSlot, inSlot, slot, cpu, kb;
  } cases[] = {
      {1, 1, 1, 0, 0, 0, 0},
      {143, 143, 1, 0, 142, 142, 1420},
      {144, 72, 2, 0, 0, 0, 5},         // slot 0 = (0 + 1) / 2, (0 + 10) / 2
      {144, 72, 2, 0, 71, 142, 1425},   // samples 142 and 143
      {145, 72, 2, 1, 72, 144, 1440},   // the next slot fills again
      {146, 73, 2, 0, 72, 144, 1445},   // running average of 144 and 145
      {288, 72, 4, 0, 0, 1, 15},        // samples 0..3 in one slot
      {288, 72, 4, 0, 71, 285, 2855},   // samples 284..287
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " samples, slot " << c.slot);
    GuiLoadHistory h = Fed(c.samples);
    EXPECT_EQ(h.filled, c.filled);
    EXPECT_EQ(h.perSlot, c.perSlot);
    EXPECT_EQ(h.inSlot, c.inSlot);
    EXPECT_EQ(h.samples[c.slot].cpu, c.cpu);
    EXPECT_EQ(h.samples[c.slot].kb, c.kb);
    // The last sample is kept as it came in, outside the averaging. Fed counts from 0, so its cpu
    // is one less than the number of samples.
    EXPECT_EQ(h.last.cpu, c.samples - 1);
    EXPECT_EQ(h.largestKb, 10 * (c.samples - 1));
    EXPECT_EQ(h.largestDialogs, 1);  // never below 1: the graph divides by it
    // Right after a halving the upper half must be zero, or old samples would mix into the slots
    // filled next. The row with 145 samples is left out because slot 72 already holds a sample
    // there.
    if (c.filled == 72 && c.inSlot == 0) {
      for (int k = 72; k < GUI_LOAD_SLOTS; k++) EXPECT_EQ(h.samples[k].kb, 0) << k;
    }
  }
}

// A later, smaller sample replaces last but must not lower the maximum: after 5 and then 2
// dialogs, largestDialogs stays 5.
TEST(PaneLogic, LoadHistoryRaisesTheLargestDialogs) {
  GuiLoadHistory h;
  GuiAddLoadSample(&h, 0, 0, 5);
  GuiAddLoadSample(&h, 0, 0, 2);
  EXPECT_EQ(h.largestDialogs, 5);
  EXPECT_EQ(h.last.dialogs, 2);
}

// The day count takes the singular for 1 but the plural for 0, and hours, minutes and seconds come
// from the remainder: 3725 seconds are 01:02:05. A stopped server gives its fixed text whatever
// the times are.
TEST(PaneLogic, UptimeTexts) {
  // A start of 0 needs its own case: subtracted from this time it would show 19675 days of uptime.
  const int64_t t0 = 1700000000;
  struct Case {
    bool running;
    int64_t now, started;
    const char* text;
  } cases[] = {
      {true, t0, t0, "Laufzeit: 0 Tage, 00:00:00"},
      {true, t0 + 86400, t0, "Laufzeit: 1 Tag, 00:00:00"},
      {true, t0 + 2 * 86400 + 3725, t0, "Laufzeit: 2 Tage, 01:02:05"},
      {true, t0 + 86399, t0, "Laufzeit: 0 Tage, 23:59:59"},
      {true, t0, t0 + 50, "Laufzeit: 0 Tage, 00:00:00"},  // a start in the future
      {true, t0, 0, "Laufzeit: 0 Tage, 00:00:00"},        // no entry known
      {false, t0 + 99, t0, "Server ist inaktiv"},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiUptimeText(c.running, c.now, c.started).toStdString(), c.text);
}

// A line is shown when, after trimming, it has a bracketed time, one space and then a message that
// does not begin with another space. Bytes that form valid UTF-8 are read as such, others as
// Latin-1, so both spellings of the same word give the same message.
TEST(PaneLogic, LogLines) {
  const std::string longMessage(240, 'm');
  // The time, its brackets and the space take 22 characters. Of the 240 that follow, the parser
  // keeps 235.
  const std::string longLine = "[01.02.2024 10:00:00] " + longMessage;
  // The literals with hex escapes are split before the final e, because a hex escape takes in each
  // hex digit that follows and e is one.
  struct Case {
    std::string line;
    bool shown;
    const char* time;
    std::string message;
    // 1 marks an error, 2 a warning and 0 neither. A message with an error followed by a warning
    // counts as an error.
    int kind;
  } cases[] = {
      {"[01.02.2024 10:00:00] warning: x", true, "01.02.2024 10:00:00", "warning: x", 2},
      {"[01.02.2024 10:00:00] error: a, warning: b\r\n", true, "01.02.2024 10:00:00", "error: a, warning: b", 1},
      {"  [01.02.2024 10:00:01] Server gestartet\n", true, "01.02.2024 10:00:01", "Server gestartet", 0},
      {"[01.02.2024 10:00:00] Gr\xFC\xDF" "e", true, "01.02.2024 10:00:00", "Gr\u00FC\u00DFe", 0},  // Latin-1
      {"[01.02.2024 10:00:00] Gr\xC3\xBC\xC3\x9F" "e", true, "01.02.2024 10:00:00", "Gr\u00FC\u00DFe", 0},  // UTF-8
      {longLine, true, "01.02.2024 10:00:00", std::string(235, 'm'), 0},
      {"[01.02.2024 10:00:00]x", false, "", "", 0},  // 22 characters: no message
      {"kurze Zeile ohne Zeit", false, "", "", 0},
      {"[01.02.2024 10:00:00]  eingerueckt", false, "", "", 0},
      {" \t\r\n", false, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    QString time, message;
    ASSERT_EQ(GuiParseLogLine(c.line.c_str(), &time, &message), c.shown);
    // The time, message and kind in the rows of refused lines are fillers and are not compared.
    if (!c.shown) continue;
    EXPECT_EQ(time.toStdString(), c.time);
    EXPECT_EQ(message.toStdString(), c.message);
    // The kind is taken from the parsed message, so this check also depends on the parser having
    // removed the time.
    EXPECT_EQ(GuiLogLineKind(message), c.kind);
  }
}

// Columns start at their remembered width plus the margin, and the last one takes what is left:
// 200 - 64 - 44 = 92. If they do not fit, the others give up a pixel in turn, beginning with the
// first. At width 101 the excess is 7, so the first loses 4 and the second 3. At width 50 they
// stop at the needed widths and overflow, and the last column gets 0.
TEST(PaneLogic, ColumnFitting) {
  struct Case {
    std::vector<int> remembered, needed;
    int width;
    std::vector<int> widths, rememberedAfter;
  } cases[] = {
      {{50, 30, 0}, {40, 20, 0}, 200, {64, 44, 92}, {50, 30, 0}},  // fits: nothing shrinks
      {{50, 30, 0}, {40, 20, 0}, 100, {60, 40, 0}, {46, 26, 0}},   // a pixel each, in turns
      {{50, 30, 0}, {40, 20, 0}, 101, {60, 41, 0}, {46, 27, 0}},   // stops inside a round
      {{50, 30, 0}, {45, 30, 0}, 50, {59, 44, 0}, {45, 30, 0}},    // never below what is needed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // The function writes the shrunk widths back, without the margin of 14, so each row works on a
    // copy of its table entry.
    std::vector<int> remembered = c.remembered;
    EXPECT_EQ(GuiFitColumns(&remembered, c.needed, 14, c.width), c.widths);
    EXPECT_EQ(remembered, c.rememberedAfter);
  }
}

// The text is minutes and seconds without an hours part, so 75 minutes stay 75:00. A start of 0
// gives an empty text instead of the time since 1970.
TEST(PaneLogic, DialogDurations) {
  const int64_t now = 1700000000;
  struct Case {
    uint32_t started;
    const char* text;
  } cases[] = {
      {0, ""},  // the dialog's thread has not started yet
      {uint32_t(now - 65), "01:05"},
      {uint32_t(now - 75 * 60), "75:00"},
      {uint32_t(now), "00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiDialogDuration(now, c.started).toStdString(), c.text) << c.started;
}

TEST(PaneLogic, ClientCells) {
  struct Case {
    const char* user;
    const char* osUser;
    const char* agent;
    const char* userCell;
    const char* agentCell;
  } cases[] = {
      {"anna", "", "ZUVA-Client/3.1", "anna", "ZUVA-Client/3.1"},
      {"anna", "abauer", "ZUVA-Client/3.1 (Linux; x86_64)", "anna (abauer)", "ZUVA-Client/3.1"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    DmtpClientRecord r = {};
    // With this family the first four bytes of the address are shown as a dotted IPv4 address.
    r.address.family = 1;
    const uint8_t ip[4] = {192, 168, 4, 17};
    memcpy(r.address.address, ip, 4);
    r.service = DMTP_SERVICE_FAX;
    r.status = 200;
    // The value is 08:05:00 in UTC, so the expected cell holds only if the test runs in the Berlin
    // time zone.
    r.lastActivity = 1710403500;  // 14.03.2024 09:05:00 in Berlin
    snprintf(r.user, sizeof r.user, "%s", c.user);
    snprintf(r.osUser, sizeof r.osUser, "%s", c.osUser);
    snprintf(r.agent, sizeof r.agent, "%s", c.agent);
    const auto cells = GuiClientCells(r);
    EXPECT_EQ(cells[0].toStdString(), "192.168.4.17");
    EXPECT_EQ(cells[1].toStdString(), c.userCell);
    // The agent's parenthesised part and the space before it are dropped; an agent without one is
    // shown whole.
    EXPECT_EQ(cells[2].toStdString(), c.agentCell);
    EXPECT_EQ(cells[3].toStdString(), "14.03.2024 09:05:00");
    EXPECT_EQ(cells[4].toStdString(), "Faxversand: Vorgang erfolgreich");
  }
}

// Another process writes the record: a field filled to its end has no
// terminator, and its cell must stop at the field.
TEST(PaneLogic, ClientCellsStopAtTheirFields) {
  DmtpClientRecord r = {};
  // Each field gets a letter of its own, so a cell that ran on into a neighbouring field would
  // show foreign letters.
  memset(r.user, 'u', sizeof r.user);
  memset(r.agent, 'a', sizeof r.agent);
  memset(r.name, 'n', sizeof r.name);
  memset(r.osUser, 'o', sizeof r.osUser);
  const auto cells = GuiClientCells(r);
  EXPECT_EQ(cells[1].toStdString(), std::string(32, 'u') + " (" + std::string(64, 'o') + ")");
  EXPECT_EQ(cells[2].toStdString(), std::string(64, 'a'));
}

// Each 32-bit half holds two 16-bit numbers, the upper one first: 0x001B0022 is 27 and 34. A high
// half of 0 means no version, even when the low half is set.
TEST(PaneLogic, VersionTexts) {
  struct Case {
    uint32_t high, low;
    const char* text;
  } cases[] = {
      {0x00030000, 0x001B0022, "3.0.27.34"},
      {0xFFFFFFFF, 0x00010002, "65535.65535.1.2"},
      {0, 0x001B0022, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiVersionText(c.high, c.low).toStdString(), c.text) << c.text;
}

// What the libraries report at run time, and a library's file name.
TEST(PaneLogic, LibraryVersions) {
  struct Case {
    const char* reported;
    const char* version;
  } cases[] = {
      {"1.2.13", "1.2.13"},
      {"LIBTIFF, Version 4.5.0\nCopyright (c) 1988-1996 Sam Leffler", "4.5.0"},
      {"OpenSSL 3.0.11 19 Sep 2023", "3.0.11"},
      {"/usr/lib/x86_64-linux-gnu/libjpeg.so.62.3.0", "62.3.0"},
      {"libpng16.so.16.39.0", "16.39.0"},
      {"libz3", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GuiLibraryVersion(c.reported).toStdString(), c.version) << c.version;
}

}  // namespace
