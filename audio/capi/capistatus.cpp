/*
 * Renders the connection table as tab-separated text and keeps a file up to date with it from a
 * thread of its own. About once a second the thread builds the text under the table lock and
 * replaces the file if the text has changed. g_mu guards only the stop flag, and the condition
 * variable cuts the waiting short when the adapter closes.
 */
#include "audio/capi/capistatus.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "audio/capi/capiadapter.h"
#include "audio/capi/capiconn.h"
#include "audio/capi/capilog.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

// Only these single values have a name; a combination of bits such as 5 comes out as unknown.
const char* StateText(int32_t bits) {
  switch (bits) {
    case 0: return "idle";
    case 1: return "Aufbau";
    case 2: return "L\xE4uten";
    case 4: return "Verbunden";
    case 16: return "Gehalten";
    default: return "unknown";
  }
}

// Writes the table when its text differs from `written`, the text last
// written (empty: none yet); a write that failed is tried again next time.
void WriteFile(std::string& written) {
  const std::string text = CapiStatusText(time(nullptr));
  if (text == written) return;
  const std::string path = CapiStatusPath();
  // The temporary file is in the same directory, as rename replaces a file in one step only within
  // a file system.
  const std::string temp = path + ".tmp";
  FILE* f = fopen(temp.c_str(), "we");
  if (!f) return;
  const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what is still buffered, so a full disk may show only here; its result counts
  // as much as that of fwrite.
  if (fclose(f) == 0 && ok && rename(temp.c_str(), path.c_str()) == 0) {
    written = text;
  } else {
    unlink(temp.c_str());
  }
}

}  // namespace

std::string CapiStatusDuration(long seconds) {
  if (seconds < 0) seconds = 0;
  // 93784 seconds give 1 day, 2 hours, 3 minutes and 4 seconds: "1T 02:03:04". After a day the
  // hours are printed even when they are 0.
  const long days = seconds / 86400, hours = seconds / 3600 % 24, minutes = seconds / 60 % 60, secs = seconds % 60;
  char out[48];
  int n = 0;
  if (days) n += snprintf(out + n, sizeof out - size_t(n), "%ldT ", days);
  if (days || hours) n += snprintf(out + n, sizeof out - size_t(n), "%02ld:", hours);
  snprintf(out + n, sizeof out - size_t(n), "%02ld:%02ld", minutes, secs);
  return out;
}

std::string CapiStatusText(time_t now) {
  CapiTables& t = CapiGetTables();
  std::string out = "\t#\tCtrl\tStatus\tNummer\tDauer\n";
  CapiTableLock();
  // The last used row has to be known first: with only channel index 2 of 4 in use, rows 0 and 1
  // show as free and row 3 stays blank.
  int last = -1;
  for (int i = 0; i < t.connectionCount; ++i)
    if (Load(t.connections[i].state) != CAPI_IDLE) last = i;
  for (int i = 0; i < t.connectionCount; ++i) {
    const CapiConnection& c = t.connections[i];
    const bool used = Load(c.state) != CAPI_IDLE;
    if (!used) {
      out += i > last ? "\t\t\t\t\t\n" : "0\t" + std::to_string(i + 1) + "\t\t\t\t\n";
      continue;
    }
    const bool outgoing = Load(c.flags) & kConnOutgoing;
    const char* icon = Load(c.state) != CAPI_CONNECT_B3_ACTIVE ? "1" : outgoing ? "3" : "2";
    const uint32_t plci = Load(c.plci);
    const std::string ctrl = plci ? std::to_string(plci & 0x7F) : "";
    std::string number = CapiPrintable(outgoing ? c.called : c.calling, AUDIO_NUMBER_SIZE);
    if (number.empty()) number = "???";
    const std::string dauer = c.startTime ? CapiStatusDuration(long(now - time_t(c.startTime))) : "";
    out += std::string(icon) + "\t" + std::to_string(i + 1) + "\t" + ctrl + "\t" + StateText(Load(c.stateBits)) +
           "\t" + number + "\t" + dauer + "\n";
  }
  CapiTableUnlock();
  return out;
}

std::string CapiStatusPath() {
  const std::string log = CapiLogPath();
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which leaves just the file name.
  return log.substr(0, log.rfind('/') + 1) + "capi_status.txt";
}

void CapiStatusStart() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    g_stop = false;
  }
  const bool started = CapiStartThread([] {
    std::unique_lock<std::mutex> g(g_mu);
    std::string written;
    while (!g_stop) {
      // The lock is given up while the file is written, so CapiStatusStop does not have to wait
      // for the disk.
      g.unlock();
      WriteFile(written);
      g.lock();
      g_cv.wait_for(g, std::chrono::seconds(1), [] { return g_stop; });
    }
    g.unlock();
    unlink(CapiStatusPath().c_str());
    CapiLog(1, -1, "end of status window thread");
  });
  if (!started) CapiLog(0, -1, "status window error: create window failed");
}

void CapiStatusStop() {
  // Returns without waiting; the thread removes the file itself once it sees the flag.
  std::lock_guard<std::mutex> g(g_mu);
  g_stop = true;
  g_cv.notify_all();
}
