// Cron expression parsing, next-time search in local time, and the shared timer.
//
// Next-time search walks real instants forward, so it never visits a local time
// twice by accident and never invents one: months and days advance by calendar
// (mktime normalises), hours, minutes and seconds by absolute seconds, and each
// candidate is converted back with localtime_r. A local time that a spring-forward
// change skips does not occur, so an entry fixed on it does not run that day; a
// local time that a fall-back change repeats runs once, at its first occurrence,
// for entries with a fixed hour, while entries for every hour run through both.
#include "runtime/cron.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/split.h"

namespace ordanix::runtime {
namespace {

struct FieldSpec {
  const char* name;
  int min, max;
  const char* const* names;  // lower-case names for min.., or null
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr FieldSpec kSecond{"second", 0, 59, nullptr};
constexpr FieldSpec kMinute{"minute", 0, 59, nullptr};
constexpr FieldSpec kHour{"hour", 0, 23, nullptr};
constexpr FieldSpec kDom{"day of month", 1, 31, nullptr};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames};
constexpr FieldSpec kDow{"day of week", 0, 7, kDayNames};  // 7 is Sunday too

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

Result<int> value(std::string_view text, const FieldSpec& f) {
  if (f.names && text.size() == 3) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int count = f.max - f.min + 1 - (f.names == kDayNames ? 1 : 0);
    for (int i = 0; i < count; ++i)
      if (lower == f.names[i]) return f.min + i;
  }
  if (text.empty() || text.size() > 4) return Fail(fmt::format("bad {} value \"{}\"", f.name, text), ErrorKind::kInvalidInput);
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Fail(fmt::format("bad {} value \"{}\"", f.name, text), ErrorKind::kInvalidInput);
    v = v * 10 + (c - '0');
  }
  if (v < f.min || v > f.max)
    return Fail(fmt::format("{} value {} out of range {}-{}", f.name, v, f.min, f.max), ErrorKind::kInvalidInput);
  return v;
}

// One field: a comma list of "*", "?", "a", "a-b", each with an optional "/step".
Result<std::uint64_t> parseField(std::string_view text, const FieldSpec& f, bool* star) {
  std::uint64_t bits = 0;
  *star = !text.empty() && (text[0] == '*' || text[0] == '?');
  for (auto item : base::Split(text, ',')) {
    auto slash = base::Split(item, '/');
    if (slash.size() > 2) return Fail(fmt::format("bad {} \"{}\"", f.name, item), ErrorKind::kInvalidInput);
    int lo, hi, step = 1;
    auto range = base::Split(slash[0], '-');
    if (slash[0] == "*" || slash[0] == "?") {
      lo = f.min;
      hi = f.max == 7 ? 6 : f.max;
    } else if (range.size() <= 2) {
      auto a = value(range[0], f);
      if (!a) return Fail(a.error());
      lo = hi = *a;
      if (range.size() == 2) {
        auto b = value(range[1], f);
        if (!b) return Fail(b.error());
        hi = *b;
      } else if (slash.size() == 2) {
        hi = f.max == 7 ? 6 : f.max;  // "a/n" runs from a to the end
      }
      if (lo > hi) return Fail(fmt::format("bad {} range \"{}\"", f.name, slash[0]), ErrorKind::kInvalidInput);
    } else {
      return Fail(fmt::format("bad {} \"{}\"", f.name, item), ErrorKind::kInvalidInput);
    }
    if (slash.size() == 2) {
      auto s = value(slash[1], FieldSpec{"step", 1, 9999, nullptr});
      if (!s) return Fail(fmt::format("bad {} step \"{}\"", f.name, slash[1]), ErrorKind::kInvalidInput);
      step = *s;
    }
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << (v == 7 && f.max == 7 ? 0 : v);
  }
  return bits;
}

// A duration as numbers with units: "1h30m", "90s", "1.5m", "500ms".
Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  static const std::map<std::string, double, std::less<>> kUnits = {
      {"ns", 1},    {"us", 1e3},  {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6},  {"s", 1e9},   {"m", 60e9},        {"h", 3600e9}};
  const std::string_view text = s;
  auto bad = [text] { return Fail(fmt::format("bad duration \"{}\"", text), ErrorKind::kInvalidInput); };
  // An optional sign, as the duration texts of other tools allow; a negative
  // interval then reaches Schedule::Every and is taken as its one-second floor.
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return bad();
    long double number;
    try {
      number = std::stold(std::string(s.substr(start, i - start)));
    } catch (...) {
      return bad();
    }
    start = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    auto unit = kUnits.find(s.substr(start, i - start));
    if (unit == kUnits.end()) return bad();
    total += number * unit->second;
  }
  if (total > 1e18L) return bad();
  const auto magnitude = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -magnitude : magnitude);
}

bool has(std::uint64_t bits, int v) { return (bits >> v) & 1; }

int nextBit(std::uint64_t bits, int after, int max) {
  for (int v = after + 1; v <= max; ++v)
    if (has(bits, v)) return v;
  return -1;
}

time_t localMidnight(const std::tm& base, int addMonths, int addDays) {
  std::tm t{};
  t.tm_year = base.tm_year;
  t.tm_mon = base.tm_mon + addMonths;
  t.tm_mday = addMonths ? 1 : base.tm_mday + addDays;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

bool sameWallTime(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
         a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// Whether `s`, whose local time is `tm`, repeats a local time already shown an
// hour (or the zone's saving) earlier, in daylight-saving time.
bool isRepeat(time_t s, const std::tm& tm) {
  if (tm.tm_isdst != 0) return false;
  std::tm alt = tm;
  alt.tm_isdst = 1;
  time_t u = std::mktime(&alt);
  if (u == -1 || u >= s) return false;
  std::tm back{};
  return localtime_r(&u, &back) && back.tm_isdst > 0 && sameWallTime(back, tm);
}

}  // namespace

Schedule Schedule::Every(std::chrono::seconds interval) {
  Schedule s;
  s.every_ = std::max(interval, std::chrono::seconds(1));
  return s;
}

bool Schedule::matchesDay(int mday, int wday) const {
  bool domOk = has(dom_, mday);
  bool dowOk = has(dow_, wday);
  if (domStar_ || dowStar_) return domOk && dowOk;
  return domOk || dowOk;
}

WallClock::time_point Schedule::Next(WallClock::time_point t) const {
  auto whole = std::chrono::floor<std::chrono::seconds>(t);
  if (IsEvery()) return whole + every_;

  time_t s = WallClock::to_time_t(whole) + 1;
  const time_t limit = s + 5 * 366 * 86400;
  while (s <= limit) {
    std::tm tm{};
    if (!localtime_r(&s, &tm)) break;
    time_t next;
    if (!has(month_, tm.tm_mon + 1)) {
      next = localMidnight(tm, 1, 0);
    } else if (!matchesDay(tm.tm_mday, tm.tm_wday)) {
      next = localMidnight(tm, 0, 1);
    } else if (!has(hour_, tm.tm_hour)) {
      next = s + 3600 - tm.tm_min * 60 - tm.tm_sec;
    } else if (!has(minute_, tm.tm_min)) {
      next = s + 60 - tm.tm_sec;
    } else if (!has(second_, tm.tm_sec)) {
      int sec = nextBit(second_, tm.tm_sec, 59);
      next = sec < 0 ? s + 60 - tm.tm_sec : s + (sec - tm.tm_sec);
    } else if (!hourStar_ && isRepeat(s, tm)) {
      next = s + 60 - tm.tm_sec;
    } else {
      return WallClock::from_time_t(s);
    }
    s = std::max(next, s + 1);  // always forward, whatever mktime made of a gap
  }
  return WallClock::time_point::max();
}

Result<Schedule> ParseCron(std::string_view spec, CronSyntax syntax) {
  auto invalid = [&](const std::string& why) {
    return Fail(fmt::format("cron spec \"{}\": {}", spec, why), ErrorKind::kInvalidInput);
  };
  auto parts = fields(spec);
  if (parts.empty()) return invalid("empty");

  if (parts[0][0] == '@') {
    static const std::map<std::string, std::string, std::less<>> kDescriptors = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"}};
    if (parts[0] == "@every") {
      if (parts.size() != 2) return invalid("\"@every\" takes one duration");
      auto d = parseDuration(parts[1]);
      if (!d) return invalid(d.error().Text());
      return Schedule::Every(std::chrono::duration_cast<std::chrono::seconds>(*d));
    }
    auto it = kDescriptors.find(parts[0]);
    if (it == kDescriptors.end() || parts.size() != 1) return invalid("unknown descriptor");
    return ParseCron(it->second, CronSyntax::kOptionalSeconds);
  }

  if (parts.size() == 5) {
    parts.insert(parts.begin(), "0");
  } else if (!(parts.size() == 6 && syntax == CronSyntax::kOptionalSeconds)) {
    return invalid(syntax == CronSyntax::kStandard ? fmt::format("expected 5 fields, found {}", parts.size())
                                                   : fmt::format("expected 5 or 6 fields, found {}", parts.size()));
  }

  Schedule s;
  bool star = false;
  const FieldSpec* specs[] = {&kSecond, &kMinute, &kHour, &kDom, &kMonth, &kDow};
  std::uint64_t bits[6];
  for (int i = 0; i < 6; ++i) {
    auto b = parseField(parts[static_cast<std::size_t>(i)], *specs[i], &star);
    if (!b) return invalid(b.error().Text());
    bits[i] = *b;
    if (i == 2) s.hourStar_ = star;
    if (i == 3) s.domStar_ = star;
    if (i == 5) s.dowStar_ = star;
  }
  s.second_ = bits[0];
  s.minute_ = bits[1];
  s.hour_ = static_cast<std::uint32_t>(bits[2]);
  s.dom_ = static_cast<std::uint32_t>(bits[3]);
  s.month_ = static_cast<std::uint32_t>(bits[4]);
  s.dow_ = static_cast<std::uint8_t>(bits[5]);
  return s;
}

// ---- the timer ----

struct CronTimer::Entry {
  Schedule schedule;
  std::function<void()> job;
  std::shared_ptr<CronScheduler::State> owner;
  CronEntryId id = 0;
  // Written under the owner's mutex. The timer reads it without that lock only to
  // drop the entry from its heap; whether a run starts is decided under the lock.
  std::atomic<bool> removed{false};
};

struct CronScheduler::State {
  std::mutex mu;  // guards every field below and each entry's `removed`
  std::condition_variable idle;  // running reached 0
  std::map<CronEntryId, std::shared_ptr<CronTimer::Entry>> entries;
  CronEntryId nextId = 1;
  bool started = false, stopped = false;
  std::size_t running = 0;
};

bool CronTimer::later(const Due& a, const Due& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }

CronTimer::CronTimer(Executor& runs) : runs_(runs) {}
CronTimer::~CronTimer() { Stop(); }

Status CronTimer::Start() {
  if (thread_.joinable()) return {};
  try {
    thread_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "cron-timer");  // shown by top -H and the stacks route
      loop(stop);
    });
  } catch (const std::system_error& e) {
    return Fail(std::string("cron timer: thread: ") + e.what());
  }
  return {};
}

void CronTimer::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  std::vector<Due> left;
  {
    std::lock_guard lock(mu_);
    left.swap(heap_);
  }
  // Entries (and the jobs' captured state) die here, outside the lock.
}

void CronTimer::arm(std::shared_ptr<Entry> entry, WallClock::time_point when) {
  bool earliest;
  {
    std::lock_guard lock(mu_);
    earliest = heap_.empty() || when < heap_.front().when;
    heap_.push_back(Due{when, seq_++, std::move(entry)});
    std::push_heap(heap_.begin(), heap_.end(), later);
  }
  if (earliest) changed_.notify_one();
}

void CronTimer::loop(std::stop_token stop) {
  Batch batch, dropped;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (heap_.empty()) {
      changed_.wait(lock, stop, [&] { return !heap_.empty(); });
      continue;
    }
    const auto when = heap_.front().when;
    if (WallClock::now() < when - kLead) {
      changed_.wait_until(lock, stop, when - kLead,
                          [&] { return heap_.empty() || heap_.front().when < when; });
      continue;
    }
    const auto now = WallClock::now();
    // Everything due within the lead and two look-aheads goes now, so the next
    // wake-up is at least two look-aheads away however dense the entries are.
    const auto horizon = now + kLead + 2 * kLookahead;
    // The entries of an aligned burst share a schedule and a time: one next-time
    // search serves them all.
    const Schedule* memoSchedule = nullptr;
    WallClock::time_point memoWhen{}, memoNext{};
    while (!heap_.empty() && heap_.front().when <= horizon) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      Due& d = heap_.back();
      const Entry& e = *d.entry;
      if (e.removed.load(std::memory_order_relaxed)) {
        dropped.push_back(std::move(d));
        heap_.pop_back();
        continue;
      }
      const auto base = std::max(d.when, now);
      WallClock::time_point next;
      if (e.schedule.IsEvery()) {
        // Keep the phase of the first run; runs missed while late are skipped.
        auto period = e.schedule.Interval();
        next = d.when + ((base - d.when) / period + 1) * period;
      } else if (memoSchedule && d.when == memoWhen && *memoSchedule == e.schedule) {
        next = memoNext;
      } else {
        next = e.schedule.Next(base);
        memoSchedule = &e.schedule;
        memoWhen = d.when;
        memoNext = next;
      }
      batch.push_back(Due{d.when, 0, d.entry});
      if (next == WallClock::time_point::max()) {
        heap_.pop_back();
        continue;
      }
      d.when = next;
      d.seq = seq_++;
      std::push_heap(heap_.begin(), heap_.end(), later);
    }
    lock.unlock();
    dropped.clear();
    if (!batch.empty()) handOff(batch);
    lock.lock();
  }
}

// One task per wake-up leaves the timer thread; the executor's workers start the
// runs, so the timer's cost does not grow with the size of a burst.
void CronTimer::handOff(Batch& batch) {
  if (batch.size() == 1) {
    (void)submitRun(runs_, batch.front());  // a run not taken is dropped with the executor
    batch.clear();
    return;
  }
  auto shared = std::make_shared<const Batch>(std::move(batch));
  batch = {};
  batch.reserve(shared->size());
  Executor& runs = runs_;
  auto ok = runs_.Submit([&runs, shared] { startRuns(runs, shared); });
  // Refused only while the executor stops with the program: the batch is dropped.
  (void)ok;
}

namespace {

// Sleeps on the kernel's timer, so no other thread has to wake this one on time.
void sleepUntil(WallClock::time_point when) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

}  // namespace

void CronTimer::run(const Due& due) {
  sleepUntil(due.when);
  if (!beginRun(*due.entry)) return;
  due.entry->job();
  endRun(*due.entry);
}

void CronTimer::startRuns(Executor& runs, const std::shared_ptr<const Batch>& batch) {
  // The batch is in time order: this task takes the first run, the others get a
  // worker each now and wait there for their time.
  std::vector<std::function<void()>> tasks;
  tasks.reserve(batch->size() - 1);
  for (std::size_t i = 1; i < batch->size(); ++i) tasks.emplace_back([batch, i] { run((*batch)[i]); });
  // Refused only while the executor stops with the program: those runs are dropped.
  (void)runs.SubmitAll(tasks);
  run(batch->front());
}

bool CronTimer::submitRun(Executor& runs, const Due& due) {
  return runs.Submit([due] { run(due); }).has_value();
}

bool CronTimer::beginRun(const Entry& e) {
  auto& owner = *e.owner;
  std::lock_guard lock(owner.mu);
  if (owner.stopped || e.removed.load(std::memory_order_relaxed)) return false;
  ++owner.running;
  return true;
}

void CronTimer::endRun(const Entry& e) {
  auto& owner = *e.owner;
  std::lock_guard lock(owner.mu);
  if (--owner.running == 0) owner.idle.notify_all();
}

CronScheduler::CronScheduler(CronTimer& timer) : timer_(timer), state_(std::make_shared<State>()) {}
CronScheduler::~CronScheduler() { Stop(); }

Result<CronEntryId> CronScheduler::Add(std::string_view spec, CronSyntax syntax, std::function<void()> job) {
  auto schedule = ParseCron(spec, syntax);
  if (!schedule) return Fail(schedule.error());
  return Add(*schedule, std::move(job));
}

namespace {
WallClock::time_point firstRun(const Schedule& s, WallClock::time_point base) {
  return s.IsEvery() ? base + s.Interval() : s.Next(base);
}
}  // namespace

CronEntryId CronScheduler::Add(const Schedule& schedule, std::function<void()> job) {
  auto entry = std::make_shared<CronTimer::Entry>();
  entry->schedule = schedule;
  entry->job = std::move(job);
  entry->owner = state_;
  bool arm;
  {
    std::lock_guard lock(state_->mu);
    entry->id = state_->nextId++;
    state_->entries.emplace(entry->id, entry);
    arm = state_->started && !state_->stopped;
  }
  CronEntryId id = entry->id;
  if (arm) {
    auto when = firstRun(schedule, WallClock::now());
    if (when != WallClock::time_point::max()) timer_.arm(std::move(entry), when);
  }
  return id;
}

void CronScheduler::Remove(CronEntryId id) {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return;
  it->second->removed.store(true, std::memory_order_relaxed);  // the timer drops it when it falls due
  state_->entries.erase(it);
}

Status CronScheduler::Start() {
  std::vector<std::shared_ptr<CronTimer::Entry>> entries;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return Fail("cron scheduler stopped", ErrorKind::kUnavailable);
    if (state_->started) return {};
    state_->started = true;
    for (auto& [id, e] : state_->entries) entries.push_back(e);
  }
  auto base = WallClock::now();
  for (auto& e : entries) {
    auto when = firstRun(e->schedule, base);
    if (when != WallClock::time_point::max()) timer_.arm(e, when);
  }
  return {};
}

void CronScheduler::Stop() {
  std::unique_lock lock(state_->mu);
  state_->stopped = true;
  for (auto& [id, e] : state_->entries) e->removed.store(true, std::memory_order_relaxed);
  state_->entries.clear();  // entries hold the state: break the cycle
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::size_t CronScheduler::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

}  // namespace ordanix::runtime
