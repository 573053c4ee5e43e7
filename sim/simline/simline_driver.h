// simline_driver.h - the test side of the simulated line: a client of the
// socket that simline.zba listens on while it is open.
//
// Commands (one line each; the answer is "ok ..." or "err <why>"):
//   ring <type> <caller> <called> [<redirecting>]  an incoming call; "ok <channel>"
//   hangup <ch> [<cause>]            the remote side clears (default 0x3490)
//   dtmf <ch> <digits>               digits detected; faxtone <ch> sends "X"
//   audio <ch> <file> [<block bytes>]  received data from a raw file, in blocks
//                                    of 160 samples (2048 bytes for data and
//                                    fax) or of the bytes given
//   outcome <number> answer|busy|reject|noanswer [<alert ms> [<answer ms>|none]]
//           [cause <cause>] [clear <cause>]
//                                    how a placed call to it goes: the delay
//                                    to alerting (busy, reject: to clearing
//                                    with their cause), then to the answer
//                                    (noanswer: to giving up; none: it rings
//                                    until the caller gives up), and the
//                                    cause reported when the server clears it
//   param <ch|-1> <index> <value>    a parameter as the line's configuration
//                                    sets it (-1: the defaults)
//   confirm <ms>                     sent data blocks stay unconfirmed this
//                                    long (parameter 4 counts them); a block
//                                    offered while seven wait gets 0x1103
//   refuse hold|retrieve|transfer <info>   the network refuses the service:
//                                    its event carries info, the calls stay
//                                    (info 0 takes the refusal back)
//   faxresult <ch> <rate> <res> <format> <pages> [<station id>]
//   charge <ch> <units>; datetime <ch>; display <text>
//   state <ch>                       "ok <state bits> <type> <reserved>"
//   played <ch> <file>               writes what was played (a cleared call's
//                                    until its channel clears again);
//                                    "ok <bytes> <largest block sent> <blocks
//                                    refused while the window was full>"
//   timing <first ring ms> <interval ms> [<connect ms> <no-answer ms>]
//   lines <B channels>; channels     "ok <channel count>"
// Event lines report the server's side:
//   event ring <ch> <round> <answer> [<forwarding number>]
//   event connect <ch> <called> <calling> <type> <restrict>
//   event hangup <ch>                the server asked to clear
//   event cleared <ch> <reason>      the call is gone
//   event service <ch> <service> <result>
//   event transfer <held> <active> <mode>; event conference <held> <active> <begin>
//   event reconnect <ch> <type>; event dtmf-sent <ch> <digits>
//   event play-end <ch> <bytes played so far>; event audio-done <ch>
// Empty numbers are written "-".
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimLineDriver {
 public:
  SimLineDriver() = default;
  ~SimLineDriver();
  SimLineDriver(const SimLineDriver&) = delete;
  SimLineDriver& operator=(const SimLineDriver&) = delete;

  // The socket path simline.zba uses in this environment.
  static std::string DefaultPath();
  // Connects, retrying up to timeoutMs; true when connected.
  bool Connect(const std::string& path, int timeoutMs = 5000);
  void Disconnect();
  // Sends one command and returns its answer line ("" on time-out).
  std::string Command(const std::string& line, int timeoutMs = 5000);
  // Waits for the next event line that begins with "event <prefix>" and
  // returns its words after "event"; empty on time-out. Events seen before
  // are kept until taken, so nothing is missed between command and wait.
  std::vector<std::string> WaitEvent(const std::string& prefix, int timeoutMs);
  // Drops every event received so far.
  void ClearEvents();

 private:
  void ReadLoop();
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> replies_;
  std::deque<std::string> events_;
  bool closed_ = false;
};
