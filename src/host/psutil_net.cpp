// Network interfaces (getifaddrs) with their byte counters (/proc/net/dev).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/read_file.h"
#include "base/split.h"
#include "host/psutil_readers.h"
#include "host/psutil_text.h"

namespace ordanix::host::psutil {
namespace {

using text::kBlanks;
using text::Trim;

// Joins two sources into the rows of Resources: interfaces with their addresses from the kernel's
// list, and byte counters parsed from text. getNetworkInfo collects both and BuildNetworkInfo
// matches them by name, so an interface missing from either source gets no row. Only the counters
// follow src.root; the interfaces are those of the running host.
int prefixLength(const unsigned char* mask, size_t bytes) {
  int n = 0;
  for (size_t i = 0; i < bytes; ++i) n += std::popcount(static_cast<unsigned>(mask[i]));
  return n;
}

std::string addressText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  int prefix = 0;
  if (addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) == nullptr) return {};
    if (mask) prefix = prefixLength(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf) == nullptr) return {};
    if (mask) prefix = prefixLength(reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr, 16);
  }
  return std::string(buf) + "/" + std::to_string(prefix);
}

std::string hardwareText(const sockaddr_ll* ll) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool nonzero = false;
  std::string out;
  // sll_addr has room for 8 bytes, so the loop stops there even if the stated length is larger.
  for (int i = 0; i < ll->sll_halen && i < 8; ++i) {
    if (i > 0) out += ':';
    out += kHex[ll->sll_addr[i] >> 4];
    out += kHex[ll->sll_addr[i] & 0xf];
    nonzero = nonzero || ll->sll_addr[i] != 0;
  }
  // An all-zero address (loopback) is no hardware address.
  return nonzero ? out : std::string();
}

}  // namespace

// Returns one entry per readable line, in file order. A text without the usual header is an error,
// which sets a wrong file apart from one that lists no interfaces.
Result<std::vector<NetCounters>> ParseNetDev(std::string_view text) {
  if (text.find("Inter-|") == std::string_view::npos) return Fail("not a /proc/net/dev text", ErrorKind::kInvalidInput);
  std::vector<NetCounters> out;
  for (const auto line : base::Split(text, '\n')) {
    const auto colon = line.find(':');
    // The two header lines have '|' and no colon-terminated name.
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) continue;
    NetCounters c;
    c.name = std::string(Trim(line.substr(0, colon)));
    // Splitting at the colon and not at blanks also handles a counter that follows the name
    // directly, as in "eth0:1234".
    std::string_view rest = line.substr(colon + 1);
    uint64_t values[9] = {};
    int n = 0;
    // Nine columns are enough: eight receive columns come first, so received bytes are at index 0
    // and sent bytes at index 8. The rest of the line is not read.
    while (n < 9) {
      rest = Trim(rest);
      if (rest.empty()) break;
      const auto word = rest.substr(0, rest.find_first_of(kBlanks));
      auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), values[n]);
      if (ec != std::errc() || p != word.data() + word.size()) break;
      rest.remove_prefix(word.size());
      ++n;
    }
    if (n < 9) continue;  // a line we cannot read only costs its own row
    c.rx = values[0];
    c.tx = values[8];
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<networkInfo> BuildNetworkInfo(const std::vector<Interface>& interfaces,
                                          const std::vector<NetCounters>& counters) {
  // Keys and pointers refer into `counters`, which must stay unchanged while the map is in use.
  // For a repeated name emplace keeps the first entry.
  std::unordered_map<std::string_view, const NetCounters*> byName;
  for (const auto& c : counters) byName.emplace(c.name, &c);
  std::vector<networkInfo> rows;
  for (const auto& itf : interfaces) {
    // hardwareText already turns an all-zero address into "", but a caller may pass interfaces
    // built in another way, so the written form is tested too.
    if (itf.hardwareAddr.empty() || itf.hardwareAddr == "00:00:00:00:00:00") continue;
    const std::string_view name = itf.name;
    if (name.starts_with("docker") || name.starts_with("virbr") || name.starts_with("ovs-system")) continue;
    const auto c = byName.find(name);
    if (c == byName.end()) continue;
    networkInfo row;
    row.Name = itf.name;
    // A colon occurs in IPv6 text but not in IPv4 text, so it decides the list. An interface
    // without addresses still gets a row.
    for (const auto& a : itf.addrs) {
      (a.find(':') != std::string::npos ? *row.Ipv6 : *row.Ipv4).push_back(a);
    }
    row.BytesSent = c->second->tx;
    row.BytesRecv = c->second->rx;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<Interface>> ListInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(ErrnoError("getifaddrs", errno));
  // Keyed by interface index so that the order is the kernel's, as `ip link` shows it.
  std::map<unsigned, Interface> byIndex;
  // Finds or creates the interface for a name. The kernel's list has a separate item for each
  // address, and this gathers them under one index; the returned reference stays valid because map
  // nodes do not move.
  auto entry = [&](std::string name) -> Interface& {
    // IPv4 address labels ("eth0:1") belong to their interface.
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    const unsigned index = ::if_nametoindex(name.c_str());
    auto& itf = byIndex[index == 0 ? 0x80000000u + static_cast<unsigned>(byIndex.size()) : index];
    if (itf.name.empty()) itf.name = name;
    return itf;
  };
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Items without an address are legal in this list and must be skipped before the family is
    // read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      // Link-level items carry the hardware address and the others the IP addresses; either may
      // come first, since both go through entry().
      entry(a->ifa_name).hardwareAddr = hardwareText(reinterpret_cast<const sockaddr_ll*>(a->ifa_addr));
    } else if (family == AF_INET || family == AF_INET6) {
      auto text = addressText(a->ifa_addr, a->ifa_netmask);
      if (!text.empty()) entry(a->ifa_name).addrs.push_back(std::move(text));
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  out.reserve(byIndex.size());
  // Moving the values out is fine here because the map is discarded on return; iteration runs in
  // ascending key order.
  for (auto& [index, itf] : byIndex) out.push_back(std::move(itf));
  return out;
}

// Without counters, or without interfaces, the join yields no rows at all. r.Network is replaced
// in every case and the status is always success.
Status getNetworkInfo(const HostSource& src, Resources& r) {
  // Either reading failing only leaves fewer rows.
  std::vector<NetCounters> counters;
  if (auto text = base::ReadRegularFile(src.root + "/proc/net/dev", {.maxBytes = 4 << 20})) {
    if (auto parsed = ParseNetDev(*text)) counters = std::move(*parsed);
  }
  std::vector<Interface> interfaces;
  if (auto listed = ListInterfaces()) interfaces = std::move(*listed);
  r.Network = BuildNetworkInfo(interfaces, counters);
  return {};
}

}  // namespace ordanix::host::psutil
