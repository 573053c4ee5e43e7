// notifyjob.cpp - the job notification request: an HTTP GET that tells the
// web application that a user's data changed (see dlgruntime.h).
//
// The settings are read on the dialog thread and the request thread gets a
// copy of its own, so nothing it uses lives on the starter's stack and the
// dialog never waits for it. The request runs on libcurl with a connect
// limit of 60 s, a receive limit of 30 s without a byte, and a limit of
// kRequestLimitS for the whole request, below the 30 s a module waits for
// its requests at its end (NotifyJobWaitIdle).
//
// This code is linked into each module, and the server unloads a module
// when its dialog ends: a request thread holds a reference of its own to
// the module's library, which the thread's last step (a thread-specific
// value's destructor, after the module's code has returned) drops, so the
// library stays mapped while the thread runs in it.
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/log.h"
#include "dialog/runtime/dlgruntime.h"

namespace {

struct JobRequest {
  std::string server;
  int port;
  std::string target;
};

// Below the modules' wait for their requests.
constexpr long kRequestLimitS = 25;

// The key whose destructor drops a request thread's reference of the
// library; deleted when the library is unloaded.
struct HoldKey {
  pthread_key_t key{};
  bool made = false;
  HoldKey() {
    // dlclose as the destructor: it runs after the thread function has
    // returned, in the C library, when no code of this library is on the
    // thread's stack any more.
    made = pthread_key_create(&key, reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(&dlclose))) == 0;
  }
  ~HoldKey() {
    if (made) pthread_key_delete(key);
  }
};
HoldKey g_holdKey;

// A reference of the library this code lies in (null for a program, which
// stays mapped anyway).
void* HoldOwnLibrary() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&HoldOwnLibrary), &info) || !info.dli_fname) return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

std::mutex g_jobMutex;
std::condition_variable g_jobDone;
int g_jobsRunning = 0;

std::string PercentEncoded(const char* text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; p++) {
    if (isalnum(*p) || strchr("-._~", *p)) {
      out += static_cast<char>(*p);
    } else {
      out += '%';
      out += kHex[*p >> 4];
      out += kHex[*p & 15];
    }
  }
  return out;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

void Run(const JobRequest& job) {
  const char* server = job.server.c_str();
  const char* target = job.target.c_str();
  LogWrite("job notification: http://%s:%d%s", server, job.port, target);
  CURL* curl = curl_easy_init();
  if (!curl) {
    LogWrite("error: job notification: WinHttpOpen: %u", static_cast<unsigned>(CURLE_FAILED_INIT));
    return;
  }
  // Brackets keep an IPv6 address apart from the port.
  std::string host = strchr(server, ':') ? "[" + job.server + "]" : job.server;
  std::string url = "http://" + host + ":" + std::to_string(job.port) + job.target;
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (rc != CURLE_OK) {
    LogWrite("error: job notification: WinHttpConnect(%s:%d%s): %u", server, job.port, target, static_cast<unsigned>(rc));
    curl_easy_cleanup(curl);
    return;
  }
  for (CURLcode set :
       {curl_easy_setopt(curl, CURLOPT_USERAGENT, "ZUVABOX 3.0.25"), curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L),
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 60L),
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestLimitS),
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L), curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L),
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1"),
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard)})
    if (set != CURLE_OK && rc == CURLE_OK) rc = set;
  if (rc != CURLE_OK) {
    LogWrite("error: job notification: WinHttpOpenRequest(%s:%d%s): %u", server, job.port, target,
             static_cast<unsigned>(rc));
    curl_easy_cleanup(curl);
    return;
  }
  // A first 401 is answered once more (the peer may ask for its
  // credentials); a second one is an error.
  for (int attempt = 0; attempt < 2; attempt++) {
    rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      bool sending = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR ||
                     rc == CURLE_OPERATION_TIMEDOUT;
      if (sending)
        LogWrite("error: job notification: WinHttpSendRequest(%s:%d%s): %u", server, job.port, target,
                 static_cast<unsigned>(rc));
      else
        LogWrite("error: job notification: WinHttpReceiveResponse: %u", static_cast<unsigned>(rc));
      break;
    }
    long status = 0;
    rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      LogWrite("error: job notification: WinHttpQueryHeaders: %u", static_cast<unsigned>(rc));
      break;
    }
    if (status == 200) break;
    if (status == 401 && attempt == 0) continue;
    LogWrite("error: job notification: response status %u", static_cast<unsigned>(status));
    break;
  }
  curl_easy_cleanup(curl);
}

}  // namespace

void NotifyJob(DialogContext* ctx, uint32_t sortid, const char* owner) {
  (void)sortid;
  DlgNotifySettings settings;
  DlgReadNotifySettings(ctx, &settings);
  if (!settings.enabled) return;
  JobRequest job;
  job.server = settings.server;
  job.port = settings.port;
  job.target = settings.path[0] == '/' ? settings.path : std::string("/") + settings.path;
  job.target += "?datasource=" + PercentEncoded(settings.dataSource) +
                "&operation=eFullSyncDataSourceOwnerNoData&owner=" + PercentEncoded(owner);
  if (job.target.size() > 127) {
    // Cut to 127 characters, never inside an escape.
    size_t cut = 127;
    size_t pct = job.target.rfind('%', cut - 1);
    if (pct != std::string::npos && pct + 3 > cut) cut = pct;
    job.target.resize(cut);
  }
  static std::once_flag curlOnce;
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  {
    std::lock_guard<std::mutex> g(g_jobMutex);
    g_jobsRunning++;
  }
  void* library = g_holdKey.made ? HoldOwnLibrary() : nullptr;
  try {
    std::thread([job = std::move(job), library] {
      if (library && pthread_setspecific(g_holdKey.key, library) != 0) dlclose(library);
      Run(job);
      std::lock_guard<std::mutex> g(g_jobMutex);
      if (--g_jobsRunning == 0) g_jobDone.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    if (library) dlclose(library);
    LogWrite("error: job notification: failed to start thread (error #%d)", e.code().value());
    std::lock_guard<std::mutex> g(g_jobMutex);
    if (--g_jobsRunning == 0) g_jobDone.notify_all();
  }
}

int NotifyJobWaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> g(g_jobMutex);
  return g_jobDone.wait_for(g, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                            [] { return g_jobsRunning == 0; })
             ? 1
             : 0;
}
