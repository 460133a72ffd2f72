// Stopping statements that outlive their bound, for the drivers.
//
// Two pieces. StartCancel runs a cancel request that may block (libpq's
// PQcancel and psqlODBC's SQLCancel wait for the server's answer without a time
// limit; a stopped postmaster still completes the TCP handshake) on a helper
// thread of its own, so the caller can give up on its statement at once. At
// most kMaxCancelsInFlight run at a time: beyond that a cancel is dropped (the
// connection is abandoned anyway), so a server that never answers cannot pile
// up threads. The Watchdog fires a quick action at a deadline for drivers whose
// calls block inside the client library (MariaDB Connector/C's read time-out is
// per read, so a trickling result outlives it).
//
//   auto watch = dog->Arm(deadline, [m] { mariadb_cancel(m); });
//   ... the blocking statement ...
//   if (watch.Disarm()) { /* it fired: the statement was stopped */ }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace ordanix::models {

inline constexpr int kMaxCancelsInFlight = 8;

// Runs `cancel` on a detached helper thread; false (and `cancel` dropped unrun)
// when kMaxCancelsInFlight are still running or no thread can be started.
bool StartCancel(std::function<void()> cancel);
// Helper threads still running a cancel.
int CancelsInFlight();

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Its thread starts on the first Arm. Shared by the connections it bounds
  // (one per MySQL engine unless the engine's maker hands one to several).
  Watchdog() = default;
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // An armed deadline; disarmed when it goes.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&& o) noexcept : dog_(o.dog_), id_(o.id_) { o.dog_ = nullptr; }
    Watch& operator=(Watch&&) = delete;
    ~Watch() { (void)Disarm(); }  // fired or not: nothing left to do
    // Removes the deadline; true when its action has run. Waits for an action
    // that is running right now, so afterwards it never runs.
    [[nodiscard]] bool Disarm();

   private:
    friend class Watchdog;
    Watch(Watchdog* dog, uint64_t id) : dog_(dog), id_(id) {}
    Watchdog* dog_ = nullptr;
    uint64_t id_ = 0;
  };

  // `fire` runs on the watchdog's thread at `deadline` unless disarmed first.
  // It must not block: it holds up every other deadline.
  [[nodiscard]] Watch Arm(Clock::time_point deadline, std::function<void()> fire);

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fire;
  };
  void Loop(std::stop_token stop);
  bool Disarm(uint64_t id);

  std::mutex mu_;  // guards everything below; held while an action runs
  std::condition_variable_any cv_;
  using Armed = std::multimap<Clock::time_point, Entry>;
  Armed armed_;
  // Every watch not yet disarmed: its place in armed_, or armed_.end() once fired.
  std::map<uint64_t, Armed::iterator> watches_;
  uint64_t nextId_ = 1;
  std::jthread thread_;
};

}  // namespace ordanix::models
