// The tests' HTTP client: a blocking socket, one request, read to the end.
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ordanix::testing {
namespace {

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each chunk is a hexadecimal size line, that many bytes and a line break. For
// "5\r\nhello\r\n0\r\n\r\n", the data starts at 3, the next size line at 10, and the size 0 there
// ends the body.
bool decodeChunked(const std::string& in, std::string& out) {
  std::size_t at = 0;
  for (;;) {
    std::size_t eol = in.find("\r\n", at);
    if (eol == std::string::npos) return false;
    std::size_t size = std::stoul(in.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (size == 0) return true;
    // The 2 is for the line break after the data; a chunk cut short makes the answer incomplete.
    if (at + size + 2 > in.size()) return false;
    out.append(in, at, size);
    at += size + 2;
  }
}

}  // namespace

// Returns false while the answer is incomplete or malformed. Chunked coding takes precedence over
// a content length, and without either the body is whatever came before the connection closed.
bool ParseHttpReply(const std::string& raw, HttpReply& out) {
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t eol = raw.find("\r\n");
  std::string statusLine = raw.substr(0, eol);
  // "HTTP/1.1 200" is 12 characters long and its code starts at offset 9, where atoi reads below.
  if (statusLine.size() < 12 || statusLine.rfind("HTTP/1.", 0) != 0) return false;
  out = HttpReply{};
  out.status = std::atoi(statusLine.c_str() + 9);
  std::size_t at = eol + 2;
  while (at < end) {
    std::size_t next = raw.find("\r\n", at);
    std::string line = raw.substr(at, next - at);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are stored in lower case so lookups need not care how the server spells them; a
      // repeated header keeps its last value.
      out.headers[lower(line.substr(0, colon))] = value;
    }
    at = next + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (lower(out.Header("transfer-encoding")) == "chunked") return decodeChunked(rest, out.body);
  if (out.headers.count("content-length")) {
    std::size_t n = std::stoul(out.Header("content-length"));
    // Fewer bytes than announced means the answer was cut off; extra bytes are dropped.
    if (rest.size() < n) return false;
    out.body = rest.substr(0, n);
    return true;
  }
  out.body = rest;
  return true;
}

Result<HttpReply> Http(int port, const HttpCall& call) {
  // A colon occurs in IPv6 addresses but not in IPv4 ones.
  bool v6 = call.host.find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", errno));
  // Closes the socket on every way out of the function below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  timeval tv{};
  // A timeout of 1500 ms becomes 1 second and 500000 microseconds. On Linux the send timeout also
  // limits connect.
  tv.tv_sec = call.timeout.count() / 1000;
  tv.tv_usec = (call.timeout.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, call.host.c_str(), &a.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, call.host.c_str(), &a.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0) return Fail(ErrnoError("connect", errno));

  // Asking the server to close lets the loop below treat the end of the stream as the end of the
  // answer.
  std::string req = call.method + " " + call.target + " HTTP/1.1\r\nHost: " + call.host + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  // A POST without a body still announces a length of 0.
  if (!call.body.empty() || call.method == "POST") req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  req += "\r\n" + call.body;
  for (std::size_t sent = 0; sent < req.size();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that would kill the
    // test. send may take only part of the data, so the loop goes on from there.
    ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("send", errno));
    sent += static_cast<std::size_t>(n);
  }

  // One deadline covers the whole read, so a server that trickles bytes cannot extend it.
  auto until = std::chrono::steady_clock::now() + call.timeout;
  std::string raw;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("read: timed out", ErrorKind::kTimeout);
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Fail(ErrnoError("poll", errno));
    if (pr == 0) continue;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A reset after a complete answer still counts as success, since everything needed has
      // arrived.
      if (HttpReply r; ParseHttpReply(raw, r)) return r;
      return Fail(ErrnoError("recv", errno));
    }
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  HttpReply reply;
  if (!ParseHttpReply(raw, reply)) return Fail("incomplete answer: " + raw.substr(0, 200));
  return reply;
}

Result<HttpReply> HttpGet(int port, const std::string& target) { return Http(port, HttpCall("GET", target)); }

Result<HttpReply> HttpPost(int port, const std::string& target, const std::string& body,
                           const std::string& contentType) {
  return Http(port, HttpCall("POST", target).Body(body).Header("Content-Type", contentType));
}

}  // namespace ordanix::testing
