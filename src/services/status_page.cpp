// The status page (see status_page.h): the error ring fed by the logger's tap,
// the per-minute sampler, the bounded and cached reachability checks, and the
// document with its inline SVG charts.
#include "services/status_page.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <future>
#include <set>
#include <unordered_map>

#include "base/escape.h"
#include "config/config.h"
#include "cronctl/own_metrics.h"
#include "cronctl/shared_state.h"
#include "log/logger.h"
#include "redis/client.h"
#include "redis/redis.h"
#include "runtime/net.h"
#include "services/serve.h"

namespace ordanix::services::status {

namespace {

using SysClock = std::chrono::system_clock;

// ---- the ring of recent errors ------------------------------------------------

struct ErrorRing {
  // Guards entries: logging threads append while a page copies the ring.
  std::mutex mu;
  // Oldest at the front, newest at the back; GroupErrors relies on this order to tell first from
  // last.
  std::deque<LoggedError> entries;
};

// The logger is the process's one, and its tap a plain function set before main
// (so the errors of the start-up show too): the ring it fills is the process's
// one as well. A page reads it through Sources::errors unless handed another.
ErrorRing& errorRing() {
  static auto* ring = new ErrorRing();  // never destroyed: threads may log during exit
  return *ring;
}

// Six significant digits, trailing zeros dropped: 0.25 gives "0.25", 1500000 gives "1.5e+06".
// Bucket bounds become sample keys in this form and latenessSection reads them back with
// std::stod, so the text must stay parseable as a number.
std::string formatNumber(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

const char* levelName(log::Level level) {
  switch (level) {
    case log::Level::Error: return "error";
    case log::Level::DPanic: return "dpanic";
    case log::Level::Panic: return "panic";
    case log::Level::Fatal: return "fatal";
    default: return "error";
  }
}

// Takes a finished entry, so the lock covers the append and the trimming but not the building of
// the strings. Past kErrorRing entries the oldest go first.
void pushError(LoggedError e) {
  auto& ring = errorRing();
  std::lock_guard lock(ring.mu);
  ring.entries.push_back(std::move(e));
  while (ring.entries.size() > kErrorRing) ring.entries.pop_front();
}

// Runs on the logging thread: copies what it needs, never logs.
void recordError(log::Level level, std::string_view msg, std::span<const log::Field> fields) {
  LoggedError e;
  e.at = SysClock::now();
  e.level = levelName(level);
  // Cuts by bytes, so a multi-byte character may be split at the end; Escape repairs that when the
  // text is shown.
  e.message.assign(msg.substr(0, 1024));
  for (const auto& f : fields) {
    std::string value;
    switch (f.kind) {
      case log::Field::Kind::Text: value.assign(f.text.substr(0, 1024)); break;
      case log::Field::Kind::Int: value = std::to_string(f.integer); break;
      case log::Field::Kind::Bool: value = f.flag ? "true" : "false"; break;
      case log::Field::Kind::Float: value = formatNumber(f.number); break;
      // A duration field carries nanoseconds in its integer: 1500000000 is shown as "1.5s".
      case log::Field::Kind::Duration: value = formatNumber(static_cast<double>(f.integer) / 1e9) + "s"; break;
    }
    // The same data is kept twice: fields is one "key=value key=value" text for display, pairs
    // lets GroupErrors look at keys and values without parsing that text back.
    if (!e.fields.empty()) e.fields += ' ';
    e.fields.append(f.key);
    e.fields += '=';
    e.fields += value;
    // The value is moved here, so this has to come after it was appended to e.fields.
    e.pairs.emplace_back(std::string(f.key), std::move(value));
  }
  pushError(std::move(e));
}

// From process start, so the errors of the start-up (before the API listens) show too.
[[maybe_unused]] const bool kTapInstalled = (log::SetErrorTap(&recordError), true);

// ---- default checks from the configuration -----------------------------------

// Waits until `fd` is readable within ctx; false on time-out or stop.
bool waitReadable(int fd, const Ctx& ctx) {
  // Waits in slices of at most about 50 ms instead of one long poll, so that a stop of ctx is
  // noticed between slices.
  while (!ctx.Done()) {
    auto slice = ctx.Bound(Clock::now() + std::chrono::milliseconds(50)) - Clock::now();
    // poll takes a negative time-out as "wait for ever", hence the floor of 0. A remainder below
    // one millisecond also becomes 0: poll returns at once and the loop looks at ctx again.
    int ms = static_cast<int>(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()));
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    // poll also reports a hang-up or a socket error this way; the caller's recv then sees the end
    // of the stream or the error.
    if (rc > 0) return true;
    // A signal that interrupts poll is no failure: the loop goes round with a new slice.
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

// A TCP connection to host:port within ctx, the first address that answers.
Result<base::UniqueFd> dial(const std::string& host, int64_t port, const Ctx& ctx) {
  // The zeroed family admits both IPv4 and IPv6 addresses; asking for SOCK_STREAM keeps the same
  // address from being listed again for other socket types.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
    return Fail("lookup " + host + ": " + ::gai_strerror(rc), ErrorKind::kUnavailable);
  // Frees the address list on each way out of the loop below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  // Holds the newest failure, so that when no address connects the message names a concrete
  // reason.
  std::string last = "no address";
  for (auto* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = net::StartDial(ai->ai_addr, ai->ai_addrlen, ai->ai_family);
    if (!fd) {
      last = ErrnoText(fd.error().err);
      continue;
    }
    auto done = net::FinishDial(fd->Get(), ctx);
    if (done) return std::move(*fd);
    // A time-out or a stop concerns ctx, which the remaining addresses would share, so the search
    // ends here. Other errors belong to this address alone and the next one is tried.
    if (done.error().stage == net::DialError::Stage::kTimeout) return Fail("connect: timed out", ErrorKind::kTimeout);
    if (done.error().stage == net::DialError::Stage::kStopped) return Fail("connect: stopped", ErrorKind::kTimeout);
    last = ErrnoText(done.error().err);
  }
  return Fail("connect: " + last, ErrorKind::kUnavailable);
}

// The database server answers its protocol's first exchange. No credentials
// are sent: the page must not open sessions on the console's database.
CheckView checkDatabase(const Ctx& ctx) {
  auto cfg = config::Cfg();
  const auto& db = cfg->DB;
  // The early returns below fill in detail and leave ok at its default; ok is assigned once the
  // server has given an answer that can be judged.
  CheckView v;
  v.target = db.Driver + " " + db.Host + ":" + std::to_string(db.Port);
  if (db.Host.empty() || db.Port <= 0) {
    v.detail = "not configured";
    return v;
  }
  auto fd = dial(db.Host, db.Port, ctx);
  if (!fd) {
    v.detail = fd.error().Text();
    return v;
  }
  // PostgreSQL waits for the client to speak, so this probe must send something before it can
  // read; the MySQL branch below just listens.
  if (db.Driver == "postgres") {
    // SSLRequest: every server answers it with one byte, 'S' or 'N'.
    const unsigned char req[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
    // MSG_NOSIGNAL turns a connection the peer has closed into an EPIPE error; without it the
    // write could raise SIGPIPE, which ends the process by default.
    if (::send(fd->Get(), req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req)) {
      v.detail = "send: " + ErrnoText(errno);
      return v;
    }
    char c = 0;
    // The order of the tests matters: recv runs after the wait has succeeded, so it does not block
    // beyond ctx, and c is looked at after one byte has really arrived.
    if (!waitReadable(fd->Get(), ctx) || ::recv(fd->Get(), &c, 1, 0) != 1 || (c != 'S' && c != 'N')) {
      v.detail = "no protocol answer";
      return v;
    }
    v.ok = true;
    v.detail = "answers";
    return v;
  }
  if (db.Driver == "mysql") {
    // The server speaks first: a greeting (protocol 10) or an error packet (0xff).
    unsigned char head[5] = {};
    // A MySQL packet starts with four header bytes (length and sequence number), so head[4] is the
    // first byte of the payload, the one that tells a greeting from an error. TCP may deliver the
    // five bytes in pieces, hence the loop.
    std::size_t got = 0;
    while (got < sizeof head && waitReadable(fd->Get(), ctx)) {
      ssize_t n = ::recv(fd->Get(), head + got, sizeof head - got, 0);
      // 0 means that the server closed the connection, a negative value an error; both leave got
      // short and end as "no protocol answer".
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof head || (head[4] != 10 && head[4] != 0xff)) {
      v.detail = "no protocol answer";
      return v;
    }
    // An error packet proves that a server is there, but it will not talk to this host, so the
    // check counts as down with its own detail text.
    v.ok = head[4] == 10;
    v.detail = v.ok ? "answers" : "refuses this host";
    return v;
  }
  // For other drivers no protocol exchange is known here: the completed TCP connection is the
  // whole check.
  v.ok = true;
  v.detail = "accepts connections";
  return v;
}

// Builds a client for a single PING and closes it again, so the check does not depend on
// connections used elsewhere. The address is copied into the target text before it is moved into
// the options.
CheckView pingRedis(const config::redisConf& conf, std::string addr, const Ctx& ctx,
                    std::chrono::milliseconds timeout) {
  CheckView v;
  v.target = "redis " + addr;
  auto opt = redis::clientOptions(conf, std::move(addr));
  // One attempt without retries, and no idle connections wanted: a dead server should cost the
  // page one time-out, not several.
  opt.maxRetries = 0;
  opt.minIdle = 0;
  opt.conn.dialTimeout = timeout;
  opt.conn.readTimeout = timeout;
  opt.conn.writeTimeout = timeout;
  redis::NodeClient client(std::move(opt));
  auto r = client.Do({"PING"}, ctx);
  client.Close();
  // Three outcomes: no reply at all (the client's error text), an error reply from the server, and
  // a normal reply. The last one alone counts as up.
  if (!r) {
    v.detail = r.error().err.Text();
  } else if (r->IsError()) {
    v.detail = r->str;  // it answers, but refuses us (NOAUTH, WRONGPASS)
  } else {
    v.ok = true;
    v.detail = "PONG";
  }
  return v;
}

// A cluster is checked at each address the Redis module builds for it, otherwise the single
// configured host and port are used.
std::vector<std::string> redisAddrs(const config::Config& cfg) {
  if (cfg.Redis.Type == "cluster") return redis::buildClusterAddrs();
  return {cfg.Redis.Host + ":" + std::to_string(cfg.Redis.Port)};
}

// Pings the servers side by side, one thread per address, so the round takes about as long as the
// slowest server rather than the sum. The tasks borrow conf and ctx by reference; that holds
// because each future is collected before this function returns.
std::vector<CheckView> pingAll(const config::redisConf& conf, const std::vector<std::string>& addrs,
                               const Ctx& ctx, std::chrono::milliseconds timeout) {
  std::vector<std::future<CheckView>> pending;
  for (const auto& a : addrs)
    pending.push_back(std::async(std::launch::async, [&conf, a, &ctx, timeout] { return pingRedis(conf, a, ctx, timeout); }));
  std::vector<CheckView> out;
  // Collected in the order of addrs, not of completion, so the rows keep their places from one
  // page to the next.
  for (auto& p : pending) out.push_back(p.get());
  return out;
}

std::vector<CheckView> checkRedis(const Ctx& ctx, std::chrono::milliseconds timeout) {
  auto cfg = config::Cfg();
  // The empty list has a meaning of its own: Render turns it into the sentence that Redis is not
  // used.
  if (!cronctl::isDistributedMode()) return {};  // standalone: the daemon does not use Redis
  return pingAll(cfg->Redis, redisAddrs(*cfg), ctx, timeout);
}

// Judges the lock back end by the servers it needs: "redis" requires each server to answer,
// "redlock" a majority. Standalone mode needs no server and counts as healthy.
LockView checkLock(const Ctx& ctx, std::chrono::milliseconds timeout) {
  auto cfg = config::Cfg();
  LockView v;
  if (!cronctl::isDistributedMode()) {
    v.backend = "none (standalone)";
    v.healthy = true;
    return v;
  }
  // A copy, since it is lowered in place: "RedLock" and "redlock" in the configuration select the
  // same branch.
  std::string type = cfg->Cron.LockType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  v.backend = type;
  if (type == "redis") {
    v.servers = pingAll(cfg->Redis, redisAddrs(*cfg), ctx, timeout);
    // all_of is true for an empty list, so without the first test a configuration with no servers
    // would show as healthy.
    v.healthy = !v.servers.empty() &&
                std::all_of(v.servers.begin(), v.servers.end(), [](const CheckView& c) { return c.ok; });
  } else if (type == "redlock") {
    std::vector<std::string> addrs;
    // The lock servers are the configured hosts, each on the one common Redis port.
    for (const auto& h : cfg->Servers.Hosts) addrs.push_back(h + ":" + std::to_string(cfg->Redis.Port));
    v.servers = pingAll(cfg->Redis, addrs, ctx, timeout);
    auto up = std::count_if(v.servers.begin(), v.servers.end(), [](const CheckView& c) { return c.ok; });
    // A strict majority by integer division: 5 servers need 3 (5 / 2 + 1), 4 servers also need 3,
    // and 1 needs 1.
    v.healthy = !v.servers.empty() && static_cast<std::size_t>(up) >= v.servers.size() / 2 + 1;
  }
  // Any other type takes no lock: shown as configured, unhealthy.
  return v;
}

// ---- samples --------------------------------------------------------------------

constexpr char kSep = '\x1f';
// Series names, the first half of the keys in Sample::values. read() writes under them and the
// page sections look them up again, so both sides must use the same constant.
constexpr std::string_view kPhp = "php";
constexpr std::string_view kJobs = "jobs";
constexpr std::string_view kLock = "lock";
constexpr std::string_view kLatSum = "lat_sum";
constexpr std::string_view kLatCount = "lat_count";
constexpr std::string_view kLatLe = "lat_le";
constexpr std::string_view kTenants = "tenants";
// The window of the page: it sets how many samples SampleNow keeps and how far back Render looks
// for its base.
constexpr auto kHour = std::chrono::minutes(60);

// Builds "series, separator, part". Series with a single value, such as the tenant count, use an
// empty part; the same empty-part form serves deltas as its search prefix.
std::string key(std::string_view series, std::string_view part) {
  std::string k(series);
  k += kSep;
  k.append(part);
  return k;
}

// A metric without the label gives an empty string, which then acts as a part like any other.
std::string labelOf(const prometheus::ClientMetric& m, std::string_view name) {
  for (const auto& l : m.label)
    if (l.name == name) return l.value;
  return "";
}

// Values of `series` by the part after the separator: now minus base.
std::map<std::string, double> deltas(const StatusPage::Sample& base, const StatusPage::Sample& now,
                                     std::string_view series) {
  std::map<std::string, double> out;
  // The prefix ends with the separator, so a series whose name merely begins with the same letters
  // does not match.
  std::string prefix = key(series, "");
  // The map is sorted, so the keys of one series lie next to each other: start at the first that
  // is not below the prefix and stop at the first that lacks it.
  for (auto it = now.values.lower_bound(prefix); it != now.values.end() && it->first.starts_with(prefix); ++it) {
    auto b = base.values.find(it->first);
    // A part missing from base counts as 0 there, so an outcome first seen inside the window is
    // counted in full: no base entry and 7 now gives 7, while 40 and then 55 gives 15.
    double d = it->second - (b == base.values.end() ? 0.0 : b->second);
    out[it->first.substr(prefix.size())] = std::max(0.0, d);  // a counter that went back (restart) counts from 0
  }
  return out;
}

// An absent key reads as 0, so callers can subtract two samples even when the family had no metric
// yet.
double valueOf(const StatusPage::Sample& s, std::string_view k) {
  auto it = s.values.find(std::string(k));
  return it == s.values.end() ? 0.0 : it->second;
}

// ---- document -------------------------------------------------------------------

std::string count(double v) { return std::to_string(static_cast<long long>(std::llround(v))); }

// Below one second in whole milliseconds, from one second on with two decimals: 0.25 gives "250
// ms", 90 gives "90.00 s".
std::string seconds(double v) {
  char buf[64];
  if (v < 1)
    std::snprintf(buf, sizeof buf, "%.0f ms", v * 1000);
  else
    std::snprintf(buf, sizeof buf, "%.2f s", v);
  return buf;
}

std::string utcText(SysClock::time_point t) {
  std::time_t tt = SysClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Well-known good and bad outcomes have fixed colours; others take one from the palette by index.
// The table and the chart must therefore pass the same index for the same outcome, or the legend
// would not match the bars. The index wraps after the palette's six entries.
std::string colourOf(const std::string& outcome, std::size_t index) {
  if (outcome == "ran" || outcome == "ok" || outcome == "success" || outcome == "succeeded") return "#2e7d32";
  if (outcome == "failed" || outcome == "error" || outcome == "failure") return "#c62828";
  static const char* palette[] = {"#f9a825", "#6d4c41", "#1565c0", "#8e24aa", "#00838f", "#757575"};
  return palette[index % std::size(palette)];
}

// Per-interval deltas of one series between consecutive samples.
struct Interval {
  // Time of the later of the two samples; the tooltips show it as "the minute to".
  SysClock::time_point end;
  std::map<std::string, double> byPart;
};

// n samples give n - 1 intervals, since each needs a predecessor; one sample or none gives an
// empty list.
std::vector<Interval> intervals(const std::vector<StatusPage::Sample>& samples, std::string_view series) {
  std::vector<Interval> out;
  for (std::size_t i = 1; i < samples.size(); ++i)
    out.push_back({samples[i].at, deltas(samples[i - 1], samples[i], series)});
  return out;
}

constexpr int kChartW = 600;
constexpr int kChartH = 90;
// One slot per minute of the hour at the default period, each 600 / 60 = 10 units wide.
constexpr int kSlots = 60;

// Stacked bars, one per interval, newest at the right.
void stackedBars(std::string& h, const std::vector<Interval>& ivs, const std::vector<std::string>& outcomes,
                 const std::string& label) {
  // The largest stacked total of one interval. It becomes the full height of the chart, so bars
  // are comparable within a chart but not between two charts.
  double top = 0;
  for (const auto& iv : ivs) {
    double sum = 0;
    for (const auto& [_, v] : iv.byPart) sum += v;
    top = std::max(top, sum);
  }
  h += "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 " + std::to_string(kChartW) + " " + std::to_string(kChartH) +
       "\" width=\"" + std::to_string(kChartW) + "\" height=\"" + std::to_string(kChartH) + "\"><title>" +
       Escape(label) + "</title><rect x=\"0\" y=\"0\" width=\"" + std::to_string(kChartW) + "\" height=\"" +
       std::to_string(kChartH) + "\" fill=\"#fafafa\" stroke=\"#ddd\"/>";
  const double slotW = static_cast<double>(kChartW) / kSlots;
  // With more intervals than slots the oldest are left out: 61 intervals start at index 1.
  std::size_t first = ivs.size() > kSlots ? ivs.size() - kSlots : 0;
  for (std::size_t i = first; i < ivs.size(); ++i) {
    // Placed from the right edge: the newest interval gets x = 600 - 10 = 590, the one before it
    // 580. Until an hour of samples exists, the left part stays blank.
    double x = kChartW - slotW * static_cast<double>(ivs.size() - i);
    // SVG coordinates grow downwards, so a stack starts at the bottom edge and y decreases by the
    // height of each outcome drawn.
    double y = kChartH;
    for (std::size_t o = 0; o < outcomes.size(); ++o) {
      auto it = ivs[i].byPart.find(outcomes[o]);
      // Also keeps the division by top below from running with 0 when nothing was counted.
      if (it == ivs[i].byPart.end() || it->second <= 0 || top <= 0) continue;
      // Four units stay free above the tallest bar. With a top of 20, an outcome counted 5 times
      // is 86 * 5 / 20 = 21.5 units high.
      double hgt = (kChartH - 4) * it->second / top;
      y -= hgt;
      char rect[160];
      // Half a unit is left out on both sides of the bar, which makes a gap of one unit between
      // neighbours. The element stays open here because its title, the browser's tooltip, is added
      // inside it before the closing tag.
      std::snprintf(rect, sizeof rect, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\">",
                    x + 0.5, y, slotW - 1, hgt, colourOf(outcomes[o], o).c_str());
      h += rect;
      h += "<title>" + Escape(outcomes[o] + ": " + count(it->second) + " in the minute to " + utcText(ivs[i].end)) +
           "</title></rect>";
    }
  }
  h += "<text x=\"4\" y=\"12\" class=\"axis\">max " + count(top) + "/min</text></svg>";
}

// Needs at least one sample, as it takes front() and back(); Render hands over two or more. id and
// title go into the page unescaped, so they must be fixed texts of this program.
void outcomeSection(std::string& h, const char* id, const char* title, std::string_view series,
                    const std::vector<StatusPage::Sample>& samples) {
  h += "<section id=\"";
  h += id;
  h += "\"><h2>";
  h += title;
  h += "</h2>";
  auto hour = deltas(samples.front(), samples.back(), series);
  // Empty means that the newest sample has no such series. A series that exists but did not change
  // in the hour still gets its table, with counts of 0.
  if (hour.empty()) {
    h += "<p class=\"none\">No counts yet.</p></section>";
    return;
  }
  // The map's sorted order fixes the row order, the colour index and the stacking order together.
  std::vector<std::string> outcomes;
  for (const auto& [k, _] : hour) outcomes.push_back(k);
  h += "<table><tr><th>outcome</th><th>count</th></tr>";
  for (std::size_t o = 0; o < outcomes.size(); ++o)
    h += "<tr><td><span class=\"sw\" style=\"background:" + colourOf(outcomes[o], o) + "\"></span>" +
         Escape(outcomes[o]) + "</td><td class=\"n\">" + count(hour[outcomes[o]]) + "</td></tr>";
  h += "</table>";
  stackedBars(h, intervals(samples, series), outcomes, std::string(title) + " per minute");
  h += "</section>";
}

// The PHP runs whose php has not ended, oldest first: a script that hangs shows
// here long before its runs reach the bound of runs in progress.
void phpRunsInProgressSection(std::string& h) {
  // Bounds the table, not the heading, which gives the full number. As the oldest runs come first,
  // the ones cut off are the youngest.
  constexpr std::size_t kShown = 50;
  const auto runs = cronctl::PhpRunsInProgress();
  h += "<section id=\"php-running\"><h2>PHP runs in progress (" + std::to_string(runs.size()) + ")</h2>";
  if (runs.empty()) {
    h += "<p class=\"none\">None.</p></section>";
    return;
  }
  h += "<table><tr><th>job</th><th>key</th><th>pid</th><th>since</th><th>age</th></tr>";
  for (std::size_t i = 0; i < runs.size() && i < kShown; ++i) {
    const auto& r = runs[i];
    // Whole seconds, split below into minutes and rest: 200 shows as "3 min 20 s".
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(r.age).count();
    h += "<tr><td>" + Escape(r.job) + "</td><td><code>" + Escape(r.key) + "</code></td><td class=\"n\">" +
         std::to_string(r.pid) + "</td><td>" + Escape(utcText(r.since)) + "</td><td class=\"n\">" +
         std::to_string(age / 60) + " min " + std::to_string(age % 60) + " s</td></tr>";
  }
  h += "</table>";
  if (runs.size() > kShown) h += "<p class=\"meta\">and " + std::to_string(runs.size() - kShown) + " more</p>";
  h += "</section>";
}

void latenessSection(std::string& h, const std::vector<StatusPage::Sample>& samples) {
  h += "<section id=\"lateness\"><h2>State job start lateness, last hour</h2>";
  const auto& base = samples.front();
  const auto& now = samples.back();
  // Starts in the window, from the histogram's running totals; the floor of 0 covers totals that
  // went back.
  double n = std::max(0.0, valueOf(now, key(kLatCount, "")) - valueOf(base, key(kLatCount, "")));
  double sum = std::max(0.0, valueOf(now, key(kLatSum, "")) - valueOf(base, key(kLatSum, "")));
  if (n <= 0) {
    h += "<p class=\"none\">No state job started in this window.</p></section>";
    return;
  }
  // The 95th percentile as the bound of the first bucket that holds 95 % of the starts.
  std::vector<std::pair<double, double>> buckets;
  // The bounds come as map keys, sorted as text, where "10" stands before "5"; they are parsed
  // into numbers to be put in order. std::stod reads the "inf" that read() writes as infinity.
  for (const auto& [le, c] : deltas(base, now, kLatLe)) buckets.emplace_back(std::stod(le), c);
  std::sort(buckets.begin(), buckets.end());
  // Stays in place when no bucket reaches 95 %, which can happen if the histogram has no infinite
  // bucket.
  std::string p95 = "&gt; largest bucket";
  // Bucket counts are cumulative, so the first one that reaches the share is the answer. With 40
  // starts the limit is 38: 30 starts up to 1 s and 39 up to 5 s give "at most 5.00 s". The true
  // percentile may lie anywhere up to that bound.
  for (const auto& [le, c] : buckets)
    if (c >= 0.95 * n) {
      p95 = std::isinf(le) ? "&gt; largest bucket" : "&le; " + seconds(le);
      break;
    }
  h += "<p>" + count(n) + " starts, mean " + seconds(sum / n) + ", 95th percentile " + p95 + ".</p>";

  std::vector<std::pair<SysClock::time_point, double>> means;
  double top = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // A minute's mean is the growth of the sum divided by the growth of the count, not a
    // difference of two means.
    double dn = valueOf(samples[i], key(kLatCount, "")) - valueOf(samples[i - 1], key(kLatCount, ""));
    double ds = valueOf(samples[i], key(kLatSum, "")) - valueOf(samples[i - 1], key(kLatSum, ""));
    // An interval without starts, or with a count that went back, gets 0 and is drawn as a gap.
    double m = dn > 0 ? std::max(0.0, ds / dn) : 0;
    means.emplace_back(samples[i].at, m);
    top = std::max(top, m);
  }
  h += "<svg class=\"chart\" role=\"img\" viewBox=\"0 0 600 90\" width=\"600\" height=\"90\"><title>mean start "
       "lateness per minute</title><rect x=\"0\" y=\"0\" width=\"600\" height=\"90\" fill=\"#fafafa\" stroke=\"#ddd\"/>";
  const double slotW = static_cast<double>(kChartW) / kSlots;
  std::size_t first = means.size() > kSlots ? means.size() - kSlots : 0;
  // Same slots, headroom and right-hand alignment as in stackedBars, so a minute stands at the
  // same x in each chart of the page.
  for (std::size_t i = first; i < means.size(); ++i) {
    if (means[i].second <= 0 || top <= 0) continue;
    double x = kChartW - slotW * static_cast<double>(means.size() - i);
    double hgt = (kChartH - 4) * means[i].second / top;
    char rect[160];
    std::snprintf(rect, sizeof rect, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#1565c0\">",
                  x + 0.5, kChartH - hgt, slotW - 1, hgt);
    h += rect;
    h += "<title>" + Escape("mean " + seconds(means[i].second) + " in the minute to " + utcText(means[i].first)) +
         "</title></rect>";
  }
  h += "<text x=\"4\" y=\"12\" class=\"axis\">max " + Escape(seconds(top)) + "</text></svg></section>";
}

void checkRow(std::string& h, const CheckView& c) {
  h += "<tr><td>" + Escape(c.target) + "</td><td class=\"" + (c.ok ? "up\">up" : "down\">down") + "</td><td>" +
       Escape(c.detail) + "</td></tr>";
}

std::string hostName() {
  // Zeroed and one byte longer than the size passed on, so the text is terminated even where a
  // long name is cut without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Fields that say what an error is about; two errors with the same message and
// the same values of these are one group.
const std::set<std::string, std::less<>> kTargetKeys = {"cc_uuid", "obj_uuid",  "node_uuid", "ConfigAddr",
                                                        "ConfigPort", "lockKey", "url",      "cmd",
                                                        "command", "PHP path",  "tenantName", "path"};

// Calls `f` with the value as a whole and with each run of identifier
// characters in it, so an id inside a command line or URL is found.
template <class F>
void forEachToken(std::string_view v, F&& f) {
  // The whole value comes first, which finds an id that is the entire field.
  f(v);
  // Hyphen and underscore count as part of an identifier, so a UUID stays in one piece. "--id=ab-1
  // x" yields the runs "--id", "ab-1" and "x".
  auto idChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && !idChar(v[i])) ++i;
    std::size_t j = i;
    while (j < v.size() && idChar(v[j])) ++j;
    // A run as long as the value is the value itself, which was already passed on above.
    if (j > i && j - i < v.size()) f(v.substr(i, j - i));
    i = j;
  }
}

// Each tenant's node list is bounded; offline nodes come first.
constexpr std::size_t kNodesPerTenant = 500;

void nodesSection(std::string& h, const std::optional<std::vector<NodeView>>& nodes,
                  const std::optional<std::vector<TenantView>>& tenants) {
  h += "<section id=\"nodes\"><h2>Nodes by tenant</h2>";
  // No value and an empty list differ: the first says that there is no source of nodes here, the
  // second that the source has seen no check yet.
  if (!nodes) {
    h += "<p class=\"none\">No state jobs run in this process.</p></section>";
    return;
  }
  if (nodes->empty()) {
    h += "<p class=\"none\">No node checked yet.</p></section>";
    return;
  }
  std::map<std::string, std::string> names;  // cc_uuid -> tenant name
  if (tenants)
    for (const auto& t : *tenants) names[t.ccUuid] = t.name;
  // Sorted by name first, so tenants appear alphabetically, with those of unknown name (empty) at
  // the top. The uuid in the key keeps two tenants of the same name apart. The pointers refer to
  // elements of *nodes, which must stay unchanged while they are used.
  std::map<std::pair<std::string, std::string>, std::vector<const NodeView*>> byTenant;  // (name, cc_uuid)
  for (const auto& n : *nodes) {
    auto it = names.find(n.ccUuid);
    byTenant[{it == names.end() ? std::string() : it->second, n.ccUuid}].push_back(&n);
  }
  for (auto& [tenant, list] : byTenant) {
    // Offline before online, then by name. The cap below cuts from the end, so online nodes are
    // dropped before offline ones.
    std::sort(list.begin(), list.end(), [](const NodeView* a, const NodeView* b) {
      if (a->online != b->online) return !a->online;
      return a->name < b->name;
    });
    // Counted over the full list, so the summary line stays right when the table is cut.
    const auto offline = std::count_if(list.begin(), list.end(), [](const NodeView* n) { return !n->online; });
    h += "<h3>" + Escape(tenant.first.empty() ? "(tenant not running)" : tenant.first) + " <code>" +
         Escape(tenant.second) + "</code></h3><p class=\"meta\">" + std::to_string(list.size()) + " nodes, " +
         std::to_string(offline) + " offline</p>";
    h += "<table><tr><th>node</th><th>address</th><th>state</th><th>last check</th><th>last error</th></tr>";
    for (std::size_t i = 0; i < list.size() && i < kNodesPerTenant; ++i) {
      const NodeView& n = *list[i];
      h += "<tr><td>" + Escape(n.name) + " <code>" + Escape(n.objUuid) + "</code></td><td>" + Escape(n.address) +
           "</td><td class=\"" + (n.online ? "up\">online" : "down\">offline") + "</td><td>" + Escape(utcText(n.at)) +
           "</td><td>";
      // A time point at the epoch stands for "no error recorded" and leaves the cell empty.
      if (n.lastErrorAt != SysClock::time_point{}) h += Escape(utcText(n.lastErrorAt)) + ": " + Escape(n.lastError);
      h += "</td></tr>";
    }
    h += "</table>";
    if (list.size() > kNodesPerTenant)
      h += "<p class=\"none\">" + std::to_string(list.size() - kNodesPerTenant) + " more not shown.</p>";
  }
  h += "</section>";
}

void errorsSection(std::string& h, const std::vector<ErrorGroup>& groups) {
  h += "<section id=\"errors\"><h2>Last errors logged</h2>";
  if (groups.empty()) {
    h += "<p class=\"none\">None since start.</p></section>";
    return;
  }
  h += "<table><tr><th>last</th><th>count</th><th>first</th><th>level</th><th>message</th><th>tenant</th>"
       "<th>resource or node</th><th>fields (newest)</th></tr>";
  // Keeps the order of GroupErrors, the group with the newest error first. The texts come from log
  // calls, so they go through Escape.
  for (const auto& g : groups)
    h += "<tr><td>" + Escape(utcText(g.last)) + "</td><td class=\"n\">" + std::to_string(g.count) + "</td><td>" +
         Escape(utcText(g.first)) + "</td><td>" + Escape(g.level) + "</td><td>" + Escape(g.message) + "</td><td>" +
         Escape(g.tenant) + "</td><td>" + Escape(g.subject) + "</td><td><code>" + Escape(g.fields) +
         "</code></td></tr>";
  h += "</table></section>";
}

constexpr std::string_view kStyle =
    "body{font:14px/1.4 sans-serif;margin:1.5em;color:#222;max-width:64em}"
    "h1{font-size:1.4em;margin:0 0 .2em}h2{font-size:1.1em;margin:1.2em 0 .4em;border-bottom:1px solid #ddd}"
    "table{border-collapse:collapse;margin:.3em 0}td,th{padding:.15em .8em .15em 0;text-align:left;vertical-align:top}"
    "td.n{text-align:right}.up{color:#2e7d32;font-weight:bold}.down{color:#c62828;font-weight:bold}"
    ".none{color:#777}.sw{display:inline-block;width:.8em;height:.8em;margin-right:.4em}"
    ".axis{font-size:10px;fill:#555}.meta{color:#555}code{font-size:.95em}h3{font-size:1em;margin:.8em 0 .1em}";

}  // namespace

std::string Escape(std::string_view text) {
  // Log texts come from anywhere: repaired to UTF-8 before they are escaped.
  return base::HtmlEscaped(text, {.namedQuot = true, .repairUtf8 = true});
}

// Returns a copy, so the lock is held for the copying alone and logging threads do not wait while
// a page is rendered. Oldest first.
std::vector<LoggedError> RecentErrors() {
  auto& ring = errorRing();
  std::lock_guard lock(ring.mu);
  return {ring.entries.begin(), ring.entries.end()};
}

// Folds repeated errors into one row per level, message and target, and names the tenant and node
// they concern by finding known uuids in the field values. Expects errors oldest first: the first
// one seen sets first, and later ones overwrite last and fields.
std::vector<ErrorGroup> GroupErrors(const std::vector<LoggedError>& errors, const std::vector<TenantView>& tenants,
                                    const std::vector<NodeView>& nodes) {
  // Both lookup tables point into the caller's vectors, which outlive them. On a duplicate uuid
  // emplace keeps the first entry.
  std::unordered_map<std::string, const TenantView*> tenantBy;
  for (const auto& t : tenants) tenantBy.emplace(t.ccUuid, &t);
  std::unordered_map<std::string, const NodeView*> nodeBy;
  for (const auto& n : nodes) nodeBy.emplace(n.objUuid, &n);

  std::vector<ErrorGroup> groups;
  std::map<std::string, std::size_t> index;  // level, message and target -> groups[i]
  for (const auto& e : errors) {
    std::string target;
    const TenantView* tenant = nullptr;
    const NodeView* node = nullptr;
    for (const auto& [k, v] : e.pairs) {
      // Fields outside kTargetKeys do not split a group: two errors that differ just in a duration
      // share a row, two with different node_uuid values do not. The fields are joined in logged
      // order, so the same values in another order make another target.
      if (kTargetKeys.contains(k)) target += (target.empty() ? "" : " ") + k + "=" + v;
      forEachToken(v, [&](std::string_view token) {
        const std::string t(token);
        // The first match wins, in the order of the fields and of the tokens within them.
        if (!tenant)
          if (auto it = tenantBy.find(t); it != tenantBy.end()) tenant = it->second;
        if (!node)
          if (auto it = nodeBy.find(t); it != nodeBy.end()) node = it->second;
      });
    }
    // An error that names just a node still gets its tenant, through the node's cc_uuid.
    if (!tenant && node)
      if (auto it = tenantBy.find(node->ccUuid); it != tenantBy.end()) tenant = it->second;

    // The separator keeps the borders between the three texts visible, so that moving characters
    // from the message to the target gives a different key.
    const std::string key = e.level + '\x1f' + e.message + '\x1f' + target;
    // groups.size() is the position the new group will get; if the key exists, emplace changes
    // nothing and returns the old position. Positions are stored rather than pointers because
    // push_back may move the elements.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) {
      ErrorGroup g;
      g.level = e.level;
      g.message = e.message;
      g.target = target;
      g.first = e.at;
      groups.push_back(std::move(g));
    }
    ErrorGroup& g = groups[it->second];
    ++g.count;
    g.last = e.at;
    g.fields = e.fields;
    // Written when something matched, so a later error of the group without a match leaves the
    // earlier tenant in place. A node whose tenant is not listed still shows the bare cc_uuid.
    if (tenant) g.tenant = tenant->name + " (" + tenant->ccUuid + ")";
    else if (node && !node->ccUuid.empty()) g.tenant = node->ccUuid;
    if (node) g.subject = (node->name.empty() ? node->address : node->name) + " (" + node->objUuid + ")";
  }
  // Newest group first; groups with equal times keep the order in which they first appeared.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const ErrorGroup& a, const ErrorGroup& b) { return a.last > b.last; });
  return groups;
}

StatusPage::StatusPage(PageOptions options) : options_(std::move(options)) {
  // A zero or negative period would make the sampler's wait return at once and its loop spin, so
  // it is replaced by one minute.
  if (options_.sampleEvery <= std::chrono::milliseconds::zero()) options_.sampleEvery = std::chrono::minutes(1);
}

// Joins the sampler before the members it uses are destroyed.
StatusPage::~StatusPage() { Stop(); }

Status StatusPage::Start() {
  // A second Start on a running page does nothing. After Stop the thread is no longer joinable, so
  // Start works again and the ring keeps its earlier samples.
  if (sampler_.joinable()) return {};
  // Taken before the thread starts, so a base exists at once and the first period is not lost.
  SampleNow();
  try {
    sampler_ = std::jthread([this](std::stop_token stop) {
      // The mutex exists for the condition variable's sake; the samples themselves are guarded by
      // mu_.
      std::unique_lock lock(wakeMu_);
      while (!stop.stop_requested()) {
        (void)wake_.wait_for(lock, stop, options_.sampleEvery, [] { return false; });  // period or stop: checked below
        if (stop.stop_requested()) break;
        // Released while sampling, as collecting the metrics may take a while and needs nothing
        // that wakeMu_ guards.
        lock.unlock();
        SampleNow();
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    // The system may refuse a new thread; that becomes an error for the caller instead of an
    // exception. The sample taken above stays usable as a base.
    return Fail(std::string("status page: sampler thread: ") + e.what());
  }
  return {};
}

void StatusPage::Stop() {
  if (!sampler_.joinable()) return;
  // The wait in the sampler was given the stop token, so this request wakes it at once; join then
  // waits at most for a sample in progress.
  sampler_.request_stop();
  sampler_.join();
}

// Flattens the metric families into one map of numbers, the form that deltas and valueOf work on.
// Values are added up, so metrics that differ in labels not used here, or that occur in both
// sources, end in one total.
StatusPage::Sample StatusPage::read() const {
  Sample s;
  s.at = SysClock::now();
  std::vector<prometheus::MetricFamily> families;
  if (options_.registry != nullptr) families = options_.registry->Families().Collect();
  if (options_.own)
    for (auto& f : options_.own->Collect()) families.push_back(std::move(f));
  for (const auto& f : families) {
    // The tenant count is a gauge, a current value, so Render reads it directly from the newest
    // sample and takes no difference.
    if (f.name == kTenantsFamily) {
      for (const auto& m : f.metric) s.values[key(kTenants, "")] += m.gauge.value;
      continue;
    }
    if (f.name == kPhpRunsFamily || f.name == kStateJobsFamily) {
      auto series = f.name == kPhpRunsFamily ? kPhp : kJobs;
      for (const auto& m : f.metric) s.values[key(series, labelOf(m, kOutcomeLabel))] += m.counter.value;
    } else if (f.name == kLockFamily) {
      // The part joins back end and outcome with a space; the lock table prints it as it stands.
      for (const auto& m : f.metric)
        s.values[key(kLock, labelOf(m, kBackendLabel) + " " + labelOf(m, kOutcomeLabel))] += m.counter.value;
    } else if (f.name == kLatenessFamily) {
      // Adds up the histograms of all label sets. Cumulative bucket counts with the same bound may
      // be added and stay cumulative.
      for (const auto& m : f.metric) {
        s.values[key(kLatSum, "")] += m.histogram.sample_sum;
        s.values[key(kLatCount, "")] += static_cast<double>(m.histogram.sample_count);
        for (const auto& b : m.histogram.bucket)
          s.values[key(kLatLe, std::isinf(b.upper_bound) ? "inf" : formatNumber(b.upper_bound))] +=
              static_cast<double>(b.cumulative_count);
      }
    }
  }
  return s;
}

void StatusPage::SampleNow() {
  // Read before the lock is taken, so a page copying the ring does not wait for the metrics to be
  // collected.
  Sample s = read();
  std::lock_guard lock(mu_);
  // The ring keeps 60 + 1 = 61 samples at a period of one minute and 121 at 30 seconds. It holds
  // at least two even when the period is longer than the hour.
  ring_.push_back(std::move(s));
  // An hour of intervals needs one sample more than the hour's minutes.
  auto keep = static_cast<std::size_t>(kHour / std::max(options_.sampleEvery, std::chrono::milliseconds(1))) + 1;
  while (ring_.size() > std::max<std::size_t>(keep, 2)) ring_.pop_front();
}

const Sources& StatusPage::sources() const { return options_.sources; }

StatusPage::Checks StatusPage::checks() {
  // Held for the whole round on purpose: pages requested meanwhile wait here and then take the
  // cached result, so many viewers cause one round of checks, not one each.
  std::lock_guard lock(checksMu_);
  auto now = Clock::now();
  // The age counts from the end of the last round, as at is set once the three answers are in.
  if (checks_.valid && now - checks_.at < options_.checksCachedFor) return checks_;
  const auto& src = sources();
  auto timeout = options_.checkTimeout;
  // One bound for the round: the checks run side by side.
  Ctx ctx = Ctx::WithTimeout(timeout);
  // A source handed in through the options replaces the default check. The three tasks borrow src,
  // ctx and timeout from this frame, so they must be finished before it returns; the get() calls
  // below see to that.
  auto db = std::async(std::launch::async, [&] { return src.database ? src.database(ctx) : checkDatabase(ctx); });
  auto rd = std::async(std::launch::async,
                       [&] { return src.redis ? src.redis(ctx) : checkRedis(ctx, timeout); });
  auto lk = std::async(std::launch::async, [&] { return src.lock ? src.lock(ctx) : checkLock(ctx, timeout); });
  checks_.database = db.get();
  checks_.redis = rd.get();
  checks_.lock = lk.get();
  checks_.at = Clock::now();
  checks_.valid = true;
  return checks_;
}

std::string StatusPage::Render(int refreshSeconds) {
  std::vector<Sample> samples;
  {
    // Held for the copying alone; the rest of the page is built from the copy.
    std::lock_guard lock(mu_);
    // The base of the hour is the newest sample at or before its start. At 13:00:30 the limit is
    // 12:00:30: a sample of 11:59 is replaced by the one of 12:00, and that of 12:01 is appended
    // after it. This relies on the ring being in order of time.
    auto from = SysClock::now() - kHour;
    for (const auto& s : ring_)
      if (s.at >= from || samples.empty()) samples.push_back(s);
      else samples.back() = s;  // keep the newest sample older than the hour as the base only
  }
  // A fresh reading closes the window, so the counts run up to this request and not just to the
  // last period.
  Sample live = read();
  if (samples.empty()) samples.push_back(live);  // not started: counts from now
  // From here on samples holds at least two entries, which the sections rely on when they take
  // front() and back().
  samples.push_back(std::move(live));

  const auto& src = sources();
  // No value means that the tenants cannot be asked for here; an empty list means that none is
  // running. The page words the two cases differently.
  auto tenants = src.tenants ? src.tenants() : std::nullopt;
  auto c = checks();
  auto nodes = src.nodes ? src.nodes() : std::nullopt;
  // Without tenants or nodes the errors are still grouped, just with fewer names resolved.
  auto groups = GroupErrors(src.errors ? src.errors() : RecentErrors(), tenants ? *tenants : std::vector<TenantView>{},
                            nodes ? *nodes : std::vector<NodeView>{});

  std::string h;
  h.reserve(16 * 1024);
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>ordanix status</title>"
       "<meta name=\"viewport\" content=\"width=device-width\">";
  if (refreshSeconds > 0) h += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refreshSeconds) + "\">";
  h += "<style>";
  h += kStyle;
  h += "</style></head><body><h1>ordanix status</h1><p class=\"meta\">host <b>" + Escape(hostName()) +
       "</b> · up " + Escape(seconds(UptimeSeconds())) + " · " + Escape(utcText(SysClock::now())) +
       " · counts since " + Escape(utcText(samples.front().at)) + " · <a href=\"/metrics\">/metrics</a> · " +
       (refreshSeconds > 0 ? "reloads every " + std::to_string(refreshSeconds) + " s"
                           : std::string("<a href=\"/status?refresh=30\">reload every 30 s</a>")) +
       "</p>";

  h += "<section id=\"tenants\"><h2>Tenants running";
  // Falls back on the tenant gauge: with no list of names but a metric present, the number can
  // still be shown.
  auto counted = samples.back().values.find(key(kTenants, ""));
  if (!tenants && counted != samples.back().values.end()) {
    h += " (" + count(counted->second) + ")</h2><p class=\"none\">Names are not available here.</p>";
  } else if (!tenants) {
    h += "</h2><p class=\"none\">The cron controller is not running in this process.</p>";
  } else {
    h += " (" + std::to_string(tenants->size()) + ")</h2>";
    if (tenants->empty()) {
      h += "<p class=\"none\">None.</p>";
    } else {
      h += "<table><tr><th>tenant</th><th>cc_uuid</th></tr>";
      for (const auto& t : *tenants)
        h += "<tr><td>" + Escape(t.name) + "</td><td><code>" + Escape(t.ccUuid) + "</code></td></tr>";
      h += "</table>";
    }
  }
  h += "</section>";

  outcomeSection(h, "php", "PHP runs, last hour", kPhp, samples);
  phpRunsInProgressSection(h);
  outcomeSection(h, "jobs", "State jobs, last hour", kJobs, samples);
  latenessSection(h, samples);

  h += "<section id=\"lock\"><h2>Distributed lock</h2><p>back end <b>" + Escape(c.lock.backend) + "</b>: <span class=\"" +
       (c.lock.healthy ? "up\">healthy" : "down\">unhealthy") + "</span></p>";
  if (!c.lock.servers.empty()) {
    h += "<table><tr><th>server</th><th>state</th><th>detail</th></tr>";
    for (const auto& s : c.lock.servers) checkRow(h, s);
    h += "</table>";
  }
  // Changes over the same window as the charts, by back end and outcome.
  auto lockHour = deltas(samples.front(), samples.back(), kLock);
  if (!lockHour.empty()) {
    h += "<table><tr><th>back end and outcome, last hour</th><th>count</th></tr>";
    for (const auto& [k, v] : lockHour) h += "<tr><td>" + Escape(k) + "</td><td class=\"n\">" + count(v) + "</td></tr>";
    h += "</table>";
  }
  h += "</section>";

  h += "<section id=\"reach\"><h2>Reachability</h2><table><tr><th>server</th><th>state</th><th>detail</th></tr>";
  checkRow(h, c.database);
  for (const auto& r : c.redis) checkRow(h, r);
  h += "</table>";
  if (c.redis.empty()) h += "<p class=\"none\">Redis is not used in standalone mode.</p>";
  // c.at is a reading of Clock, not a calendar time. Its age is taken on that clock and subtracted
  // from the present wall-clock time; with cached checks this shows when they were really made.
  h += "<p class=\"meta\">checked " + Escape(utcText(SysClock::now() - std::chrono::duration_cast<SysClock::duration>(
                                                        Clock::now() - c.at))) +
       "</p></section>";

  nodesSection(h, nodes, tenants);
  errorsSection(h, groups);
  h += "</body></html>\n";
  return h;
}

void StatusPage::Serve(const http::HttpRequest& req, http::HttpResponse& res) {
  // A missing or unusable refresh parameter becomes 0 and the page does not reload itself.
  res.SetContent(Render(RefreshSeconds(req.Param("refresh"))), "text/html; charset=utf-8");
  // Nothing on the page loads or runs anything; a value that slipped through
  // escaping still could not run a script.
  res.headers.Set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  // Tells the browser to keep to the declared type instead of guessing one from the content.
  res.headers.Set("X-Content-Type-Options", "nosniff");
  // The page shows live state, so caches are told not to keep a copy.
  res.headers.Set("Cache-Control", "no-store");
}

int RefreshSeconds(std::string_view text) {
  // Six digits are at most 999999, so the sum below cannot overflow an int.
  if (text.empty() || text.size() > 6) return 0;
  int n = 0;
  for (char c : text) {
    // Digits only: "-5", "1.5" and "30s" all give 0, which means no reload.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // Zero stays "off"; without this line the clamp would raise it to kMinRefresh.
  if (n == 0) return 0;
  return std::clamp(n, kMinRefresh, kMaxRefresh);
}

http::HttpHandler Handler(std::shared_ptr<StatusPage> page) {
  // The handler shares ownership of the page, so the page lives at least as long as the route that
  // serves it.
  return [page = std::move(page)](const http::HttpRequest& req, http::HttpResponse& res) { page->Serve(req, res); };
}

}  // namespace ordanix::services::status
