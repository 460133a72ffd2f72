// The plain-http exchange of the RPC loops, without libcurl: which URLs it takes,
// the request it writes and a reader for the reply.
//
// Only the simplest URLs go this way: "http://" with a numeric IPv4 or bracketed
// IPv6 host, a port and a path of plain characters. Anything else (names to
// resolve, TLS, queries, escapes) stays with libcurl, which also reports what is
// wrong with a text that is no URL.
//
//   auto target = wire::PlainTargetOf(url);        // nullopt: libcurl's job
//   wire::AppendRequestHead(head, *target, body.size());
//   wire::ReplyReader reader(kMaxReplyBytes);
//   if (auto st = reader.Feed(bytes, reply); !st) ...; if (reader.Done()) ...
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ordanix::rpcs::wire {

struct PlainTarget {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string_view hostPort;  // "127.0.0.1:8080" or "[::1]:8080", within the URL
  std::string_view path;      // "/RPC2", within the URL
};

// The parts of a URL the plain path can take; nullopt for any other text.
std::optional<PlainTarget> PlainTargetOf(std::string_view url);

// Appends the request line and headers of a POST of `bodyBytes` of text/xml.
void AppendRequestHead(std::string& out, const PlainTarget& target, size_t bodyBytes);

// Reads one HTTP/1.x reply as its bytes arrive: the status line, headers (1xx
// interim replies are skipped), then a body by Content-Length, chunked, or up to
// the close of the connection.
class ReplyReader {
 public:
  explicit ReplyReader(size_t maxBody) : maxBody_(maxBody) {}

  void Reset();
  // The cap for the next replies.
  void SetMaxBody(size_t maxBody) { maxBody_ = maxBody; }
  // Takes the next bytes; the body goes to the end of `body`. Fails on a reply
  // that is no HTTP/1.x or whose body would pass the cap (kind kInvalidInput).
  Status Feed(std::string_view in, std::string& body);
  // The peer closed the connection: fine only for a body that runs until then.
  Status Closed();

  bool Started() const { return started_; }  // a byte of the reply came
  bool HeadersDone() const { return state_ > State::kHeader; }
  bool Done() const { return state_ == State::kDone; }
  long StatusCode() const { return status_; }
  // Whether the connection may carry the next request once the reply is done.
  bool KeepAlive() const { return keepAlive_; }

 private:
  enum class State : uint8_t {
    kStatus,
    kHeader,
    kFixed,       // Content-Length bytes
    kChunkSize,
    kChunkData,
    kChunkEnd,    // the CRLF after a chunk's data
    kTrailer,
    kUntilClose,
    kDone,
  };

  // The next whole line of `in` from `at` (its CR LF cut off); false when the
  // line is not complete yet (its start is kept).
  Result<bool> NextLine(std::string_view in, size_t& at, std::string_view& line);
  Status OnStatusLine(std::string_view line);
  Status OnHeaderLine(std::string_view line);
  Status OnHeadersEnd();
  Status OnChunkSize(std::string_view line);
  Status Append(std::string& body, std::string_view part);

  size_t maxBody_;
  State state_ = State::kStatus;
  bool started_ = false;
  long status_ = 0;
  bool http10_ = false;
  bool keepAlive_ = true;
  bool chunked_ = false;
  std::optional<uint64_t> contentLength_;
  uint64_t left_ = 0;  // bytes of the fixed body or of the chunk still to come
  size_t headerBytes_ = 0;
  std::string partial_;  // an incomplete line
};

}  // namespace ordanix::rpcs::wire
