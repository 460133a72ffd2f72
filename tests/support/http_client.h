// A plain HTTP/1.1 client for tests: one request per connection, to a loopback
// server, the whole answer read within a time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace ordanix::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // chunked bodies decoded

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct HttpCall {
  HttpCall(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {}
  HttpCall& Body(std::string b) { body = std::move(b); return *this; }
  HttpCall& Header(std::string k, std::string v) { headers.emplace_back(std::move(k), std::move(v)); return *this; }
  HttpCall& Host(std::string h) { host = std::move(h); return *this; }
  HttpCall& Timeout(std::chrono::milliseconds t) { timeout = t; return *this; }

  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string host = "127.0.0.1";                             // an IPv4 or IPv6 literal
  std::chrono::milliseconds timeout{30000};
};

// Sends the call with "Connection: close" and reads the answer to its end.
Result<HttpReply> Http(int port, const HttpCall& call);
Result<HttpReply> HttpGet(int port, const std::string& target);
Result<HttpReply> HttpPost(int port, const std::string& target, const std::string& body,
                           const std::string& contentType);

// Parses one complete answer (status line, fields, body); false when incomplete.
bool ParseHttpReply(const std::string& raw, HttpReply& out);

}  // namespace ordanix::testing
