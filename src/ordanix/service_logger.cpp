// Plain logger, journal logger and the error queue of the service shell.
#include "ordanix/service_logger.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include <systemd/sd-journal.h>

namespace ordanix::shell {
namespace {

// A single write may accept only part of the data, so each pass drops the bytes already written
// and goes on with the rest. Empty data makes no call at all.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

class ConsoleLogger final : public ServiceLogger {
 public:
  Status Error(std::string_view msg) override { return print(msg); }
  Status Warning(std::string_view msg) override { return print(msg); }
  Status Info(std::string_view msg) override { return print(msg); }

 private:
  Status print(std::string_view msg) {
    plain_.Print(msg);
    return {};
  }
  PlainLogger plain_;
};

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

class JournalLogger final : public ServiceLogger {
 public:
  JournalLogger(std::string identifier, std::shared_ptr<ErrorQueue> errs)
      : identifier_(std::move(identifier)), errs_(std::move(errs)) {}

  Status Error(std::string_view msg) override { return send(LOG_ERR, msg); }
  Status Warning(std::string_view msg) override { return send(LOG_WARNING, msg); }
  Status Info(std::string_view msg) override { return send(LOG_INFO, msg); }

 private:
  Status send(int priority, std::string_view msg) {
    // The %s below needs a terminated string, which a string_view does not promise, hence the
    // copy. A zero byte inside msg ends the logged text there.
    std::string text(msg);
    int rc = sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", priority, "SYSLOG_IDENTIFIER=%s",
                             identifier_.c_str(), nullptr);
    if (rc >= 0) return {};
    ordanix::Error err("write to the system journal: " + std::string(std::strerror(-rc)));
    // The queue gets a copy and the caller the original. Put waits while the queue is full, so a
    // logging call can block here until a taker frees a slot.
    if (errs_) errs_->Put(err);
    return std::unexpected(std::move(err));
  }

  std::string identifier_;
  std::shared_ptr<ErrorQueue> errs_;
};

// sd_journal_send opens its socket lazily and never reports a missing journal up
// front; probe it so that a host without one fails at start, not at each entry.
Status probeJournal() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("system journal: socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kJournalSocket, sizeof(addr.sun_path) - 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  // Saved at once, since close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc < 0) return Fail(std::string("system journal: connect ") + kJournalSocket + ": " + std::strerror(err));
  return {};
}

}  // namespace

std::string PlainLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // With a four-digit year the stamp is 10 characters of date, a space, 8 of time and a space: 20
  // plus the terminator, within the 32 bytes.
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp);
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void PlainLogger::Print(std::string_view msg) const { writeAll(STDERR_FILENO, PlainLine(msg)); }

// An error counts in unhandled_ from here until Done, not just until Take: after two Puts and one
// Take, one item is queued but unhandled_ is still 2. WaitHandled therefore also covers an error
// that is still being printed.
void ErrorQueue::Put(Error e) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return items_.size() < capacity_; });
  items_.push_back(std::move(e));
  ++unhandled_;
  // Waiting Put, Take and WaitHandled calls share one condition variable, so waking a single
  // waiter could pick one whose condition still fails.
  changed_.notify_all();
}

Error ErrorQueue::Take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !items_.empty(); });
  Error e = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return e;
}

std::optional<Error> ErrorQueue::Take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // After a stop request the wait returns the predicate's value, so an error already queued is
  // still handed out; nullopt means stopped and empty.
  if (!changed_.wait(lock, stop, [&] { return !items_.empty(); })) return std::nullopt;
  Error e = std::move(items_.front());
  items_.pop_front();
  changed_.notify_all();
  return e;
}

void ErrorQueue::Done() {
  std::lock_guard lock(mu_);
  // The check keeps a surplus Done from wrapping the unsigned count around to a huge value.
  if (unhandled_ > 0) --unhandled_;
  changed_.notify_all();
}

bool ErrorQueue::WaitHandled(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return unhandled_ == 0; });
}

Status ErrorPrinter::Start() {
  if (thread_.joinable()) return {};
  try {
    thread_ = std::jthread([queue = queue_](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "errprinter");
      PlainLogger plain;
      // Tested before each Take, because Take alone would go on handing out queued errors after a
      // stop request.
      while (!stop.stop_requested()) {
        std::optional<Error> e = queue->Take(stop);
        if (!e) return;
        // An empty error prints nothing but must still reach Done, or unhandled_ would never
        // return to zero.
        if (!e->Text().empty()) plain.Print(e->Text());
        queue->Done();
      }
    });
  } catch (const std::system_error& e) {
    return Fail(std::string("error printer: ") + e.what());
  }
  return {};
}

void ErrorPrinter::Stop() {
  if (!thread_.joinable()) return;
  // The request wakes a waiting Take, and join lets a print in progress finish. The thread is then
  // no longer joinable, so another Stop returns at once and Start can launch a new one.
  thread_.request_stop();
  thread_.join();
}

std::unique_ptr<ServiceLogger> NewConsoleLogger() { return std::make_unique<ConsoleLogger>(); }

Result<std::unique_ptr<ServiceLogger>> NewJournalLogger(std::string identifier, std::shared_ptr<ErrorQueue> errs) {
  if (auto ok = probeJournal(); !ok) return std::unexpected(ok.error());
  return std::make_unique<JournalLogger>(std::move(identifier), std::move(errs));
}

}  // namespace ordanix::shell
