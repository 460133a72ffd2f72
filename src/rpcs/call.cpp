// The call procedure: endpoint, encoded call, reply parsed and checked for the
// kind wanted; and the whole-line printer the calls report through.
#include "rpcs/call.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "rpcs/call_metrics.h"
#include "rpcs/helper.h"
#include "runtime/net.h"

namespace ordanix::rpcs {

namespace {

std::string Where(const detail::CallState& call) { return fmt::format("{} {}", call.method, call.url); }

// A reply of the wrong kind.
Error WrongKind(const detail::CallState& call, xmlrpc::Value::Kind kind) {
  return Error(fmt::format("{}: reply is {}, not {}", Where(call), xmlrpc::KindName(kind),
                           call.want == ReplyKind::Text ? "a string" : "an integer"));
}

Status CheckKind(const detail::CallState& call, xmlrpc::Value::Kind kind) {
  if (call.want == ReplyKind::Text && kind != xmlrpc::Value::Kind::String) return std::unexpected(WrongKind(call, kind));
  if (call.want == ReplyKind::Integer && kind != xmlrpc::Value::Kind::Int) return std::unexpected(WrongKind(call, kind));
  return {};
}

void Observe(const detail::CallState& call, rpcs::RpcOutcome outcome) {
  rpcs::ObserveRpcCall(call.method, outcome, std::chrono::steady_clock::now() - call.start);
}

// The request text of this thread's last call: its room is reused (unless it
// grew large), and the transport copies it before anything else runs on the thread.
thread_local std::string tRequest;
constexpr size_t kRequestKept = 16u << 10;

void DoneWithRequest() {
  if (tRequest.capacity() > kRequestKept) tRequest = std::string();
}

// The reply of this thread's last call that wanted a text; the room of a
// small text is kept for the next one.
thread_local xmlrpc::Value tTextReply;
constexpr size_t kTextReplyKept = 64u << 10;

size_t MaxReply(const detail::CallState& call) { return call.maxReply ? call.maxReply : ReplyBound(call.method); }

}  // namespace

// A node's ping answer is a code, a message and a version, its hello answer an
// integer, a key or a token one text: a few hundred bytes inside the XML, so
// 64 KiB leaves room for any wordy server. The proxy's answers grow with the
// uuids asked (rpc_client.cpp bounds them per call). The schedule server
// answers on the rules of one resource, or its own status: 16 MiB is far above
// either, and keeps what a reply of any value may cost to parse (a multiple of
// its size, xmlrpc.h) within some hundred MiB.
size_t ReplyBound(std::string_view method) {
  constexpr size_t kSmallReply = 64u << 10, kScheduleReply = 16u << 20;
  for (std::string_view small : {"node.ping", "rpc.node_hello", "rpc.getPublicKey", "rpc.node_os_auth"}) {
    if (method == small) return kSmallReply;
  }
  if (method == "schedule.backup_rule_info" || method == "schedule.sched_status") return kScheduleReply;
  return kMaxReplyBytes;
}

namespace {

// Parses in the body's own buffer: the reply's bytes are not held twice.
Status ParseOwned(const detail::CallState& call, std::string& body, xmlrpc::Value& out) {
  return xmlrpc::ParseResponseInPlace(body, out, call.want != ReplyKind::AnyValue);
}

}  // namespace

namespace detail {

void PostAsync(const Transport& transport, const CallState& call, std::string_view address, std::string_view param,
               PostCallback done) {
  if (auto host = net::CheckUrlHost(address); !host) return done(Fail(Error::Wrap(Where(call), host.error())));
  xmlrpc::EncodeCallInto(tRequest, call.method, param);
  transport.PostAsync(call.url, tRequest, std::move(done), MaxReply(call));
  DoneWithRequest();
}

Result<std::string> Post(const Transport& transport, const CallState& call, std::string_view address,
                         std::string_view param) {
  // Pasted into the endpoint, a path, query or fragment would send the call elsewhere.
  if (auto host = net::CheckUrlHost(address); !host) return Fail(Error::Wrap(Where(call), host.error()));
  xmlrpc::EncodeCallInto(tRequest, call.method, param);
  auto body = transport.Post(call.url, tRequest, MaxReply(call));
  DoneWithRequest();
  return body;
}

Result<xmlrpc::Value> Finish(const CallState& call, Result<std::string> body) {
  Result<xmlrpc::Value> value = [&]() -> Result<xmlrpc::Value> {
    if (!body) return std::unexpected(std::move(body.error()));
    xmlrpc::Value parsed;
    if (auto st = ParseOwned(call, *body, parsed); !st) return Fail(Error::Wrap(Where(call), st.error()));
    if (auto st = CheckKind(call, parsed.kind); !st) return std::unexpected(std::move(st.error()));
    return parsed;
  }();
  Observe(call, rpcs::RpcOutcomeOf(value));
  return value;
}

Result<std::string_view> FinishText(const CallState& call, Result<std::string> body) {
  Result<std::string_view> text = [&]() -> Result<std::string_view> {
    if (!body) return std::unexpected(std::move(body.error()));
    xmlrpc::Value& value = tTextReply;
    // What a failed or foreign reply left in the value is not kept.
    if (auto st = ParseOwned(call, *body, value); !st) {
      value = {};
      return Fail(Error::Wrap(Where(call), st.error()));
    }
    if (auto st = CheckKind(call, value.kind); !st) {
      value = {};
      return std::unexpected(std::move(st.error()));
    }
    return std::string_view(value.text);
  }();
  Observe(call, rpcs::RpcOutcomeOf(text));
  return text;
}

void DoneWithText() {
  if (tTextReply.text.capacity() > kTextReplyKept) tTextReply.text = std::string();
}

}  // namespace detail

Result<xmlrpc::Value> Call(const Transport& transport, std::string_view protocol, std::string_view address,
                           int64_t port, std::string_view method, std::string_view param, ReplyKind want) {
  const detail::CallState call{Endpoint(protocol, address, port), method, want, std::chrono::steady_clock::now(), 0};
  return detail::Finish(call, detail::Post(transport, call, address, param));
}

void CallAsync(const Transport& transport, std::string_view protocol, std::string_view address, int64_t port,
               std::string_view method, std::string_view param, ReplyKind want, ValueCallback done) {
  detail::StartAsync(transport, protocol, address, port, method, param, want,
                     [done = std::move(done)](const detail::CallState& call, Result<std::string> body) mutable {
                       done(detail::Finish(call, std::move(body)));
                     });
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
