// The loggers of the service shell: the process's plain logger (standard error,
// "YYYY/MM/DD HH:MM:SS msg"), the service logger (the system journal under the
// service manager, the plain logger in a terminal) and the error queue through
// which the journal writer reports its own failures.
//
// These are not the daemon's structured log (log/logger.h): the shell's start and
// stop messages go to the system log, where the service manager shows them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/component.h"
#include "base/error.h"

namespace ordanix::shell {

// Writes one line per call to standard error, prefixed with the local date and
// time. One write(2) per line, so lines of several threads never mix.
class PlainLogger {
 public:
  void Print(std::string_view msg) const;
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) const {
    Print(fmt::format(f, std::forward<A>(args)...));
  }
};

// The prefixed line Print writes (a newline is added unless msg ends with one).
std::string PlainLine(std::string_view msg);

// A bounded queue of errors; Put waits while it is full, Take while it is empty.
class ErrorQueue {
 public:
  explicit ErrorQueue(std::size_t capacity) : capacity_(capacity) {}
  void Put(Error e);
  Error Take();
  // As Take, but gives up (nullopt) once `stop` is requested and nothing is queued.
  std::optional<Error> Take(std::stop_token stop);
  // The taker reports an error it took as handled (printed).
  void Done();
  // Waits until every error put has been taken and handled, at most `limit`.
  bool WaitHandled(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards items_ and unhandled_
  std::condition_variable_any changed_;  // _any: a waiting Take wakes on a stop request
  std::deque<Error> items_;
  std::size_t capacity_;
  std::size_t unhandled_ = 0;  // put but not yet Done
};

// Capacity of the queue handed to the service logger.
inline constexpr std::size_t kErrorQueueCapacity = 5;

// The error printer task: takes errors from the queue on a thread of its own and
// prints every one that is not empty to the plain logger, until stopped.
//
//   ErrorPrinter printer(errs);
//   if (auto ok = printer.Start(); !ok) plain.Print(ok.error().Text());
//   ...
//   printer.Stop();  // wakes the waiting thread and joins it; also the destructor
//
// Errors still queued when it stops stay in the queue, unprinted.
class ErrorPrinter final : public Component {
 public:
  explicit ErrorPrinter(std::shared_ptr<ErrorQueue> queue) : queue_(std::move(queue)) {}
  ~ErrorPrinter() override { Stop(); }
  ErrorPrinter(const ErrorPrinter&) = delete;
  ErrorPrinter& operator=(const ErrorPrinter&) = delete;

  Status Start() override;  // fails only when no thread can be started
  void Stop() override;

 private:
  std::shared_ptr<ErrorQueue> queue_;
  std::jthread thread_;
};

class ServiceLogger {
 public:
  virtual ~ServiceLogger() = default;
  virtual Status Error(std::string_view msg) = 0;
  virtual Status Warning(std::string_view msg) = 0;
  virtual Status Info(std::string_view msg) = 0;

  template <class... A>
  Status Errorf(fmt::format_string<A...> f, A&&... args) {
    return Error(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  Status Warningf(fmt::format_string<A...> f, A&&... args) {
    return Warning(fmt::format(f, std::forward<A>(args)...));
  }
  template <class... A>
  Status Infof(fmt::format_string<A...> f, A&&... args) {
    return Info(fmt::format(f, std::forward<A>(args)...));
  }
};

// The plain logger behind the service-logger interface (interactive runs).
std::unique_ptr<ServiceLogger> NewConsoleLogger();

// Entries to the system journal, tagged with `identifier`. Fails when the journal
// cannot be reached; write failures later go to `errs`.
Result<std::unique_ptr<ServiceLogger>> NewJournalLogger(std::string identifier, std::shared_ptr<ErrorQueue> errs);

}  // namespace ordanix::shell
