// firewall.cpp - firewall exceptions over libnftables (see firewall.h).
#include "platform/firewall/firewall.h"

#include <nftables/libnftables.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/profile.h"

namespace {

// Check, add and delete of one process go one at a time, so that two
// openings of one port add one rule.
std::mutex g_mutex;

// The text is pasted straight into nft commands, so it should come from ConfiguredChain, which
// checks its words.
struct Chain {
  std::string text;  // "<family> <table> <chain>"
};

// Allows ASCII letters, digits and "_-." up to 64 characters, so that a table or chain name cannot
// bring blanks, braces or semicolons into a command.
bool IsWord(const std::string& w) {
  if (w.empty() || w.size() > 64) return false;
  for (char c : w)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// 1 with the chain, 0 when the firewall is off, -1 when the key does not
// name a chain (a command must never be made of it).
int ConfiguredChain(Chain* out) {
  char text[256] = "";
  ProfileGetString("firewall", "chain", text, sizeof text);
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return 0;
  // "inet filter input" is accepted, while "inet filter" or an unknown family gives -1. Joining
  // the words again also evens out the blanks between them.
  if (words.size() != 3 || !(words[0] == "ip" || words[0] == "ip6" || words[0] == "inet") ||
      !IsWord(words[1]) || !IsWord(words[2]))
    return -1;
  out->text = words[0] + " " + words[1] + " " + words[2];
  return 1;
}

// 6 and 17 are the IP protocol numbers of TCP and UDP. Callers also use the null result to refuse
// other protocols.
const char* ProtocolName(int protocol) { return protocol == 6 ? "tcp" : protocol == 17 ? "udp" : nullptr; }

// Comments are quoted into commands: no quote, back-slash or control character.
bool IsCommentText(const char* name) {
  // Accepts 1 to 127 bytes. Bytes above 0x7F pass, so UTF-8 names are possible.
  if (!name || !*name || strlen(name) > 127) return false;
  for (const char* p = name; *p; p++)
    if (*p == '"' || *p == '\\' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
  return true;
}

// "N", "N-M" and lists of them, without blanks: the one form rules print
// their ports in (after NormalPorts), or empty when not of that form.
std::string NormalPorts(const char* ports) {
  std::string out;
  // True while the last character kept was a digit. A comma or dash needs one before it and the
  // text must end with one: "80, 8000-8100" becomes "80,8000-8100", but "80," gives an empty
  // result.
  bool digit = false;
  for (const char* p = ports; *p; p++) {
    if (*p == ' ') continue;
    if (isdigit(static_cast<unsigned char>(*p))) {
      digit = true;
    } else if ((*p == ',' || *p == '-') && digit) {
      digit = false;
    } else {
      return "";
    }
    out += *p;
  }
  return digit ? out : "";
}

// Expects the normal form. In "80,8000-8100", port 8050 misses the item 80 to 80 and falls within
// 8000 to 8100; strtol stops at the dash, so first is 8000.
bool PortInList(const std::string& ports, int port) {
  std::istringstream in(ports);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t dash = item.find('-');
    const long first = strtol(item.c_str(), nullptr, 10);
    const long last = dash == std::string::npos ? first : strtol(item.c_str() + dash + 1, nullptr, 10);
    if (port >= first && port <= last) return true;
  }
  return false;
}

// What the functions below need to know of a listed rule. The handle is the kernel's number for
// it, by which it is deleted.
struct Rule {
  unsigned long handle = 0;
  int protocol = 0;   // of its "tcp dport" or "udp dport" match, else 0
  std::string ports;  // normal form
  bool accept = false;
  std::string comment;
};

// One line of "list chain" with handles, e.g.
//   tcp dport { 80, 8000-8100 } accept comment "x" # handle 7
bool ParseRule(const std::string& line, Rule* rule) {
  // The last mark is taken, since a comment may contain the same characters. The mark is 10
  // characters long, so the number starts at mark + 10.
  const size_t mark = line.rfind(" # handle ");
  if (mark == std::string::npos) return false;
  rule->handle = strtoul(line.c_str() + mark + 10, nullptr, 10);
  std::string body = line.substr(0, mark);
  const size_t comment = body.find("comment \"");
  if (comment != std::string::npos) {
    const size_t end = body.find('"', comment + 9);
    rule->comment = body.substr(comment + 9, end == std::string::npos ? std::string::npos : end - comment - 9);
    // The comment has to go before the line is split, or a word such as "accept" inside it would
    // be read as part of the rule.
    body.erase(comment);
  }
  std::istringstream in(body);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  for (size_t i = 0; i < t.size(); i++) {
    if (t[i] == "accept") rule->accept = true;
    if (i + 2 < t.size() && (t[i] == "tcp" || t[i] == "udp") && t[i + 1] == "dport") {
      std::string ports;
      size_t k = i + 2;
      // The set in the example arrives as the words "{", "80,", "8000-8100" and "}"; joining those
      // between the braces gives "80,8000-8100".
      if (t[k] == "{") {
        for (k++; k < t.size() && t[k] != "}"; k++) ports += t[k];
      } else {
        ports = t[k];
      }
      ports = NormalPorts(ports.c_str());  // "!=" and named sets give none
      if (!ports.empty()) {
        rule->protocol = t[i] == "tcp" ? 6 : 17;
        rule->ports = ports;
      }
    }
  }
  return true;
}

// Owns one libnftables context for the length of an operation. If it could not be made, Run
// returns false, and so do List and Delete, which go through it.
class Nft {
 public:
  Nft() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    if (!ctx_) return;
    // Listings carry handles only with this flag, and ParseRule drops lines without one. The
    // buffers keep output and errors off the program's own stdout and stderr.
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_HANDLE);
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~Nft() {
    if (ctx_) nft_ctx_free(ctx_);
  }
  Nft(const Nft&) = delete;
  Nft& operator=(const Nft&) = delete;

  bool Run(const std::string& command, std::string* output = nullptr) {
    if (!ctx_ || nft_run_cmd_from_buffer(ctx_, command.c_str()) != 0) return false;
    if (output) {
      // The buffer belongs to the context, so the text is copied out before another command can
      // replace it.
      const char* text = nft_ctx_get_output_buffer(ctx_);
      *output = text ? text : "";
    }
    return true;
  }

  bool List(const Chain& chain, std::vector<Rule>* rules) {
    std::string text;
    if (!Run("list chain " + chain.text, &text)) return false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      Rule r;
      if (ParseRule(line, &r)) rules->push_back(r);
    }
    return true;
  }

  bool Delete(const Chain& chain, const Rule& rule) {
    return Run("delete rule " + chain.text + " handle " + std::to_string(rule.handle));
  }

 private:
  nft_ctx* ctx_;
};

bool Accepts(const Rule& r, int protocol, int port) {
  return r.accept && r.protocol == protocol && PortInList(r.ports, port);
}

}  // namespace

// Program rules count as present (see firewall.h).
int FirewallIsApplicationAuthorized(const char*) { return 1; }
int FirewallAddApplication(const char*, const char*) { return 1; }
int FirewallEnsureRules(const char*, const char*) { return 0; }

// The return value says whether the question could be answered, *result holds the answer. A
// firewall that is off, a bad key or a failed listing returns 0 with *result 0.
int FirewallIsPortOpen(int protocol, int port, int* result) {
  Chain chain;
  if (result) *result = 0;
  if (!result || !ProtocolName(protocol) || ConfiguredChain(&chain) != 1) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<Rule> rules;
  if (!Nft().List(chain, &rules)) return 0;
  for (const Rule& r : rules)
    if (Accepts(r, protocol, port)) *result = 1;
  return 1;
}

// The name is not kept: closing, which has none, finds its rules by the one
// comment of port exceptions.
int FirewallOpenPort(int protocol, int port, const char*) {
  Chain chain;
  const int configured = ConfiguredChain(&chain);
  // Off counts as success, as there is nothing to open; a key that names no chain is a failure.
  if (configured <= 0) return configured == 0;
  const char* proto = ProtocolName(protocol);
  if (!proto || port <= 0 || port > 65535) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  Nft nft;
  std::vector<Rule> rules;
  if (!nft.List(chain, &rules)) return 0;
  // Any accepting rule will do, whoever made it: one for 8000-8100 already covers port 8050, and
  // no further rule is added.
  for (const Rule& r : rules)
    if (Accepts(r, protocol, port)) return 1;
  return nft.Run("add rule " + chain.text + " " + proto + " dport " + std::to_string(port) + " accept comment \"" +
                 kFirewallPortRuleName + "\"");
}

// Removes only rules that carry the comment of port exceptions and name exactly this port. Ranges
// and rules with other comments stay, so the port may still be open afterwards. Finding no rule is
// a success.
int FirewallClosePort(int protocol, int port) {
  Chain chain;
  const int configured = ConfiguredChain(&chain);
  if (configured <= 0) return configured == 0;
  if (!ProtocolName(protocol)) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  Nft nft;
  std::vector<Rule> rules;
  if (!nft.List(chain, &rules)) return 0;
  int ok = 1;
  // Handles do not shift when other rules are deleted, so one listing serves the whole loop. A
  // failed deletion is remembered, and the rest are still tried.
  for (const Rule& r : rules)
    if (r.comment == kFirewallPortRuleName && r.protocol == protocol && r.ports == std::to_string(port) &&
        !nft.Delete(chain, r))
      ok = 0;
  return ok;
}

// Does not look for an equal rule first, so calling it twice adds two. Without localPorts it
// reports success and changes nothing.
int FirewallAddRule(const char*, const char* name, int protocol, const char* localPorts) {
  Chain chain;
  const int configured = ConfiguredChain(&chain);
  if (configured <= 0) return configured == 0;
  if (!localPorts) return 1;  // a program rule
  const char* proto = ProtocolName(protocol);
  const std::string ports = NormalPorts(localPorts);
  if (!proto || ports.empty() || !IsCommentText(name)) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The braces make a set, which takes a single port as well as a list with ranges.
  return Nft().Run("add rule " + chain.text + " " + proto + " dport { " + ports + " } accept comment \"" + name +
                   "\"");
}

int FirewallFindRules(const char*, const char* name, int protocol, const char* localPorts, int remove) {
  Chain chain;
  if (ConfiguredChain(&chain) != 1) return 0;
  const std::string ports = localPorts ? NormalPorts(localPorts) : "";
  std::lock_guard<std::mutex> lock(g_mutex);
  Nft nft;
  std::vector<Rule> rules;
  if (!nft.List(chain, &rules)) return 0;
  int count = 0;
  for (const Rule& r : rules) {
    // A null name, a protocol of 0 or null ports leave that property unchecked. Ports are compared
    // as text in normal form: "80, 81" finds "80,81" but not "81,80".
    if ((name && r.comment != name) || (protocol && r.protocol != protocol) || (localPorts && r.ports != ports))
      continue;
    count++;
    if (remove) nft.Delete(chain, r);
  }
  return count;
}
