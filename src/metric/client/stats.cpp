// The two status-page parsers.
//
// The stub-status scanner reads the page the way a scanf-style reader with a
// format does, line breaks significant: the layout's text must be there
// character for character, each number may be preceded by blanks but not by a
// line break, and only blanks may come between a number and the line break the
// layout has next.
#include "metric/client/stats.h"

#include <charconv>
#include <limits>

namespace ordanix::metric::client {
namespace {

constexpr std::string_view kStubLayout =
    "Active connections: %d\nserver accepts handled requests\n%d %d %d\nReading: %d Writing: %d Waiting: %d\n";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view in) : in_(in) {}

  // The layout's items in order into `out`; an error text, or "" on success.
  std::string Scan(std::string_view layout, int64_t* const* out, size_t outs) {
    size_t next = 0;
    size_t i = 0;
    while (i < layout.size()) {
      const char f = layout[i];
      if (f == '%' && i + 1 < layout.size() && layout[i + 1] == 'd') {
        if (next >= outs) return "too many operands";
        if (auto err = Int(*out[next++]); !err.empty()) return err;
        i += 2;
      } else if (f == ' ') {
        while (i < layout.size() && layout[i] == ' ') ++i;
        SkipBlanks();
      } else if (f == '\n') {
        SkipBlanks();
        if (AtEnd()) {
          ++i;  // the end of the input stands for a line break
          continue;
        }
        if (in_[pos_] != '\n') return "newline in format does not match input";
        ++pos_;
        ++i;
      } else {
        if (AtEnd()) return "unexpected EOF";
        if (in_[pos_] == '\n' && f != '\n') return "newline in input does not match format";
        if (in_[pos_] != f) return "input does not match format";
        ++pos_;
        ++i;
      }
    }
    return "";
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(in_[pos_])) ++pos_;
  }

  std::string Int(int64_t& v) {
    SkipBlanks();
    if (AtEnd()) return "unexpected EOF";
    if (in_[pos_] == '\n') return "unexpected newline";
    size_t start = pos_;
    bool negative = false;
    if (in_[pos_] == '+' || in_[pos_] == '-') {
      negative = in_[pos_] == '-';
      ++pos_;
    }
    size_t digits = pos_;
    while (!AtEnd() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) {
      pos_ = start;
      return "expected integer";
    }
    uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(in_.data() + digits, in_.data() + pos_, magnitude);
    (void)p;  // the digits were counted above
    const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                    : uint64_t(std::numeric_limits<int64_t>::max());
    if (ec != std::errc() || magnitude > limit) {
      return "integer overflow on token " + std::string(in_.substr(start, pos_ - start));
    }
    v = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return "";
  }

  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace

Result<FpmStats> parseFpmStats(std::string_view body) { return json::Read<FpmStats>(body); }

Result<StubStats> parseStubStats(std::string_view body) {
  StubStats s;
  auto& c = s.Connections;
  int64_t* const out[] = {&c.Active, &c.Accepted, &c.Handled, &s.Requests, &c.Reading, &c.Writing, &c.Waiting};
  Scanner scanner(body);
  if (auto err = scanner.Scan(kStubLayout, out, std::size(out)); !err.empty()) {
    return Fail(Error::Wrap("failed to scan template metrics", Error(err, ErrorKind::kInvalidInput)));
  }
  return s;
}

}  // namespace ordanix::metric::client
