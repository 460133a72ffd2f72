// The pooled client of one server: taking and returning connections (a dead
// idle one is dropped on the way out), the background filler that keeps the
// floor of idle connections, and the retries of network failures with a
// jittered, doubling back-off inside the caller's context.
#include "redis/client.h"

#include <algorithm>

#include "base/random.h"

namespace ordanix::redis {
namespace {

// After a failed dial the filler waits this long before it dials again, so that
// a server that is down is not hammered by the background fill.
constexpr auto kFillPause = std::chrono::seconds(1);

// The delay doubles per attempt up to maxBackoff, then half is kept and the other half drawn at
// random, so clients that failed together spread out. With the defaults, attempt 1 gives 8 ms, so
// 4 ms plus up to 4 ms; attempt 7 reaches the 512 ms cap. The shift stops at 20 to keep the
// product from overflowing on a large maxRetries. `attempt` starts at 1.
Clock::duration backoff(int attempt, const ClientOptions& o) {
  auto d = o.minBackoff * (1LL << std::min(attempt - 1, 20));
  if (d > o.maxBackoff) d = o.maxBackoff;
  auto half = d / 2;
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(half).count();
  return half + std::chrono::microseconds(span > 0 ? base::RandomBelow(static_cast<uint64_t>(span)) : 0);
}

}  // namespace

bool SleepCtx(Clock::duration d, const Ctx& ctx) {
  auto until = Clock::now() + d;
  // A wait that would outlast the deadline is refused at once instead of sleeping towards a
  // certain failure.
  if (ctx.deadline && *ctx.deadline < until) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // Nobody notifies this local condition variable; the wait ends by time or by the stop token.
  cv.wait_until(lk, ctx.stop, until, [] { return false; });
  return !ctx.Done();
}

Args ScriptArgs(const char* verb, const std::string& body, const Args& keys, const Args& argv) {
  Args a;
  a.reserve(3 + keys.size() + argv.size());
  a.emplace_back(verb);
  a.push_back(body);
  // The key count lets the server tell keys from arguments: two keys and one argument give six
  // items, with "2" in third place.
  a.push_back(std::to_string(keys.size()));
  a.insert(a.end(), keys.begin(), keys.end());
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

NodeClient::NodeClient(ClientOptions opt) : opt_(std::move(opt)) {
  if (opt_.poolSize <= 0) opt_.poolSize = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (opt_.minIdle < 0) opt_.minIdle = 0;
  // Runs after both values are normalised: a floor above the bound raises the bound, or the filler
  // could never reach minIdle.
  opt_.poolSize = std::max(opt_.poolSize, opt_.minIdle);
  if (opt_.poolTimeout <= Clock::duration::zero()) opt_.poolTimeout = opt_.conn.readTimeout + std::chrono::seconds(1);
  if (opt_.maxRetries < 0) opt_.maxRetries = 0;
}

NodeClient::~NodeClient() { Close(); }

void NodeClient::Close() {
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The idle connections move to a local deque so that they are destroyed after mu_ is released.
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  // Joined without mu_, which fill() needs to finish. No new filler can appear here, because get()
  // starts one only under mu_ while closed_ is false.
  if (filler_.joinable()) {
    filler_.request_stop();
    fillWanted_.notify_all();
    filler_.join();
  }
  freed_.notify_all();
}

PoolStats NodeClient::Stats() const {
  std::lock_guard lk(mu_);
  return PoolStats{open_, static_cast<int>(idle_.size())};
}

bool NodeClient::needFill() const {
  // Dials under way count towards the floor: with minIdle 3, two idle and one being dialled ask
  // for nothing more.
  return !closed_ && static_cast<int>(idle_.size()) + filling_ < opt_.minIdle && open_ < opt_.poolSize;
}

void NodeClient::fill(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    if (!fillWanted_.wait(lk, stop, [&] { return needFill(); })) break;
    // The slot is taken before the lock is dropped, so get() cannot pass poolSize during the dial.
    ++open_;
    ++filling_;
    lk.unlock();
    auto c = Conn::Dial(opt_.conn, Ctx::WithStop(stop));
    lk.lock();
    --filling_;
    if (c && !closed_) {
      idle_.push_back(std::move(*c));
      freed_.notify_one();
      continue;
    }
    --open_;
    freed_.notify_one();
    if (!c) fillWanted_.wait_for(lk, stop, kFillPause, [] { return false; });
  }
}

IoResult<std::unique_ptr<Conn>> NodeClient::get(const Ctx& ctx) {
  std::unique_lock lk(mu_);
  if (closed_) return std::unexpected(IoError{Error("redis: client is closed"), false});
  if (!filler_.joinable() && opt_.minIdle > 0)
    filler_ = std::jthread([this](std::stop_token st) { fill(st); });

  // Fixed once, so repeated passes of the loop share one time limit.
  auto until = ctx.Bound(Clock::now() + opt_.poolTimeout);
  for (;;) {
    while (!idle_.empty()) {
      // The connection returned last is reused first.
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      if (needFill()) fillWanted_.notify_one();
      if (c->IdleHealthy()) return c;
      --open_;  // closed by the server while idle
    }
    if (open_ < opt_.poolSize) {
      ++open_;
      lk.unlock();
      auto c = Conn::Dial(opt_.conn, ctx);
      if (!c) {
        lk.lock();
        --open_;
        freed_.notify_one();
      }
      return c;
    }
    bool ready = freed_.wait_until(lk, ctx.stop, until,
                                   [&] { return closed_ || !idle_.empty() || open_ < opt_.poolSize; });
    if (closed_) return std::unexpected(IoError{Error("redis: client is closed"), false});
    if (!ready) {
      if (ctx.Done()) return std::unexpected(IoError{ctx.Why(), false});
      // Marked as a network failure, so Pipeline tries again; a closed client or an ended context
      // is final.
      return std::unexpected(IoError{Error("redis: connection pool timeout"), true});
    }
  }
}

void NodeClient::put(std::unique_ptr<Conn> c) {
  std::unique_lock lk(mu_);
  if (c->Broken() || closed_) {
    --open_;
    // The connection is torn down without the lock, so other callers need not wait for the socket
    // to close.
    lk.unlock();
    c.reset();
    lk.lock();
    if (needFill()) fillWanted_.notify_one();
  } else {
    idle_.push_back(std::move(c));
  }
  freed_.notify_one();
}

IoResult<std::vector<Reply>> NodeClient::Pipeline(std::span<const Args> cmds, const Ctx& ctx) {
  IoError last{Error("redis: no attempt made"), false};
  // With maxRetries 3 there are up to four tries. Each one sends the whole batch again, even when
  // only the reply was lost, so a command may run more than once.
  for (int attempt = 0; attempt <= opt_.maxRetries; ++attempt) {
    if (attempt > 0 && !SleepCtx(backoff(attempt, opt_), ctx)) break;
    auto c = get(ctx);
    if (!c) {
      if (!c.error().network) return std::unexpected(c.error());
      last = c.error();
      continue;
    }
    auto r = (*c)->RoundTrip(cmds, ctx);
    // Returned whatever the outcome: put() drops a broken connection and frees its slot.
    put(std::move(*c));
    if (r) return r;
    if (!r.error().network) return r;
    last = r.error();
  }
  return std::unexpected(last);
}

IoResult<Reply> NodeClient::Do(const Args& cmd, const Ctx& ctx) {
  auto r = Pipeline(std::span<const Args>(&cmd, 1), ctx);
  if (!r) return std::unexpected(r.error());
  return std::move(r->front());
}

IoResult<Reply> NodeClient::RunScript(const Script& script, const Args& keys, const Args& argv, const Ctx& ctx) {
  auto r = Do(ScriptArgs("EVALSHA", script.Hash(), keys, argv), ctx);
  // NOSCRIPT arrives as a reply, not as a failure. EVAL also leaves the script in the server's
  // cache, so later calls succeed by hash.
  if (r && r->ErrorCode() == "NOSCRIPT") r = Do(ScriptArgs("EVAL", script.Src(), keys, argv), ctx);
  return r;
}

}  // namespace ordanix::redis
