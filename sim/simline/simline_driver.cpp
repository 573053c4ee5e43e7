// simline_driver.cpp - client of the simulated line's socket (see the header).
#include "sim/simline/simline_driver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

// Talks to the simulated line over a Unix stream socket. Connect starts a reader thread that
// splits the incoming stream into lines and sorts them into two queues, events and replies, under
// one mutex. Command and WaitEvent run on the caller's thread and sleep on the shared condition
// variable until their queue has something or the stream ends. Replies carry no tag, so they are
// paired with commands purely by order.
std::string SimLineDriver::DefaultPath() {
  // An empty variable counts as unset and the search moves on.
  if (const char* env = getenv("ZUVA_SIMLINE_SOCKET"); env && *env) return env;
  if (const char* root = getenv("ZUVA_ROOT"); root && *root) return std::string(root) + "/run/simline.sock";
  if (geteuid() == 0) return "/run/zuvabox/simline.sock";
  if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
    return std::string(xdg) + "/zuvabox/simline.sock";
  return "/tmp/zuvabox-" + std::to_string(geteuid()) + "/simline.sock";
}

SimLineDriver::~SimLineDriver() { Disconnect(); }

bool SimLineDriver::Connect(const std::string& path, int timeoutMs) {
  Disconnect();
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Equal size is refused too, since the terminating null must fit.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      closed_ = false;
      reader_ = std::thread([this] { ReadLoop(); });
      return true;
    }
    // Each try uses a fresh socket; the deadline is checked after a failure, so even a timeout of
    // 0 tries once.
    close(fd);
    if (std::chrono::steady_clock::now() >= end) return false;
    usleep(20000);
  }
}

void SimLineDriver::Disconnect() {
  // Shutdown wakes the reader out of recv; closing waits for the join, so the reader never uses a
  // reused descriptor.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.clear();
  events_.clear();
}

void SimLineDriver::ReadLoop() {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One recv may hold several lines or part of one; an unfinished tail stays in buffer.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      if (line.rfind("event ", 0) == 0)
        events_.push_back(line.substr(6));
      else
        replies_.push_back(line);
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

std::string SimLineDriver::Command(const std::string& line, int timeoutMs) {
  if (fd_ < 0) return "";
  std::string text = line + "\n";
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a fatal SIGPIPE.
  if (send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [this] { return !replies_.empty() || closed_; }))
    return "";
  // Closed without an answer; a reply queued before the close is still returned.
  if (replies_.empty()) return "";
  std::string reply = replies_.front();
  replies_.pop_front();
  return reply;
}

std::vector<std::string> SimLineDriver::WaitEvent(const std::string& prefix, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::string> words;
  auto match = [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      // The prefix must end at a word boundary: "ring 3" takes "ring 3 1" but not "ring 30 1".
      if (it->rfind(prefix, 0) == 0 && (it->size() == prefix.size() || (*it)[prefix.size()] == ' ')) {
        std::istringstream in(*it);
        std::string w;
        while (in >> w) words.push_back(w);
        events_.erase(it);
        return true;
      }
    }
    return closed_;
  };
  // The predicate itself removes the event, and runs once even with timeout 0, which allows
  // polling.
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), match);
  return words;
}

void SimLineDriver::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}
