// A pooled client of one Redis server: connections kept for reuse, a floor of
// idle ones refilled in the background, an upper bound, and retries of commands
// that failed on the network.
//
// Making a client contacts no server; the first command starts the pool.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

#include "redis/conn.h"
#include "redis/script.h"

namespace ordanix::redis {

struct ClientOptions {
  ConnOptions conn;
  int maxRetries = 3;  // repeats after the first try; network failures only
  int minIdle = 0;     // idle connections kept ready
  int poolSize = 0;    // upper bound on open connections; 0 or less: 10 per processor
  Clock::duration poolTimeout{};  // wait for a free connection; zero: read time-out + 1 s
  Clock::duration minBackoff = std::chrono::milliseconds(8);
  Clock::duration maxBackoff = std::chrono::milliseconds(512);
};

struct PoolStats {
  int open = 0;  // connections open or being opened
  int idle = 0;
};

class NodeClient {
 public:
  explicit NodeClient(ClientOptions opt);
  NodeClient(const NodeClient&) = delete;
  NodeClient& operator=(const NodeClient&) = delete;
  ~NodeClient();

  // One command; an error reply is a reply (Reply::Type::Error), not a failure.
  IoResult<Reply> Do(const Args& cmd, const Ctx& ctx);
  // Several commands on one connection, written together (ASKING + command).
  IoResult<std::vector<Reply>> Pipeline(std::span<const Args> cmds, const Ctx& ctx);
  // EVALSHA, and EVAL with the full text when this server answers NOSCRIPT.
  IoResult<Reply> RunScript(const Script& script, const Args& keys, const Args& argv, const Ctx& ctx);

  // Closes idle connections and refuses further commands; connections in use
  // are closed when their command ends.
  void Close();

  const std::string& Addr() const { return opt_.conn.addr; }
  const ClientOptions& Options() const { return opt_; }
  PoolStats Stats() const;

 private:
  IoResult<std::unique_ptr<Conn>> get(const Ctx& ctx);
  void put(std::unique_ptr<Conn> c);
  bool needFill() const;  // caller holds mu_
  void fill(std::stop_token stop);

  ClientOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;  // a connection came back or a slot opened
  std::condition_variable_any fillWanted_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;     // open, in use or being dialled
  int filling_ = 0;  // dials of the filler under way
  bool closed_ = false;
  std::jthread filler_;  // started with the first command
};

// Builds EVALSHA/EVAL arguments: {verb, script-or-hash, numkeys, keys..., argv...}.
Args ScriptArgs(const char* verb, const std::string& body, const Args& keys, const Args& argv);

// Sleeps for `d` unless ctx ends first; false when it did.
bool SleepCtx(Clock::duration d, const Ctx& ctx);

}  // namespace ordanix::redis
