// The origin allow-list of the REST API's CORS filter (see cors.h).
#include "services/cors.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/read_file.h"

namespace ordanix::services::cors {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An IP literal in binary (4 or 16 bytes); nullopt when `text` is none.
std::optional<std::string> ipBytes(std::string_view text) {
  if (text.size() >= 64) return std::nullopt;
  std::string t(text);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

// A host as an origin carries it: an address (binary) or a lower-case name.
struct Host {
  std::optional<std::string> ip;
  std::string name;
  bool operator==(const Host&) const = default;
};

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// "[v6]", a bare v6 literal only when `bareV6`, an IPv4 literal or a name.
std::optional<Host> parseHost(std::string_view s, bool bareV6) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '[') {
    if (s.size() < 3 || s.back() != ']') return std::nullopt;
    auto ip = ipBytes(s.substr(1, s.size() - 2));
    if (!ip || ip->size() != 16) return std::nullopt;
    return Host{ip, ""};
  }
  if (auto ip = ipBytes(s); ip && (ip->size() == 4 || bareV6)) return Host{ip, ""};
  if (!std::all_of(s.begin(), s.end(), nameChar)) return std::nullopt;
  return Host{std::nullopt, lower(s)};
}

struct Origin {
  std::string scheme;
  Host host;
  int port = 0;  // 0: the scheme's default
  bool operator==(const Origin&) const = default;
};

int defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// "scheme://host[:port]" with nothing else (no user, path, query); "null" and
// every other text are no origin.
std::optional<Origin> parseOrigin(std::string_view s) {
  std::size_t sep = s.find("://");
  if (sep == 0 || sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(s.substr(0, sep));
  if (!(o.scheme.front() >= 'a' && o.scheme.front() <= 'z')) return std::nullopt;
  for (char c : o.scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  std::string_view auth = s.substr(sep + 3);
  std::string_view digits;
  bool hasPort = false;
  if (auth.starts_with('[')) {
    std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      hasPort = true;
      digits = auth.substr(close + 2);
    }
    auth = auth.substr(0, close + 1);
  } else if (std::size_t colon = auth.find(':'); colon != std::string_view::npos) {
    hasPort = true;
    digits = auth.substr(colon + 1);
    auth = auth.substr(0, colon);
  }
  if (hasPort) {
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || digits.size() > 5 || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
        port > 65535)
      return std::nullopt;
    o.port = port == defaultPort(o.scheme) ? 0 : port;
  }
  auto host = parseHost(auth, false);
  if (!host) return std::nullopt;
  o.host = std::move(*host);
  return o;
}

bool isSelf(const Host& h, const HostIdentity& id) {
  if (h.ip) return std::find(id.addresses.begin(), id.addresses.end(), *h.ip) != id.addresses.end();
  return std::find(id.names.begin(), id.names.end(), h.name) != id.names.end();
}

void addUnique(std::vector<std::string>& list, std::string v) {
  if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

}  // namespace

HostIdentity LocalHost() {
  HostIdentity id;
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) == 0) addUnique(id.names, lower(name));
  addUnique(id.names, "localhost");

  if (ifaddrs* list = nullptr; getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr) continue;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        addUnique(id.addresses, std::string(reinterpret_cast<const char*>(&in), 4));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
        addUnique(id.addresses, std::string(reinterpret_cast<const char*>(&in6), 16));
      }
    }
    freeifaddrs(list);
  }

  // "127.0.1.1 console.corp console": the names the host gives itself.
  auto hosts = base::ReadRegularFile("/etc/hosts", {.maxBytes = 1 << 20});
  if (!hosts) return id;
  std::string_view text = *hosts;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      std::size_t j = line.find_first_not_of(" \t\r", i);
      if (j == std::string_view::npos) break;
      std::size_t k = std::min(line.size(), line.find_first_of(" \t\r", j));
      words.push_back(line.substr(j, k - j));
      i = k;
    }
    if (words.size() < 2) continue;
    auto ip = ipBytes(words[0].substr(0, words[0].find('%')));
    if (!ip) continue;
    bool ours = std::find(id.addresses.begin(), id.addresses.end(), *ip) != id.addresses.end();
    for (std::size_t i = 1; i < words.size() && !ours; ++i) ours = !id.names.empty() && lower(words[i]) == id.names[0];
    if (!ours) continue;
    for (std::size_t i = 1; i < words.size(); ++i) addUnique(id.names, lower(words[i]));
  }
  return id;
}

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowList,
                   const std::function<HostIdentity()>& host) {
  auto o = parseOrigin(origin);
  if (!o) return false;
  std::optional<HostIdentity> self;
  for (const auto& entry : allowList) {
    if (entry == "self") {
      if (!self) self = host();
      if (isSelf(o->host, *self)) return true;
    } else if (entry.find("://") != std::string::npos) {
      std::string_view e = entry;
      if (e.ends_with('/')) e.remove_suffix(1);
      if (auto want = parseOrigin(e); want && *want == *o) return true;
    } else if (auto h = parseHost(entry, true); h && *h == o->host) {
      return true;
    }
  }
  return false;
}

}  // namespace ordanix::services::cors
