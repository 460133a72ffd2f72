// systemd over sd-bus: unit listing, active state and unit jobs.
//
// Each operation opens a connection of its own and closes it on every way out,
// so the operations may run from any number of threads at once (an sd_bus object
// is not thread-safe, and sharing one would serialise all callers).
//
// One deadline covers the whole operation: the handshake, every call and the wait
// for JobRemoved. sd-bus treats a timeout of 0 as "the default" (25 s), so a
// passed deadline is checked by us before each call and never handed over as 0.
#include "host/systemdctl.h"

#include "base/utf8.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace ordanix::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultPrivateSocket = "/run/systemd/private";
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerIface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kUnitPathPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kUnitRecord = "(ssssssouso)";
// Longest unit name systemd accepts.
constexpr size_t kUnitNameMax = 256;
// A private socket that accepts but never completes the handshake must not eat
// the whole operation bound: the system bus still gets its chance.
constexpr auto kPrivateHandshakeBound = std::chrono::seconds(5);

std::string OrEnv(const std::string& given, const char* env) {
  if (!given.empty()) return given;
  const char* v = std::getenv(env);
  return v ? std::string(v) : std::string();
}

std::string PrivateSocketPath(const BusOptions& o) {
  std::string p = OrEnv(o.privateSocket, "ORDANIX_SYSTEMD_PRIVATE_SOCKET");
  return p.empty() ? std::string(kDefaultPrivateSocket) : p;
}

std::string SystemBusAddress(const BusOptions& o) { return OrEnv(o.systemBus, "ORDANIX_SYSTEM_BUS_ADDRESS"); }

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds bound) : end_(Clock::now() + bound) {}
  Deadline(const Deadline& outer, std::chrono::milliseconds bound) : end_(std::min(outer.end_, Clock::now() + bound)) {}
  // Microseconds left, at least 1 while time remains; 0 once passed.
  uint64_t RemainingUsec() const {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<uint64_t>(left) : 0;
  }
  bool Passed() const { return RemainingUsec() == 0; }

 private:
  Clock::time_point end_;
};

struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd_bus_error freed on every path.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&e); }
};

Error TimeoutError(std::string_view what) {
  return Error(std::string(what) + ": operation timed out", ErrorKind::kTimeout);
}

// "<op>: <D-Bus error message>" when the peer sent one, else the errno text.
Error CallError(std::string_view op, int r, const BusError& err) {
  if (sd_bus_error_is_set(&err.e) && err.e.message && *err.e.message) {
    ErrorKind kind = ErrorKind::kInternal;
    if (sd_bus_error_has_name(&err.e, "org.freedesktop.systemd1.NoSuchUnit") ||
        sd_bus_error_has_name(&err.e, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
        sd_bus_error_has_name(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN)) {
      kind = ErrorKind::kNotFound;
    } else if (sd_bus_error_has_name(&err.e, SD_BUS_ERROR_TIMEOUT) ||
               sd_bus_error_has_name(&err.e, SD_BUS_ERROR_NO_REPLY)) {
      kind = ErrorKind::kTimeout;
    }
    return Error(std::string(op) + ": " + err.e.message, kind);
  }
  return ErrnoError(op, -r);
}

// D-Bus address values escape every byte outside a small safe set as %xx.
std::string EscapeAddressValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : v) {
    bool safe = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
                c == '/' || c == '.' || c == '\\' || c == '*';
    if (safe) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Drives the handshake (authentication, and Hello on a bus) to its end within
// `dl`: sd_bus_start returns before it, and the first call would wait for it
// with sd-bus's own, longer bound.
Status WaitReady(sd_bus* bus, const Deadline& dl, std::string_view what) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    if (r < 0) return Fail(ErrnoError(what, -r));
    if (r > 0) return {};
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return Fail(ErrnoError(what, -r));
    if (r > 0) continue;
    uint64_t left = dl.RemainingUsec();
    if (left == 0) return Fail(TimeoutError(what));
    r = sd_bus_wait(bus, left);
    if (r < 0 && r != -EINTR) return Fail(ErrnoError(what, -r));
  }
}

Result<Bus> OpenAddress(const std::string& address, bool busClient, const Deadline& dl, std::string_view what) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return Fail(ErrnoError(what, -r));
  Bus bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0) return Fail(ErrnoError(what, -r));
  if ((r = sd_bus_set_bus_client(bus.get(), busClient)) < 0) return Fail(ErrnoError(what, -r));
  if ((r = sd_bus_start(bus.get())) < 0) return Fail(ErrnoError(what, -r));
  if (auto st = WaitReady(bus.get(), dl, what); !st) return Fail(st.error());
  return bus;
}

struct Connection {
  Bus bus;
  bool viaBus = false;  // on the system bus (not the manager's private socket)
};

// The manager's private socket first (no bus daemon in between, and it works
// while the bus is down), then the system bus; the bus's error when both fail.
Result<Connection> Connect(const BusOptions& o, const Deadline& dl) {
  std::string priv = "unix:path=" + EscapeAddressValue(PrivateSocketPath(o));
  if (auto bus = OpenAddress(priv, false, Deadline(dl, kPrivateHandshakeBound), "connect to systemd private socket"))
    return Connection{std::move(*bus), false};

  std::string address = SystemBusAddress(o);
  if (!address.empty()) {
    auto bus = OpenAddress(address, true, dl, "connect to system bus");
    if (!bus) return Fail(bus.error());
    return Connection{std::move(*bus), true};
  }
  sd_bus* raw = nullptr;
  int r = sd_bus_open_system(&raw);
  if (r < 0) return Fail(ErrnoError("connect to system bus", -r));
  Bus bus(raw);
  if (auto st = WaitReady(bus.get(), dl, "connect to system bus"); !st) return Fail(st.error());
  return Connection{std::move(bus), true};
}

// Calls a manager method and returns the reply, within the deadline.
Result<Message> Call(sd_bus* bus, const Deadline& dl, sd_bus_message* m, std::string_view op) {
  uint64_t left = dl.RemainingUsec();
  if (left == 0) return Fail(TimeoutError(op));
  BusError err;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus, m, left, &err.e, &reply);
  if (r < 0) return Fail(CallError(op, r, err));
  return Message(reply);
}

Result<Message> NewManagerCall(sd_bus* bus, const char* method) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, kDestination, kManagerPath, kManagerIface, method);
  if (r < 0) return Fail(ErrnoError(method, -r));
  return Message(raw);
}

// Unit names and patterns go to systemd as D-Bus strings: a NUL would cut the
// name short on the way (and so name another unit), and invalid UTF-8 is refused
// by the wire format anyway.
Status CheckName(std::string_view name, std::string_view what) {
  if (name.find('\0') != std::string_view::npos) return Fail(std::string(what) + " contains NUL", ErrorKind::kInvalidInput);
  if (name.size() > kUnitNameMax) return Fail(std::string(what) + " too long", ErrorKind::kInvalidInput);
  if (!base::IsValidUtf8(name)) return Fail(std::string(what) + " is not valid UTF-8", ErrorKind::kInvalidInput);
  return {};
}

// Job results as systemd reports them in JobRemoved.
struct JobResult {
  std::string_view result;
  std::string_view text;
};
constexpr JobResult kJobResults[] = {
    {"done", ""},
    {"canceled", "job has been canceled before it finished execution"},
    {"timeout", "job timeout was reached"},
    {"failed", "job failed"},
    {"dependency", "another job this job has been depending on failed and the job hence has been removed too"},
    {"skipped", "job was skipped because it didn't apply to the units current state"},
};
constexpr std::string_view kUnknownJobError = "unknown error";

// JobRemoved results seen on the connection, by job path: a signal may be
// dispatched before we know which job is ours, and other clients' jobs come too.
struct JobWatch {
  std::map<std::string, std::string> removed;
};

int OnJobRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  auto* watch = static_cast<JobWatch*>(userdata);
  uint32_t id = 0;
  const char* path = nullptr;
  const char* unit = nullptr;  // read past, not compared: the job path names the job
  const char* result = nullptr;
  int r = sd_bus_message_read(m, "uoss", &id, &path, &unit, &result);
  // A malformed signal is not ours to fail on; keep waiting for the real one.
  if (r < 0) return 0;
  watch->removed[path] = result;
  return 0;
}

const char* ManagerMethod(std::string_view operation) {
  if (operation == "stop") return "StopUnit";
  if (operation == "start") return "StartUnit";
  if (operation == "reload") return "ReloadOrRestartUnit";
  return nullptr;
}

}  // namespace

std::string_view JobResultText(std::string_view result) {
  for (const auto& row : kJobResults)
    if (row.result == result) return row.text;
  return kUnknownJobError;
}

Result<std::vector<UnitStatus>> ListUnits(std::string_view pattern, const BusOptions& o) {
  if (auto st = CheckName(pattern, "unit pattern"); !st) return Fail(st.error());
  Deadline dl{o.operationTimeout};
  auto conn = Connect(o, dl);
  if (!conn) return Fail(conn.error());
  sd_bus* bus = conn->bus.get();

  bool all = pattern.empty() || pattern == "*";
  const char* method = all ? "ListUnits" : "ListUnitsByPatterns";
  auto call = NewManagerCall(bus, method);
  if (!call) return Fail(call.error());
  if (!all) {
    std::string p(pattern);
    // No state filter, one pattern.
    int r = sd_bus_message_append(call->get(), "asas", 0, 1, p.c_str());
    if (r < 0) return Fail(ErrnoError(method, -r));
  }
  auto reply = Call(bus, dl, call->get(), method);
  if (!reply) return Fail(reply.error());

  sd_bus_message* m = reply->get();
  int r = sd_bus_message_enter_container(m, 'a', kUnitRecord);
  if (r < 0) return Fail(ErrnoError(std::string(method) + " reply", -r));
  std::vector<UnitStatus> units;
  for (;;) {
    const char *name, *description, *load, *active, *sub, *following, *unitPath, *jobType, *jobPath;
    uint32_t jobId;
    r = sd_bus_message_read(m, kUnitRecord, &name, &description, &load, &active, &sub, &following, &unitPath, &jobId,
                            &jobType, &jobPath);
    if (r < 0) return Fail(ErrnoError(std::string(method) + " reply", -r));
    if (r == 0) break;
    units.push_back(UnitStatus{name, description, load, active, sub});
  }
  return units;
}

Result<bool> IsServiceRunning(std::string_view name, const BusOptions& o) {
  if (auto st = CheckName(name, "unit name"); !st) return Fail(st.error());
  Deadline dl{o.operationTimeout};
  auto conn = Connect(o, dl);
  if (!conn) return Fail(conn.error());
  sd_bus* bus = conn->bus.get();

  // The unit's object path is its name, bus-escaped ("." as "_2e"); systemd loads
  // the unit on access, so no lookup call is needed.
  std::string n(name);
  char* rawPath = nullptr;
  int r = sd_bus_path_encode(kUnitPathPrefix, n.c_str(), &rawPath);
  if (r < 0) return Fail(ErrnoError("unit path", -r));
  std::unique_ptr<char, decltype(&free)> path(rawPath, &free);

  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(bus, &raw, kDestination, path.get(), "org.freedesktop.DBus.Properties", "Get");
  if (r < 0) return Fail(ErrnoError("ActiveState", -r));
  Message call(raw);
  if ((r = sd_bus_message_append(call.get(), "ss", kUnitIface, "ActiveState")) < 0)
    return Fail(ErrnoError("ActiveState", -r));
  auto reply = Call(bus, dl, call.get(), "get ActiveState of " + n);
  if (!reply) return Fail(reply.error());
  const char* state = nullptr;
  if ((r = sd_bus_message_read(reply->get(), "v", "s", &state)) < 0)
    return Fail(ErrnoError("ActiveState of " + n, -r));
  return std::string_view(state) == "active";
}

Status OperateService(std::string_view name, std::string_view operation, const BusOptions& o) {
  const char* method = ManagerMethod(operation);
  if (!method) return Fail("upsupport operation type", ErrorKind::kInvalidInput);
  if (auto st = CheckName(name, "unit name"); !st) return Fail(st.error());
  Deadline dl{o.operationTimeout};
  auto conn = Connect(o, dl);
  if (!conn) return Fail(conn.error());
  sd_bus* bus = conn->bus.get();
  std::string n(name);

  // The match goes in before the job starts: a short job is removed (and its
  // signal sent) before the method's reply reaches us.
  JobWatch watch;
  sd_bus_slot* rawSlot = nullptr;
  uint64_t left = dl.RemainingUsec();
  if (left == 0) return Fail(TimeoutError("watch jobs"));
  // AddMatch on a bus is a call of its own; bound it by what remains.
  int r = sd_bus_set_method_call_timeout(bus, left);
  if (r < 0) return Fail(ErrnoError("watch jobs", -r));
  r = sd_bus_match_signal(bus, &rawSlot, conn->viaBus ? kDestination : nullptr, kManagerPath, kManagerIface,
                          "JobRemoved", OnJobRemoved, &watch);
  if (r < 0) return Fail(ErrnoError("watch jobs", -r));
  Slot slot(rawSlot);

  // On the bus systemd sends job signals to subscribers only.
  auto sub = NewManagerCall(bus, "Subscribe");
  if (!sub) return Fail(sub.error());
  if (auto reply = Call(bus, dl, sub->get(), "Subscribe"); !reply) return Fail(reply.error());

  auto call = NewManagerCall(bus, method);
  if (!call) return Fail(call.error());
  if ((r = sd_bus_message_append(call->get(), "ss", n.c_str(), "replace")) < 0) return Fail(ErrnoError(method, -r));
  auto reply = Call(bus, dl, call->get(), std::string(method) + " " + n);
  if (!reply) return Fail(reply.error());
  const char* job = nullptr;
  if ((r = sd_bus_message_read(reply->get(), "o", &job)) < 0)
    return Fail(ErrnoError(std::string(method) + " reply", -r));
  std::string jobPath(job);

  for (;;) {
    if (auto it = watch.removed.find(jobPath); it != watch.removed.end()) {
      std::string_view text = JobResultText(it->second);
      if (text.empty()) return {};
      return Fail(std::string(text), it->second == "timeout" ? ErrorKind::kTimeout : ErrorKind::kInternal);
    }
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return Fail(ErrnoError("wait for job " + jobPath, -r));
    if (r > 0) continue;
    left = dl.RemainingUsec();
    if (left == 0) return Fail(TimeoutError("wait for job " + jobPath + " of " + n));
    r = sd_bus_wait(bus, left);
    if (r < 0 && r != -EINTR) return Fail(ErrnoError("wait for job " + jobPath, -r));
  }
}

}  // namespace ordanix::host
