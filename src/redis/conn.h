// One connection to one Redis server, over TCP or TLS.
//
// Commands are formatted and replies parsed by hiredis; carrying the bytes, the
// time-outs and TLS are ours. A connection is used by one caller at a time (the
// pool hands it out); after any failure it is Broken() and must be dropped,
// since a half-read reply would be taken for the next command's.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "redis/reply.h"
#include "runtime/net.h"

struct ssl_st;
struct redisReader;

namespace ordanix::redis {

// Bounds on one reply, so that a broken or hostile server cannot make us buffer
// without end. The largest reply we ask for is CLUSTER SLOTS: at most 16,384
// ranges, each with a master and its replicas (ip, port, 40-character node id,
// hostname metadata). Six nodes per range with 39-character IPv6 addresses and
// 255-character hostnames come to about 38 MB and 57 elements a range, 934 K in
// all; three nodes per range without hostnames, about 4 MB and 400 K. 64 MiB and
// 1 Mi elements hold that; a Reply takes about 72 bytes, so the element bound
// also keeps the built value below about 75 MB.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;
inline constexpr int64_t kMaxReplyElements = int64_t{1} << 20;

struct ConnOptions {
  std::string addr;  // "host:port"; an IPv6 host in brackets
  std::string user;
  std::string password;
  int db = 0;
  bool tls = false;  // TLS without a check of the server's certificate
  Clock::duration dialTimeout = std::chrono::seconds(5);
  Clock::duration readTimeout = std::chrono::seconds(3);
  Clock::duration writeTimeout = std::chrono::seconds(3);
};

// A failure of one exchange, and whether it happened on the network (connect or
// I/O, a time-out included), which is what a retry on a fresh connection can mend.
// A protocol error (a malformed reply, one over the bounds above) is not: the
// same server would most likely send the same again.
struct IoError {
  Error err;
  bool network = false;
};
template <class T>
using IoResult = Expected<T, IoError>;

// What the reply builders count for the reply in progress (the reader's privdata).
struct ReplyBudget {
  int64_t elements = 0;  // the root, plus every array's declared count
  std::string over;      // why a builder refused, when one did
};

class Conn {
 public:
  // Connects (bounded by dialTimeout and ctx), makes the TLS handshake and
  // authenticates: nothing without a password, "AUTH user password" with both,
  // "AUTH password" without a user; SELECT only for a database other than 0.
  static IoResult<std::unique_ptr<Conn>> Dial(const ConnOptions& opt, const Ctx& ctx);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Writes all commands in one go, then reads one reply per command. The write
  // is bounded by writeTimeout, the reading of the replies by readTimeout; both by ctx.
  IoResult<std::vector<Reply>> RoundTrip(std::span<const Args> cmds, const Ctx& ctx);
  IoResult<Reply> Do(const Args& cmd, const Ctx& ctx);

  bool Broken() const { return broken_; }
  // False when an idle connection has something to read: the server closed it or
  // sent data nobody asked for. Cheap: one poll without waiting.
  bool IdleHealthy();
  const std::string& Addr() const { return opt_.addr; }

 private:
  explicit Conn(ConnOptions opt);
  IoResult<void> connect(const Ctx& ctx);
  IoResult<void> checkTime(Clock::time_point until, const Ctx& ctx, const char* op) const;
  IoResult<void> handshake(Clock::time_point until, const Ctx& ctx);
  IoResult<void> waitFor(short events, Clock::time_point until, const Ctx& ctx, const char* op);
  IoResult<void> writeAll(const std::string& data, const Ctx& ctx);
  IoResult<size_t> readSome(char* buf, size_t len, Clock::time_point until, const Ctx& ctx);
  IoResult<Reply> readReply(Clock::time_point until, const Ctx& ctx);
  IoError ioError(const char* op, const std::string& what) const;
  IoError protocolError(const std::string& what) const;
  bool bulkTooLarge() const;

  ConnOptions opt_;
  base::UniqueFd fd_;
  ssl_st* ssl_ = nullptr;
  redisReader* reader_ = nullptr;
  ReplyBudget budget_;
  size_t fed_ = 0;  // bytes fed to the reader for the reply in progress
  bool broken_ = false;
};

// Splits "host:port" (host possibly "[v6]"). False when there is no port.
bool SplitAddr(const std::string& addr, std::string& host, int& port);

}  // namespace ordanix::redis
