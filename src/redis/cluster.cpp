// Cluster routing: key slots by CRC16, the slot map read from CLUSTER SLOTS of
// any known master or seed, and the handling of MOVED, ASK, TRYAGAIN and
// CLUSTERDOWN answers within the redirect bound.
#include "redis/cluster.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/random.h"

namespace ordanix::redis {
namespace {

// CRC16-CCITT (XMODEM), the checksum cluster slots are defined by.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  // Entry i is the checksum of the single byte i, so crc16 can take a byte per step instead of a
  // bit. For i = 1, seven shifts bring 0x0100 to 0x8000, and the eighth drops the top bit and
  // applies the polynomial, giving 0x1021.
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

uint16_t crc16(std::string_view s) {
  uint16_t crc = 0;
  for (unsigned char ch : s) crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ ch) & 0xff]);
  return crc;
}

std::string upper(std::string_view s) {
  std::string u(s);
  // The cast matters: toupper is undefined for a negative char.
  for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

// "MOVED 3999 127.0.0.1:6381" -> "127.0.0.1:6381"
std::string redirectAddr(const std::string& err) {
  // The address is the last word of both MOVED and ASK texts; a text without a space gives an
  // empty address.
  auto sp = err.rfind(' ');
  return sp == std::string::npos ? std::string() : err.substr(sp + 1);
}

size_t randomIndex(size_t n) {
  return static_cast<size_t>(base::RandomBelow(n));
}

}  // namespace

uint16_t KeySlot(std::string_view key) {
  // Only the first '{' and the first '}' after it count, and an empty tag is ignored: "{u1}.a" and
  // "{u1}.b" both hash "u1" and share a slot, while "{}x" is hashed whole.
  auto open = key.find('{');
  if (open != std::string_view::npos) {
    auto close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo because the slot count is a power of two.
  return crc16(key) & (kClusterSlots - 1);
}

// The result is a view into `cmd`, which must outlive it.
std::optional<std::string_view> CommandKey(const Args& cmd) {
  if (cmd.size() < 2) return std::nullopt;
  const std::string verb = upper(cmd[0]);
  if (verb == "EVAL" || verb == "EVALSHA" || verb == "EVAL_RO" || verb == "EVALSHA_RO" || verb == "FCALL") {
    // Scripts carry {verb, body, numkeys, key...}, so the first key is at index 3; a count of "0"
    // means there is none.
    if (cmd.size() < 4 || cmd[2] == "0") return std::nullopt;
    return std::string_view(cmd[3]);
  }
  static const char* const keyless[] = {"PING",   "ECHO",   "INFO",    "CLUSTER", "SCRIPT", "TIME",  "DBSIZE",
                                        "CONFIG", "CLIENT", "COMMAND", "FLUSHALL", "FLUSHDB", "SCAN", "KEYS",
                                        "AUTH",   "HELLO",  "SELECT",  "READONLY", "ASKING",  "FUNCTION"};
  for (const char* k : keyless)
    if (verb == k) return std::nullopt;
  // A verb not listed above is routed by its second word, so a new keyless command has to be added
  // to the list.
  return std::string_view(cmd[1]);
}

ClusterClient::ClusterClient(std::vector<std::string> seeds, ClientOptions base)
    : seeds_(std::move(seeds)), base_(std::move(base)) {
  base_.conn.db = 0;  // a cluster has database 0 only
}

ClusterClient::~ClusterClient() { Close(); }

void ClusterClient::Close() {
  // The flag is set before the map is emptied, which node() relies on.
  if (closed_.exchange(true)) return;
  std::map<std::string, std::shared_ptr<NodeClient>> nodes;
  {
    std::lock_guard lk(nodesMu_);
    nodes.swap(nodes_);
  }
  // Closed outside nodesMu_, since each Close may wait for a filler thread to end.
  for (auto& [addr, n] : nodes) n->Close();
}

std::shared_ptr<NodeClient> ClusterClient::node(const std::string& addr) {
  std::lock_guard lk(nodesMu_);
  auto& slot = nodes_[addr];
  if (!slot) {
    ClientOptions o = base_;
    o.conn.addr = addr;
    slot = std::make_shared<NodeClient>(std::move(o));
    // A node created after Close() emptied the map would otherwise stay open; closing it here
    // makes its commands fail as on a closed client.
    if (closed_) slot->Close();
  }
  // Shared ownership keeps the node alive for a command in progress even if Close() empties the
  // map meanwhile.
  return slot;
}

IoResult<void> ClusterClient::reload(uint64_t seenGeneration, const Ctx& ctx) {
  // Held across the network exchange, so callers that saw the same stale map queue here. If two
  // saw generation 4 and the first installs 5, the second finds the difference below and returns
  // without asking a server.
  std::lock_guard one(reloadMu_);
  std::vector<std::string> candidates;
  {
    std::lock_guard lk(mapMu_);
    if (generation_ != seenGeneration && map_) return {};  // someone else reloaded meanwhile
    if (map_) candidates = map_->masters;
  }
  // Known masters first (in random order, to spread the load), then the seeds.
  for (size_t i = candidates.size(); i > 1; --i) std::swap(candidates[i - 1], candidates[randomIndex(i)]);
  for (const auto& s : seeds_)
    if (std::find(candidates.begin(), candidates.end(), s) == candidates.end()) candidates.push_back(s);
  if (candidates.empty()) return std::unexpected(IoError{Error("redis: cluster has no seed address"), false});

  IoError last{Error("redis: cannot load cluster slots"), true};
  for (const auto& addr : candidates) {
    if (ctx.Done()) return std::unexpected(IoError{ctx.Why(), false});
    auto r = node(addr)->Do({"CLUSTER", "SLOTS"}, ctx);
    if (!r) {
      // One failing node does not end the search; the caller sees the last error only when every
      // candidate failed.
      last = r.error();
      continue;
    }
    if (r->type != Reply::Type::Array) {
      last = IoError{Error(r->IsError() ? r->str : "redis: unexpected CLUSTER SLOTS reply"), false};
      continue;
    }
    // Built privately and published whole at the end, so a half-read map is never routed by and
    // readers keep their old snapshot without a lock.
    auto m = std::make_shared<SlotMap>();
    std::string askedHost;
    int askedPort = 0;
    SplitAddr(addr, askedHost, askedPort);
    for (const auto& range : r->elements) {
      // Each range is {first slot, last slot, master, replicas...}; replicas are not used, and
      // malformed ranges are skipped.
      if (range.type != Reply::Type::Array || range.elements.size() < 3) continue;
      const auto& master = range.elements[2];
      if (master.type != Reply::Type::Array || master.elements.size() < 2) continue;
      std::string host = master.elements[0].str;
      if (host.empty() || host == "?") host = askedHost;  // the node we asked
      // An IPv6 host needs brackets to keep its colons apart from the port: "::1" with port 6381
      // becomes "[::1]:6381", which SplitAddr takes apart again.
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      std::string maddr = host + ":" + std::to_string(master.elements[1].integer);
      auto it = std::find(m->masters.begin(), m->masters.end(), maddr);
      // Computed before push_back, which may invalidate `it`. For a new master the distance is the
      // current size, the index it is about to get; a master with several ranges keeps one index.
      int16_t idx = static_cast<int16_t>(it - m->masters.begin());
      if (it == m->masters.end()) m->masters.push_back(maddr);
      // Clamped to the table's bounds, as these numbers come from the server and index `owner`; a
      // range left empty by this writes nothing.
      int64_t lo = std::max<int64_t>(0, range.elements[0].integer);
      int64_t hi = std::min<int64_t>(kClusterSlots - 1, range.elements[1].integer);
      for (int64_t s = lo; s <= hi; ++s) m->owner[static_cast<size_t>(s)] = idx;
    }
    // An accepted map therefore has at least one master, which route() needs when it picks one at
    // random.
    if (m->masters.empty()) {
      last = IoError{Error("redis: cluster reports no slots"), false};
      continue;
    }
    std::lock_guard lk(mapMu_);
    map_ = std::move(m);
    ++generation_;
    stale_.store(false, std::memory_order_relaxed);
    return {};
  }
  return std::unexpected(last);
}

IoResult<std::shared_ptr<const ClusterClient::SlotMap>> ClusterClient::currentMap(const Ctx& ctx) {
  std::shared_ptr<const SlotMap> m;
  uint64_t gen;
  {
    // Map and generation are read together, so the number given to reload() belongs to the map
    // judged stale here.
    std::lock_guard lk(mapMu_);
    m = map_;
    gen = generation_;
  }
  if (m && !stale_.load(std::memory_order_relaxed)) return m;
  auto ok = reload(gen, ctx);
  if (!ok) {
    if (m) return m;  // keep routing with the old map; the failure shows on the command
    return std::unexpected(ok.error());
  }
  // Read again because the map may have been installed by another caller while this one waited in
  // reload().
  std::lock_guard lk(mapMu_);
  return map_;
}

IoResult<Reply> ClusterClient::route(std::optional<uint16_t> slot, const Step& step, const Ctx& ctx) {
  if (closed_) return std::unexpected(IoError{Error("redis: client is closed"), false});
  auto m = currentMap(ctx);
  if (!m) return std::unexpected(m.error());
  std::string addr;
  if (slot) {
    int16_t idx = (*m)->owner[*slot];
    // -1 marks a slot that no reported range covered.
    if (idx < 0) return std::unexpected(IoError{Error("redis: no cluster node serves slot " + std::to_string(*slot)), false});
    addr = (*m)->masters[static_cast<size_t>(idx)];
  } else {
    addr = (*m)->masters[randomIndex((*m)->masters.size())];
  }

  bool asking = false;
  // The step runs at most four times: redirects 0 to 2 may lead to another try, and at 3 the error
  // reply goes to the caller as it is.
  for (int redirects = 0;; ++redirects) {
    auto r = step(*node(addr), asking);
    if (!r) {
      if (r.error().network) markStale();  // the node may be gone or its slots moved
      return r;
    }
    if (!r->IsError() || redirects >= kMaxRedirects) return r;
    std::string_view code = r->ErrorCode();
    if (code == "MOVED" || code == "ASK") {
      // MOVED is a lasting change, so the next command reloads the map while this one follows the
      // address given. ASK concerns this command alone and leaves the map as it is.
      if (code == "MOVED") markStale();
      asking = code == "ASK";
      addr = redirectAddr(r->str);
      continue;
    }
    if (code == "TRYAGAIN" || code == "CLUSTERDOWN") {
      asking = false;
      // The same node is tried again after minBackoff times 1, 2 and 4, which is 8, 16 and 32 ms
      // by default. If the context ends first, the caller gets the error reply itself.
      if (!SleepCtx(base_.minBackoff * (1 << redirects), ctx)) return r;
      continue;
    }
    return r;
  }
}

IoResult<Reply> ClusterClient::Do(const Args& cmd, const Ctx& ctx) {
  auto key = CommandKey(cmd);
  std::optional<uint16_t> slot;
  if (key) slot = KeySlot(*key);
  return route(slot, [&](NodeClient& n, bool asking) -> IoResult<Reply> {
    if (!asking) return n.Do(cmd, ctx);
    // ASKING holds for the next command on the same connection, so both travel in one pipeline.
    // The first reply belongs to ASKING and is dropped.
    const Args both[] = {{"ASKING"}, cmd};
    auto r = n.Pipeline(both, ctx);
    if (!r) return std::unexpected(r.error());
    return std::move((*r)[1]);
  }, ctx);
}

IoResult<Reply> ClusterClient::RunScript(const Script& script, const Args& keys, const Args& argv, const Ctx& ctx) {
  std::optional<uint16_t> slot;
  // Only the first key chooses the node; a cluster requires all keys of a script to share one
  // slot.
  if (!keys.empty()) slot = KeySlot(keys.front());
  return route(slot, [&](NodeClient& n, bool asking) -> IoResult<Reply> {
    if (!asking) return n.RunScript(script, keys, argv, ctx);
    // An ASK target is asked once per command, so ASKING goes with each try.
    Args cmds[] = {{"ASKING"}, ScriptArgs("EVALSHA", script.Hash(), keys, argv)};
    auto r = n.Pipeline(cmds, ctx);
    if (!r) return std::unexpected(r.error());
    if ((*r)[1].ErrorCode() != "NOSCRIPT") return std::move((*r)[1]);
    // Element 0 is still ASKING, so the full text is sent with a fresh one.
    cmds[1] = ScriptArgs("EVAL", script.Src(), keys, argv);
    r = n.Pipeline(cmds, ctx);
    if (!r) return std::unexpected(r.error());
    return std::move((*r)[1]);
  }, ctx);
}

IoResult<Reply> ClusterClient::PingOne(const Ctx& ctx) {
  // The asking flag is ignored because PING names no key and so belongs to no slot.
  return route(std::nullopt, [&](NodeClient& n, bool) { return n.Do({"PING"}, ctx); }, ctx);
}

IoResult<std::string> ClusterClient::MasterOf(uint16_t slot, const Ctx& ctx) {
  auto m = currentMap(ctx);
  if (!m) return std::unexpected(m.error());
  // `slot` must be below kClusterSlots, as KeySlot's results are; it indexes the table directly.
  int16_t idx = (*m)->owner[slot];
  if (idx < 0) return std::unexpected(IoError{Error("redis: slot not served"), false});
  return (*m)->masters[static_cast<size_t>(idx)];
}

}  // namespace ordanix::redis
