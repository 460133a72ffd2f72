// The client holder made from the configuration: checking the `redis` section,
// the node or cluster client with its settings, and the PING that tells
// whether the server answers.
#include "redis/redis.h"

#include <algorithm>

namespace ordanix::redis {
namespace {

// Builds a node or cluster client from the configuration and tests it with a PING. Connect runs
// confValidate, newRedis and checkConnection in that order and keeps a client whose PING failed,
// while New closes it and returns the error. Both bridges pass their replies through this
// function, which folds transport failures and the server's error replies into one Error and drops
// the network flag; a nil reply passes as a value.
Result<Reply> finish(IoResult<Reply> r) {
  if (!r) return std::unexpected(std::move(r.error().err));
  if (r->IsError()) return std::unexpected(Error(r->str));
  return std::move(*r);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  // Both ends are inclusive: " a b " gives b = 1 and e = 3, so 3 characters are kept.
  return s.substr(b, e - b + 1);
}

std::string bracketList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

}  // namespace

Result<Reply> clientBridge::Do(const Ctx& ctx, const Args& cmd) { return finish(client_.Do(cmd, ctx)); }

Result<Reply> clientBridge::RunScript(const Ctx& ctx, const Script& script, const Args& keys, const Args& argv) {
  return finish(client_.RunScript(script, keys, argv, ctx));
}

Result<Reply> clusterBridge::Do(const Ctx& ctx, const Args& cmd) { return finish(client_.Do(cmd, ctx)); }

Result<Reply> clusterBridge::RunScript(const Ctx& ctx, const Script& script, const Args& keys, const Args& argv) {
  return finish(client_.RunScript(script, keys, argv, ctx));
}

Result<Reply> clusterBridge::PingOne(const Ctx& ctx) { return finish(client_.PingOne(ctx)); }

ClientOptions clientOptions(const config::redisConf& c, std::string addr) {
  ClientOptions o;
  o.conn.addr = std::move(addr);
  o.conn.user = c.User;
  o.conn.password = c.Password;
  // With database 0 a connection sends no SELECT.
  o.conn.db = 0;
  o.conn.tls = c.Tls;
  // The write and the reading of replies each get this limit, so at the default of 3 one exchange
  // on an open connection can take about 6 seconds unless ctx ends sooner.
  auto rw = std::chrono::seconds(c.ReadWriteTimeout > 0 ? c.ReadWriteTimeout : 3);
  o.conn.readTimeout = rw;
  o.conn.writeTimeout = rw;
  o.conn.dialTimeout = std::chrono::seconds(5);
  // Clamped as 64-bit before the cast, so a huge setting cannot wrap: 5000000000 becomes 100 and
  // -1 becomes 0.
  o.maxRetries = static_cast<int>(std::clamp<int64_t>(c.MaxRetries, 0, 100));
  o.minIdle = static_cast<int>(std::clamp<int64_t>(c.MinIdleConns, 0, 1000));
  return o;
}

std::vector<std::string> buildClusterAddrs() {
  auto cfg = config::Cfg();
  std::vector<std::string> out;
  for (const auto& h : cfg->Redis.Hosts) {
    std::string a = trim(h) + ":" + std::to_string(cfg->Redis.Port);
    // Compared after trimming, so "a" and " a" give one entry; the first occurrence keeps its
    // place.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
  }
  return out;
}

// Checks presence only: an unknown type passes here and is refused by newRedis.
Status confValidate() {
  auto cfg = config::Cfg();
  const auto& r = cfg->Redis;
  if (r.Type.empty()) return Fail("empty redis type");
  if ((r.Type == "node" && r.Host.empty()) || (r.Type == "cluster" && r.Hosts.empty()))
    return Fail("empty redis host");
  return {};
}

Result<std::shared_ptr<Redis>> newRedis() {
  auto cfg = config::Cfg();
  const auto& r = cfg->Redis;
  auto out = std::make_shared<Redis>();
  if (r.Type == "node") {
    out->Rdb = std::make_shared<clientBridge>(clientOptions(r, r.Host + ":" + std::to_string(r.Port)));
  } else if (r.Type == "cluster") {
    // The address stays empty in the options because the cluster client takes its nodes from the
    // list.
    out->Rdb = std::make_shared<clusterBridge>(buildClusterAddrs(), clientOptions(r, {}));
  } else {
    return Fail("unknown redis type: " + r.Type);
  }
  return out;
}

Status Redis::checkConnection(std::chrono::milliseconds timeout) const {
  if (timeout <= std::chrono::milliseconds::zero()) timeout = std::chrono::seconds(1);
  if (!Rdb) return Fail("redis: no client");
  Ctx ctx = Ctx::WithTimeout(timeout);
  Result<Reply> r;
  // PING carries no key to pick a cluster node by, and PingOne is not part of ClosableNode, hence
  // the cast.
  if (auto* cluster = dynamic_cast<clusterBridge*>(Rdb.get()))
    r = cluster->PingOne(ctx);
  else
    r = Rdb->Do(ctx, {"PING"});
  // Any reply but an error counts as an answer; its text is not compared.
  if (!r) return std::unexpected(r.error());
  return {};
}

// The outer error means there is no client; a failed ping inside the result leaves the caller a
// client to keep or close.
Result<Connection> Connect() {
  if (auto ok = confValidate(); !ok) return std::unexpected(ok.error());
  auto made = newRedis();
  if (!made) return std::unexpected(made.error());
  Connection c{.client = std::move(*made), .ping = {}};
  auto cfg = config::Cfg();
  if (auto ping = c.client->checkConnection(std::chrono::seconds(cfg->Redis.PingTimeout)); !ping)
    c.ping = Fail("redis connect error, addr, " + cfg->Redis.Host + ": " + bracketList(cfg->Redis.Hosts) + " " +
                  ping.error().Text());
  return c;
}

Result<std::shared_ptr<Redis>> New() {
  auto c = Connect();
  if (!c) return std::unexpected(c.error());
  if (!c->ping) {
    c->client->Rdb->Close();
    return std::unexpected(c->ping.error());
  }
  return c->client;
}

}  // namespace ordanix::redis
