// The scripted caller of the tests that run a call module in process, on
// SQLite and on PostgreSQL: what the dialog says is recorded (each prompt
// label's text is the label itself, so what it says reads as the labels it
// played; "wait N" marks a key wait of N ms), key waits take the script's
// keys, and a service asked after the hang-up ends the dialog's thread, as
// the runtime does.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>
#include <vector>

#include "server/dialoglist.h"

namespace scripted {

struct Backend {
  const char* name;
  const char* dsn;
};
inline std::string BackendName(const testing::TestParamInfo<Backend>& info) { return info.param.name; }

// One call's script; a test's own script derives from it.
struct Caller {
  std::string keys;  // one per key wait: a key, or '.' for a time-out; past the end the caller hangs up
  size_t next = 0;
  std::vector<std::string> said;
};

// The script of the call that runs.
inline Caller*& Active() {
  static Caller* caller = nullptr;
  return caller;
}

inline void HangUp(DialogContext* ctx) {
  DialogStore(ctx->abortFlag, 1);
  for (auto& e : ctx->connections) DialogStore(e.callHandle, -1);
}

inline int Say(DialogContext* ctx, const char* text) {
  if (DialogLoad(ctx->abortFlag)) pthread_exit(nullptr);
  Active()->said.emplace_back(text);
  return 1;
}

inline int WaitKey(DialogContext* ctx, int timeoutMs) {
  Caller& c = *Active();
  c.said.push_back("wait " + std::to_string(timeoutMs));
  if (c.next >= c.keys.size()) {
    HangUp(ctx);
    return 0;
  }
  const char key = c.keys[c.next++];
  return key == '.' ? 0 : key;
}

inline void End(DialogContext*) {
  Active()->said.emplace_back("END");
  pthread_exit(nullptr);
}

inline void Nothing(DialogContext*) {}
inline int Zero(DialogContext*) { return 0; }
inline int Volume(DialogContext*, int) { return 0; }
inline void NoSleep(int) {}

// The services every scripted call has: speech, keys, the end.
inline void Install(DialogServices& s) {
  s.DialogSay = Say;
  s.DialogWaitKey = WaitKey;
  s.DialogEnd = End;
  s.WaitPrompt = Nothing;
  s.DialogClearKeys = Zero;
  s.DialogSetVolume = Volume;
}

// Runs the module's start on a thread of its own until the dialog ends
// ("END" when it ended the call, "RETURN" when it returned); what was said.
inline std::vector<std::string> Run(DialogContext* ctx, void (*start)(DialogContext*), Caller& caller) {
  struct Job {
    DialogContext* ctx;
    void (*start)(DialogContext*);
  } job{ctx, start};
  Active() = &caller;
  pthread_t thread;
  EXPECT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  Job* j = static_cast<Job*>(arg);
                  j->start(j->ctx);
                  Active()->said.emplace_back("RETURN");
                  return nullptr;
                },
                &job),
            0);
  pthread_join(thread, nullptr);
  return caller.said;
}

inline std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += s + " | ";
  return out;
}

// Each run is found whole in what was said, one after the other.
inline void ExpectRuns(const char* name, const std::vector<std::string>& said,
                       const std::vector<std::vector<std::string>>& runs) {
  auto from = said.begin();
  for (auto& run : runs) {
    auto at = std::search(from, said.end(), run.begin(), run.end());
    ASSERT_NE(at, said.end()) << name << ": missing " << Joined(run) << "\nsaid: " << Joined(said);
    from = at + static_cast<long>(run.size());
  }
}

}  // namespace scripted
