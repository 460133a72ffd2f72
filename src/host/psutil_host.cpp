// Host identity, load averages, logical CPU count and memory, from /proc, /sys
// and os-release under the source's root.
#include <dirent.h>
#include <sys/utsname.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/read_file.h"
#include "base/split.h"
#include "host/psutil_readers.h"
#include "host/psutil_text.h"

namespace ordanix::host::psutil {
namespace {

using text::Print;
using text::Trim;

// Fills the host, load and memory parts of a Resources and counts logical processors, by reading
// small text files below src.root and handing their text to parsers that do no I/O of their own.
// Each getter assigns its member of `r` only once reading and parsing have both succeeded; on
// failure it prints a message, returns the error and leaves that member as it was. Host details
// are gathered by readHostInfo, which fails on required values and leaves optional ones empty or
// at a fallback. The machine architecture is the one value that comes from a system call on the
// running kernel, not from the root.
Result<std::string> readHostFile(const HostSource& src, std::string_view path) {
  // Kernel files are small; the bound keeps a fixture mistake from reading a huge file.
  return base::ReadRegularFile(src.root + std::string(path), {.maxBytes = 4 << 20});
}

// An unreadable file and a blank one both give "", so this suits only optional values. The result
// is a copy because the text it was cut from dies here.
std::string readTrimmed(const HostSource& src, std::string_view path) {
  auto text = readHostFile(src, path);
  return text ? std::string(Trim(*text)) : std::string();
}

// True only when the whole text is one number: "12" passes, while "12x", " 12", "" and a value too
// large for N fail. Callers trim first, since from_chars skips no blanks. After "12x" `out`
// already holds 12, so it must not be used when the result is false.
template <class N>
bool parseNumber(std::string_view s, N& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 become where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Number of /proc entries that are process ids.
Result<uint64_t> countProcs(const HostSource& src) {
  const std::string dir = src.root + "/proc";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open " + dir, errno));
  uint64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    uint64_t pid = 0;
    // The directory also holds names such as "self" and "meminfo"; the full-match rule of
    // parseNumber drops them, so only all-digit names count.
    if (parseNumber(name, pid)) ++n;
  }
  ::closedir(d);
  return n;
}

// A container first (it is what the daemon sees directly), then a hypervisor
// named by the firmware's vendor strings.
void detectVirtualization(const HostSource& src, HostInfo& h) {
  // The marker files are tested before the cgroup text, and each later source is consulted only
  // while the system is still unnamed.
  if (base::PathExist(src.root + "/.dockerenv")) {
    h.VirtualizationSystem = "docker";
  } else if (base::PathExist(src.root + "/run/.containerenv")) {
    h.VirtualizationSystem = "podman";
  } else {
    auto cgroup = readHostFile(src, "/proc/1/cgroup");
    // The process's own cgroup file is only a substitute for when that of process 1 cannot be
    // read; a readable file without a match does not lead here.
    if (!cgroup) cgroup = readHostFile(src, "/proc/self/cgroup");
    if (cgroup) {
      if (contains(*cgroup, "docker")) h.VirtualizationSystem = "docker";
      else if (contains(*cgroup, "lxc")) h.VirtualizationSystem = "lxc";
      else if (contains(*cgroup, "kubepods")) h.VirtualizationSystem = "kubepods";
    }
  }
  if (h.VirtualizationSystem.empty()) {
    // Both strings are joined so that one search covers them. If neither file is readable the text
    // is a single blank, which no needle matches.
    const std::string vendor =
        lower(readTrimmed(src, "/sys/class/dmi/id/sys_vendor") + " " + readTrimmed(src, "/sys/class/dmi/id/product_name"));
    static constexpr std::pair<std::string_view, std::string_view> kVendors[] = {
        {"qemu", "kvm"},       {"kvm", "kvm"},     {"amazon ec2", "kvm"}, {"vmware", "vmware"},
        {"virtualbox", "vbox"}, {"innotek", "vbox"}, {"xen", "xen"},      {"microsoft", "hyperv"},
    };
    // The first match in table order wins, so a needle's position matters when the vendor text
    // contains more than one.
    for (const auto& [needle, name] : kVendors) {
      if (contains(vendor, needle)) {
        h.VirtualizationSystem = name;
        break;
      }
    }
    if (h.VirtualizationSystem.empty() && base::PathExist(src.root + "/proc/xen")) h.VirtualizationSystem = "xen";
  }
  if (!h.VirtualizationSystem.empty()) h.VirtualizationRole = "guest";
}

// The firmware's product UUID when readable (root only), else the machine id in
// UUID layout, else this boot's id.
std::string hostId(const HostSource& src) {
  std::string id = lower(readTrimmed(src, "/sys/class/dmi/id/product_uuid"));
  if (!id.empty()) return id;
  id = lower(readTrimmed(src, "/etc/machine-id"));
  // A 32-character id is cut into groups of 8, 4, 4, 4 and 12 by inserting dashes at offsets 8,
  // 12, 16 and 20.
  if (id.size() == 32) {
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20);
  }
  // An id of another length is passed on unchanged. Only an empty one falls through to the boot
  // id, which differs after every restart.
  if (!id.empty()) return id;
  return lower(readTrimmed(src, "/proc/sys/kernel/random/boot_id"));
}

// Hostname, uptime, boot time, process count and kernel release are required: the first that fails
// ends the call and the partly filled HostInfo is dropped. The distribution fields, architecture
// and virtualization stay empty when their sources give nothing.
Result<HostInfo> readHostInfo(const HostSource& src) {
  HostInfo h;
  auto hostname = readHostFile(src, "/proc/sys/kernel/hostname");
  if (!hostname) return Fail(std::move(hostname.error()));
  h.Hostname = std::string(Trim(*hostname));

  auto uptime = readHostFile(src, "/proc/uptime");
  if (!uptime) return Fail(std::move(uptime.error()));
  {
    // The file holds two numbers and only the first is the uptime: "350735.47 234388.90" gives
    // 350735 once the fraction is cut off.
    const auto first = Trim(*uptime).substr(0, Trim(*uptime).find(' '));
    double secs = 0;
    if (!parseNumber(first, secs) || secs < 0) return Fail("bad /proc/uptime: " + std::string(first));
    h.Uptime = static_cast<uint64_t>(secs);
  }

  auto stat = readHostFile(src, "/proc/stat");
  if (!stat) return Fail(std::move(stat.error()));
  {
    // The leading newline ties the match to the start of a line, and the 7 below is the length of
    // this search text, so the two must change together.
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return Fail("btime not found in /proc/stat");
    auto rest = std::string_view(*stat).substr(at + 7);
    if (!parseNumber(Trim(rest.substr(0, rest.find('\n'))), h.BootTime)) return Fail("bad btime in /proc/stat");
  }

  auto procs = countProcs(src);
  if (!procs) return Fail(std::move(procs.error()));
  h.Procs = *procs;

  h.OS = lower(readTrimmed(src, "/proc/sys/kernel/ostype"));
  if (h.OS.empty()) h.OS = "linux";

  auto release = readHostFile(src, "/etc/os-release");
  // The copy under /usr/lib is read only when the one in /etc cannot be; the two are never merged.
  if (!release) release = readHostFile(src, "/usr/lib/os-release");
  if (release) {
    const OsRelease os = ParseOsRelease(*release);
    h.Platform = os.id;
    h.PlatformFamily = PlatformFamily(os);
    h.PlatformVersion = os.versionId;
  }

  auto kernel = readHostFile(src, "/proc/sys/kernel/osrelease");
  if (!kernel) return Fail(std::move(kernel.error()));
  h.KernelVersion = std::string(Trim(*kernel));

  struct utsname u {};
  if (::uname(&u) == 0) h.KernelArch = u.machine;

  detectVirtualization(src, h);
  h.HostID = hostId(src);
  return h;
}

}  // namespace

// Lines that are blank, start with '#' or lack '=' are skipped, and when a key repeats the last
// one wins. The two id fields are lowercased so that they match the lowercase table in
// PlatformFamily; the version keeps its case.
OsRelease ParseOsRelease(std::string_view text) {
  OsRelease os;
  for (const auto raw : base::Split(text, '\n')) {
    const auto line = Trim(raw);
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    const auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    // Quotes go only as a matching pair. The size test keeps a value that is one lone quote from
    // counting as both ends of a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key == "ID") os.id = lower(std::string(value));
    else if (key == "ID_LIKE") os.idLike = lower(std::string(value));
    else if (key == "VERSION_ID") os.versionId = std::string(value);
  }
  return os;
}

// The distribution's own id is looked up first, then each word of ID_LIKE from left to right. With
// an unlisted id and ID_LIKE "foo debian" the result is "debian"; with "foo bar" it is "foo", and
// with no ID_LIKE it is the id itself.
std::string PlatformFamily(const OsRelease& os) {
  static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
      {"debian", "debian"}, {"ubuntu", "debian"},  {"linuxmint", "debian"}, {"raspbian", "debian"},
      {"kali", "debian"},   {"deepin", "debian"},  {"uos", "debian"},       {"rhel", "rhel"},
      {"centos", "rhel"},   {"rocky", "rhel"},     {"almalinux", "rhel"},   {"ol", "rhel"},
      {"amzn", "rhel"},     {"openeuler", "rhel"}, {"fedora", "fedora"},    {"suse", "suse"},
      {"opensuse", "suse"}, {"sles", "suse"},      {"arch", "arch"},        {"manjaro", "arch"},
      {"alpine", "alpine"}, {"gentoo", "gentoo"},
  };
  auto known = [&](std::string_view id) -> std::string_view {
    for (const auto& [name, family] : kFamilies) {
      // Only the opensuse entry matches by prefix, so that "opensuse-leap" and similar ids land in
      // "suse".
      if (id == name || (name == "opensuse" && id.starts_with("opensuse"))) return family;
    }
    return {};
  };
  if (auto f = known(os.id); !f.empty()) return std::string(f);
  std::string_view like = os.idLike;
  std::string_view firstLike;
  while (!like.empty()) {
    const auto b = like.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    like.remove_prefix(b);
    const auto word = like.substr(0, like.find(' '));
    // Removing the word just read, after its leading blanks, shortens `like` on every pass, so the
    // loop ends.
    like.remove_prefix(word.size());
    if (firstLike.empty()) firstLike = word;
    if (auto f = known(word); !f.empty()) return std::string(f);
  }
  return std::string(firstLike.empty() ? std::string_view(os.id) : firstLike);
}

// Takes the first three words and ignores what follows, so "0.50 0.25 0.10 1/200 4321" gives 0.50,
// 0.25 and 0.10. Too few words fail, because an empty word is no number.
Result<LoadAvg> ParseLoadAvg(std::string_view text) {
  LoadAvg l;
  double* out[] = {&l.Load1, &l.Load5, &l.Load15};
  text = Trim(text);
  for (double* v : out) {
    const auto word = text.substr(0, text.find(' '));
    if (!parseNumber(word, *v)) return Fail("bad load average: " + std::string(word), ErrorKind::kInvalidInput);
    text.remove_prefix(word.size());
    text = Trim(text);
  }
  return l;
}

// Unknown keys and values that do not parse are skipped, so line order does not matter. Only
// MemTotal and MemFree are required; the other amounts default to 0.
Result<MemoryInfo> ParseMemInfo(std::string_view text) {
  uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, reclaimable = 0;
  // The flags tell a missing line from a reported value of 0, so a MemAvailable of 0 is kept and
  // not replaced by the estimate.
  bool haveTotal = false, haveFree = false, haveAvailable = false;
  for (const auto line : base::Split(text, '\n')) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = line.substr(0, colon);
    auto value = Trim(line.substr(colon + 1));
    uint64_t scale = 1;
    if (value.ends_with(" kB")) {
      value.remove_suffix(3);
      // Results are in bytes: "16 kB" becomes 16384, and a number without the suffix is taken as
      // it stands.
      scale = 1024;
    }
    uint64_t n = 0;
    if (!parseNumber(Trim(value), n)) continue;
    n *= scale;
    if (key == "MemTotal") {
      total = n;
      haveTotal = true;
    } else if (key == "MemFree") {
      free = n;
      haveFree = true;
    } else if (key == "MemAvailable") {
      available = n;
      haveAvailable = true;
    } else if (key == "Buffers") {
      buffers = n;
    } else if (key == "Cached") {
      cached = n;
    } else if (key == "SReclaimable") {
      reclaimable = n;
    }
  }
  if (!haveTotal || !haveFree) return Fail("MemTotal or MemFree missing in meminfo", ErrorKind::kInvalidInput);
  MemoryInfo m;
  m.Total = total;
  m.Free = free;
  // Kernels before 3.14 have no MemAvailable: free plus what the caches would give back.
  m.Available = haveAvailable ? available : free + buffers + cached + reclaimable;
  const uint64_t notUsed = free + buffers + cached + reclaimable;
  // With total 1000, free 200 and 400 in caches, used is 400. If free and caches reach or exceed
  // the total, the caches are left out, giving 800; the comparisons keep the unsigned subtraction
  // from wrapping.
  m.Used = total > notUsed ? total - notUsed : (total > free ? total - free : 0);
  m.UsedPercent = total == 0 ? 0 : static_cast<double>(m.Used) / static_cast<double>(total) * 100;
  return m;
}

// Adds up the sizes of the ranges. For "0-3,6,8-9" the passes add 4, 1 and 2.
Result<int64_t> ParseCpuList(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return Fail("empty CPU list", ErrorKind::kInvalidInput);
  int64_t count = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto range = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto dash = range.find('-');
    int64_t lo = 0, hi = 0;
    if (!parseNumber(range.substr(0, dash), lo)) return Fail("bad CPU list", ErrorKind::kInvalidInput);
    // A single number is a range of one, so `hi` starts at `lo` and is overwritten only when a
    // dash follows.
    hi = lo;
    if (dash != std::string_view::npos && !parseNumber(range.substr(dash + 1), hi)) {
      return Fail("bad CPU list", ErrorKind::kInvalidInput);
    }
    if (hi < lo) return Fail("bad CPU list", ErrorKind::kInvalidInput);
    count += hi - lo + 1;
  }
  return count;
}

Status getHostInfo(const HostSource& src, Resources& r) {
  auto info = readHostInfo(src);
  if (!info) {
    Print("Failed to get host info: " + info.error().Text());
    return Fail(std::move(info.error()));
  }
  r.Host = std::move(*info);
  return {};
}

Status getLoadAvg(const HostSource& src, Resources& r) {
  auto text = readHostFile(src, "/proc/loadavg");
  // A read error is wrapped as a failed parse result, so both kinds of failure leave through the
  // one branch below.
  Result<LoadAvg> load = text ? ParseLoadAvg(*text) : Result<LoadAvg>(Fail(std::move(text.error())));
  if (!load) {
    Print("get average load fail. err: " + load.error().Text() + "\n");
    return Fail(std::move(load.error()));
  }
  r.Load = *load;
  return {};
}

// Returns 0 when neither source can be read, so callers must not divide by the result unchecked.
int64_t logicalProcessors(const HostSource& src) {
  if (auto online = readHostFile(src, "/sys/devices/system/cpu/online")) {
    if (auto n = ParseCpuList(*online)) return *n;
  }
  // Without /sys: count the processor entries.
  auto info = readHostFile(src, "/proc/cpuinfo");
  if (!info) return 0;
  int64_t n = 0;
  std::string_view rest = *info;
  // The first entry has no newline before it and would be missed by the search below, which counts
  // only at line starts.
  if (rest.starts_with("processor")) ++n;
  for (auto at = rest.find("\nprocessor"); at != std::string_view::npos; at = rest.find("\nprocessor", at + 1)) ++n;
  return n;
}

Status getMemoryInfo(const HostSource& src, Resources& r) {
  auto text = readHostFile(src, "/proc/meminfo");
  Result<MemoryInfo> mem = text ? ParseMemInfo(*text) : Result<MemoryInfo>(Fail(std::move(text.error())));
  if (!mem) {
    Print("Failed to get memory info: " + mem.error().Text());
    return Fail(std::move(mem.error()));
  }
  r.Memory = *mem;
  return {};
}

}  // namespace ordanix::host::psutil
