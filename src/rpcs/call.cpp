#include "rpcs/call.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "rpcs/helper.h"

namespace ordanix::rpcs {

Result<xmlrpc::Value> Call(const Transport& transport, std::string_view protocol, std::string_view address,
                           int64_t port, std::string_view method, std::string_view param, ReplyKind want) {
  const std::string url = Endpoint(protocol, address, port);
  auto body = transport.Post(url, xmlrpc::EncodeCall(method, param));
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = xmlrpc::ParseResponse(*body);
  if (!value) return Fail(Error::Wrap(fmt::format("{} {}", method, url), value.error()));
  const auto kind = value->kind;
  if (want == ReplyKind::Text && kind != xmlrpc::Value::Kind::String) {
    return Fail(fmt::format("{} {}: reply is {}, not a string", method, url, xmlrpc::KindName(kind)));
  }
  if (want == ReplyKind::Integer && kind != xmlrpc::Value::Kind::Int) {
    return Fail(fmt::format("{} {}: reply is {}, not an integer", method, url, xmlrpc::KindName(kind)));
  }
  return value;
}

void PrintLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  std::fflush(stdout);
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace ordanix::rpcs
