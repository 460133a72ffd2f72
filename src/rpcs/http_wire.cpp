#include "rpcs/http_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "http/http_text.h"

namespace ordanix::rpcs::wire {
namespace {

// Header lines of one reply, all together; libcurl refuses a little more.
constexpr size_t kMaxHeaderBytes = 100u << 10;
constexpr size_t kMaxChunkLine = 4096;

bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the comma-separated list `value` holds `token`.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (http::EqualFold(http::TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<uint64_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::unexpected<Error> Malformed(std::string_view what) {
  return Fail(fmt::format("malformed reply: {}", what), ErrorKind::kUnavailable);
}

}  // namespace

std::optional<PlainTarget> PlainTargetOf(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  const std::string_view rest = url.substr(kScheme.size());
  PlainTarget t;
  size_t portAt = 0;
  char host[INET6_ADDRSTRLEN + 1] = {};
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close - 1 > INET6_ADDRSTRLEN || close + 1 >= rest.size() ||
        rest[close + 1] != ':') {
      return std::nullopt;
    }
    std::memcpy(host, rest.data() + 1, close - 1);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    if (inet_pton(AF_INET6, host, &in6->sin6_addr) != 1) return std::nullopt;
    in6->sin6_family = AF_INET6;
    t.addrLen = sizeof(sockaddr_in6);
    portAt = close + 2;
  } else {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon > INET_ADDRSTRLEN) return std::nullopt;
    std::memcpy(host, rest.data(), colon);
    auto* in = reinterpret_cast<sockaddr_in*>(&t.addr);
    if (inet_pton(AF_INET, host, &in->sin_addr) != 1) return std::nullopt;  // dotted quads only
    in->sin_family = AF_INET;
    t.addrLen = sizeof(sockaddr_in);
    portAt = colon + 1;
  }
  const size_t slash = rest.find('/', portAt);
  if (slash == std::string_view::npos) return std::nullopt;
  const auto port = Decimal(rest.substr(portAt, slash - portAt));
  if (!port || *port == 0 || *port > 65535 || slash - portAt > 5) return std::nullopt;
  const std::string_view path = rest.substr(slash);
  if (!std::all_of(path.begin(), path.end(), PathChar)) return std::nullopt;
  const auto netPort = htons(static_cast<uint16_t>(*port));
  if (t.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&t.addr)->sin6_port = netPort;
  } else {
    reinterpret_cast<sockaddr_in*>(&t.addr)->sin_port = netPort;
  }
  t.hostPort = rest.substr(0, slash);
  t.path = path;
  return t;
}

void AppendRequestHead(std::string& out, const PlainTarget& target, size_t bodyBytes) {
  out.append("POST ").append(target.path).append(" HTTP/1.1\r\nHost: ").append(target.hostPort);
  out.append("\r\nAccept: */*\r\nContent-Type: text/xml\r\nContent-Length: ");
  fmt::format_to(std::back_inserter(out), "{}", bodyBytes);
  out.append("\r\n\r\n");
}

void ReplyReader::Reset() {
  state_ = State::kStatus;
  started_ = false;
  status_ = 0;
  http10_ = false;
  keepAlive_ = true;
  chunked_ = false;
  contentLength_.reset();
  left_ = 0;
  headerBytes_ = 0;
  partial_.clear();
}

Result<bool> ReplyReader::NextLine(std::string_view in, size_t& at, std::string_view& line) {
  const size_t nl = in.find('\n', at);
  const size_t upTo = nl == std::string_view::npos ? in.size() : nl;
  // Header and trailer lines count together; a chunk-size line stands alone.
  const bool head = state_ == State::kStatus || state_ == State::kHeader || state_ == State::kTrailer;
  headerBytes_ = (head ? headerBytes_ : partial_.size()) + upTo - at + 1;
  if (headerBytes_ > (head ? kMaxHeaderBytes : kMaxChunkLine)) return Malformed("header or chunk line too long");
  if (nl == std::string_view::npos) {
    partial_.append(in.substr(at));
    at = in.size();
    return false;
  }
  if (partial_.empty()) {
    line = in.substr(at, nl - at);
  } else {
    partial_.append(in.substr(at, nl - at));
    line = partial_;
  }
  at = nl + 1;
  if (line.ends_with('\r')) line.remove_suffix(1);
  return true;
}

Status ReplyReader::Feed(std::string_view in, std::string& body) {
  if (!in.empty()) started_ = true;
  size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::kFixed:
      case State::kChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - at));
        if (auto st = Append(body, in.substr(at, n)); !st) return st;
        at += n;
        left_ -= n;
        if (left_ == 0) state_ = state_ == State::kFixed ? State::kDone : State::kChunkEnd;
        continue;
      }
      case State::kUntilClose:
        if (auto st = Append(body, in.substr(at)); !st) return st;
        at = in.size();
        continue;
      case State::kDone:
        keepAlive_ = false;  // bytes beyond the reply: the connection is not trusted again
        return {};
      default:
        break;
    }
    std::string_view line;
    auto whole = NextLine(in, at, line);
    if (!whole) return Fail(std::move(whole.error()));
    if (!*whole) break;
    Status st;
    switch (state_) {
      case State::kStatus:
        st = OnStatusLine(line);
        break;
      case State::kHeader:
        st = line.empty() ? OnHeadersEnd() : OnHeaderLine(line);
        break;
      case State::kChunkSize:
        st = OnChunkSize(line);
        break;
      case State::kChunkEnd:
        if (!line.empty()) st = Malformed("no line end after a chunk");
        state_ = State::kChunkSize;
        break;
      case State::kTrailer:
        if (line.empty()) state_ = State::kDone;
        break;
      default:
        break;
    }
    partial_.clear();
    if (!st) return st;
  }
  return {};
}

Status ReplyReader::Closed() {
  keepAlive_ = false;
  if (state_ == State::kUntilClose) state_ = State::kDone;
  if (state_ == State::kDone) return {};
  if (!started_) return Fail("empty reply from the server", ErrorKind::kUnavailable);
  return Fail(HeadersDone() ? "connection closed before the reply body ended"
                            : "connection closed before the reply headers ended",
              ErrorKind::kUnavailable);
}

Status ReplyReader::OnStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || (line[7] != '0' && line[7] != '1') || line[8] != ' ') {
    return Malformed("no HTTP/1.x status line");
  }
  const auto code = Decimal(line.substr(9, 3));
  if (!code || (line.size() > 12 && line[12] != ' ') || *code < 100) return Malformed("bad status code");
  status_ = static_cast<long>(*code);
  http10_ = line[7] == '0';
  keepAlive_ = !http10_;
  chunked_ = false;
  contentLength_.reset();
  state_ = State::kHeader;
  return {};
}

Status ReplyReader::OnHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Malformed("header line without a name");
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = http::TrimOws(line.substr(colon + 1));
  if (http::EqualFold(name, "content-length")) {
    const auto n = Decimal(value);
    if (!n || (contentLength_ && *contentLength_ != *n)) return Malformed("bad Content-Length");
    contentLength_ = n;
  } else if (http::EqualFold(name, "transfer-encoding")) {
    chunked_ = HasToken(value, "chunked");
  } else if (http::EqualFold(name, "connection")) {
    if (HasToken(value, "close")) keepAlive_ = false;
    if (http10_ && HasToken(value, "keep-alive")) keepAlive_ = true;
  }
  return {};
}

Status ReplyReader::OnHeadersEnd() {
  if (status_ < 200) {  // an interim reply; the real one follows
    state_ = State::kStatus;
    return {};
  }
  if (status_ == 204 || status_ == 304) {
    state_ = State::kDone;
  } else if (chunked_) {
    state_ = State::kChunkSize;
  } else if (contentLength_) {
    if (*contentLength_ > maxBody_) {
      return Fail(fmt::format("reply larger than {} bytes", maxBody_), ErrorKind::kInvalidInput);
    }
    left_ = *contentLength_;
    state_ = left_ == 0 ? State::kDone : State::kFixed;
  } else {
    state_ = State::kUntilClose;
    keepAlive_ = false;
  }
  return {};
}

Status ReplyReader::OnChunkSize(std::string_view line) {
  const std::string_view digits = http::TrimOws(line.substr(0, line.find(';')));
  if (digits.empty() || digits.size() > 15) return Malformed("bad chunk size");
  uint64_t n = 0;
  for (char c : digits) {
    const char l = Lower(c);
    const int d = l >= '0' && l <= '9' ? l - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
    if (d < 0) return Malformed("bad chunk size");
    n = n * 16 + static_cast<uint64_t>(d);
  }
  left_ = n;
  state_ = n == 0 ? State::kTrailer : State::kChunkData;
  return {};
}

Status ReplyReader::Append(std::string& body, std::string_view part) {
  if (body.size() + part.size() > maxBody_) {
    return Fail(fmt::format("reply larger than {} bytes", maxBody_), ErrorKind::kInvalidInput);
  }
  if (body.empty() && state_ == State::kFixed) body.reserve(static_cast<size_t>(left_));
  body.append(part);
  return {};
}

}  // namespace ordanix::rpcs::wire
