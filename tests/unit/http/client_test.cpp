// The client policy against a loopback peer: only http and https, redirects
// included; the environment's proxy only when asked.
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace ordanix::http {
namespace {

// Answers one connection on 127.0.0.1 with `reply`, keeping the request line.
class OneShotPeer {
 public:
  explicit OneShotPeer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0, left by the zeroed address, lets the kernel choose a free port; getsockname writes
    // the chosen one back into a.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    // The socket is already listening, so a client may connect before this thread reaches accept.
    // The reply is moved into the closure because the constructor's parameter is gone by the time
    // the thread uses it.
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      // One read may bring only part of the headers, so this goes on to the blank line that ends
      // them; a close or an error ends it early.
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      requestLine_ = in.substr(0, in.find("\r\n"));
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~OneShotPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept that got no call
    // The thread is joined before fd_ is closed because it still uses fd_ in accept. If the
    // constructor failed, there is no thread to join.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  // Once the peer has answered (or been shut down).
  std::string RequestLine() {
    ::shutdown(fd_, SHUT_RDWR);
    // Joining first makes the thread's write to requestLine_ visible here; the joinable test
    // allows a second call, and the destructor afterwards.
    if (thread_.joinable()) thread_.join();
    return requestLine_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string requestLine_;
};

// libcurl takes a count other than the full chunk as a write error, so the chunk is reported as
// consumed.
size_t Drop(char*, size_t size, size_t n, void*) { return size * n; }

struct Exchange {
  CURLcode rc;
  long status;
};

Exchange Get(const std::string& url, const Policy& p) {
  Easy e = NewEasy();
  EXPECT_TRUE(e);
  EXPECT_EQ(Apply(e.get(), p), CURLE_OK);
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, Drop);
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, 5000L);
  // The transfer runs while x is being built, so getinfo below reads the code of a finished
  // transfer; it stays 0 if no response came.
  Exchange x{curl_easy_perform(e.get()), 0};
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &x.status);
  return x;
}

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

TEST(ClientPolicy, SpeaksOnlyHttpAndHttpsRedirectsIncluded) {
  EXPECT_EQ(Get("file:///etc/hostname", Policy{}).rc, CURLE_UNSUPPORTED_PROTOCOL);

  OneShotPeer toFile("HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0\r\n\r\n");
  // Redirects have to be allowed here: under the default policy the 302 itself would be the
  // result, as the last case shows, and the file scheme would go untried.
  EXPECT_EQ(Get(toFile.Url(), Policy{.maxRedirects = 10}).rc, CURLE_UNSUPPORTED_PROTOCOL);

  OneShotPeer notFollowed("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n");
  const Exchange x = Get(notFollowed.Url(), Policy{});
  EXPECT_EQ(x.rc, CURLE_OK);
  EXPECT_EQ(x.status, 302);
}

TEST(ClientPolicy, TheEnvironmentsProxyOnlyWhenAsked) {
  OneShotPeer proxy(kOk);
  OneShotPeer target(kOk);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("http_proxy", proxyUrl.c_str(), 1);

  // http_proxy is set while this runs and the proxy would answer 200 as well, so it is the request
  // line kept by target that shows the call went direct.
  const Exchange direct = Get(target.Url(), Policy{});
  EXPECT_EQ(direct.rc, CURLE_OK);
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(target.RequestLine(), "GET /x HTTP/1.1");

  const Exchange proxied = Get(target.Url(), Policy{.proxyFromEnvironment = true});
  EXPECT_EQ(proxied.rc, CURLE_OK);
  // A proxied request for an http URL carries the whole URL in its request line, where the direct
  // one above has only the path.
  EXPECT_EQ(proxy.RequestLine(), "GET " + target.Url() + " HTTP/1.1");
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace ordanix::http
