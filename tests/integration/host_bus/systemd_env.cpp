#include "integration/host_bus/systemd_env.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ordanix::testing {
namespace {

using namespace std::chrono_literals;

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The open policy lets the mock own the manager's name and lets its clients call it without
// further rules; EXTERNAL authenticates by the credentials of the socket's peer.
std::string BusConfig(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" + socket + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

SystemdBus::SystemdBus() : dir_("ordanix-systemd") {}

SystemdBus::~SystemdBus() {
  // The mock is a client of the daemon, so it goes first; the directory holding the socket and the
  // log outlives both.
  mock_.reset();
  daemon_.reset();
}

bool SystemdBus::Start(std::string& error, bool& missing) {
  missing = false;
  const std::string daemonBin = "/usr/bin/dbus-daemon";
  if (!Executable(daemonBin) || !Executable(testsupport::PythonInterpreter())) {
    missing = true;
    error = daemonBin + " or " + testsupport::PythonInterpreter() + " not installed";
    return false;
  }
  // Importing both modules in a real interpreter proves they load; a failure here counts as a
  // missing tool, which lets the caller skip instead of fail.
  if (Run({testsupport::PythonInterpreter(), "-c", "import dbusmock, gi"}).status != 0) {
    missing = true;
    error = "python3-dbusmock not installed";
    return false;
  }
  if (Dir().empty()) {
    error = "cannot make a temporary directory";
    return false;
  }
  const std::string conf = Dir() + "/bus.conf";
  WriteFile(conf, BusConfig(Dir() + "/bus"));
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{daemonBin, "--nofork", "--nopidfile", "--print-address", "--config-file=" + conf});
  // The printed address is complete once its newline arrives; waiting for less could hand out a
  // truncated address.
  if (!daemon_->WaitFor("\n", 20s)) {
    error = "dbus-daemon gave no address: " + daemon_->Err();
    return false;
  }
  address_ = daemon_->Out().substr(0, daemon_->Out().find('\n'));

  mock_ = std::make_unique<Child>(std::vector<std::string>{
      testsupport::PythonInterpreter(), testsupport::SourcePath("tests/integration/host_bus/systemd_mock.py"),
      "--address", address_, "--dir", Dir(), "--units", testsupport::SourcePath("tests/fixtures/systemd/units.json")});
  if (!mock_->WaitFor("ready", 30s)) {
    error = "systemd mock did not start: " + mock_->Err();
    return false;
  }
  return true;
}

std::vector<MockCall> SystemdBus::Calls() const {
  std::vector<MockCall> out;
  std::ifstream in(Dir() + "/calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that doesn't parse, such as one still being written, is dropped without an exception.
    // A log that doesn't exist yet gives an empty list.
    if (j.is_discarded()) continue;
    out.push_back({j.value("method", ""), j.value("args", std::vector<std::string>{})});
  }
  return out;
}

// --- the private-socket manager ---

struct PrivateManagerAccess {
  // The handlers are free functions, so this friend gives them access to the private list. The
  // lock pairs with the one in Methods(), which copies the list on the test's thread.
  static void Note(PrivateManager* m, const char* method) {
    std::lock_guard lock(m->methodsMutex_);
    m->methods_.push_back(method);
  }
};

namespace {

int ListUnitsHandler(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  PrivateManagerAccess::Note(static_cast<PrivateManager*>(userdata), "ListUnits");
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r < 0) return r;
  r = sd_bus_message_append(reply, "a(ssssssouso)", 1, "private-only.service", "Seen on the private socket", "loaded",
                            "active", "running", "", "/org/freedesktop/systemd1/unit/private_2donly_2eservice", 0u, "",
                            "/");
  // With a null bus, sd-bus sends on the connection the message belongs to. The unref below also
  // covers a failed append.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int SubscribeHandler(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  PrivateManagerAccess::Note(static_cast<PrivateManager*>(userdata), "Subscribe");
  return sd_bus_reply_method_return(m, "");
}

int StartUnitHandler(sd_bus_message* m, void* userdata, sd_bus_error* /*err*/) {
  PrivateManagerAccess::Note(static_cast<PrivateManager*>(userdata), "StartUnit");
  const char* unit = nullptr;
  const char* mode = nullptr;
  // Both strings point into the message, so they are not freed and stay valid while it is handled.
  int r = sd_bus_message_read(m, "ss", &unit, &mode);
  if (r < 0) return r;
  // Direct connections get job signals without a match at a bus.
  r = sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                         "JobRemoved", "uoss", 7u, "/org/freedesktop/systemd1/job/7", unit, "done");
  if (r < 0) return r;
  // The reply names the same job path as the signal already queued, so a client must be able to
  // match a job that ended before its reply came.
  return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/7");
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", ListUnitsHandler, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", SubscribeHandler, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", StartUnitHandler, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

PrivateManager::PrivateManager(std::string socketPath) : path_(std::move(socketPath)) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 are refused. An early return leaves listenFd_ at -1 and no thread running, which
  // Listening() reports.
  if (path_.size() >= sizeof(sa.sun_path)) return;
  std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return;
  }
  listenFd_ = fd;
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  // Started last because Serve reads both descriptors without a lock.
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

PrivateManager::~PrivateManager() {
  if (thread_.joinable()) {
    // The stop is requested before the wake, so the woken loop sees it. Descriptors are closed
    // after the join, when Serve can no longer be polling them.
    thread_.request_stop();
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof(one));  // a failed wake only delays the join by one poll period
    thread_.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  unlink(path_.c_str());
}

std::vector<std::string> PrivateManager::Methods() const {
  std::lock_guard lock(methodsMutex_);
  return methods_;
}

void PrivateManager::Serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A timeout, an error or a wake without a connection goes back to the stop check. The eventfd
    // is never read, so once written it stays readable.
    if (poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    sd_id128_t id;
    // The chain stops at the first failure. Server mode and the method table are set before the
    // start, so the first incoming call already finds its handler.
    bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_fd(bus, fd, fd) >= 0 && sd_id128_randomize(&id) >= 0 &&
              sd_bus_set_server(bus, 1, id) >= 0 &&
              sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                       kManagerVtable, this) >= 0 &&
              sd_bus_start(bus) >= 0;
    if (!ok) {
      if (bus) {
        sd_bus_slot_unref(slot);
        sd_bus_close_unref(bus);
      } else {
        close(fd);
      }
      continue;
    }
    bool closedByClient = false;
    while (!st.stop_requested()) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        closedByClient = true;
        break;
      }
      // A positive result means work was done and more may be queued, so waiting begins only at 0.
      // The wait is in microseconds: 200000 is 0.2 s, which bounds how long a stop goes unnoticed
      // while a client stays connected.
      if (r > 0) continue;
      r = sd_bus_wait(bus, 200000);
      if (r < 0 && r != -EINTR) {
        closedByClient = true;
        break;
      }
    }
    // An error from processing or waiting counts as the client's close; leaving because of a stop
    // request doesn't.
    if (closedByClient) ++closed_;
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
  }
}

}  // namespace ordanix::testing
