// The one call procedure behind every RPC operation: endpoint, one method call
// with one string parameter over a transport, the reply value checked for the
// kind the operation wants; blocking, or completed by a callback on a loop thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "rpcs/helper.h"
#include "rpcs/transport.h"
#include "rpcs/xmlrpc.h"

namespace ordanix::rpcs {

enum class ReplyKind { Text, Integer, AnyValue };

Result<xmlrpc::Value> Call(const Transport& transport, std::string_view protocol, std::string_view address,
                           int64_t port, std::string_view method, std::string_view param, ReplyKind want);

// The same without waiting: `done` gets the checked value on a loop thread.
using ValueCallback = std::move_only_function<void(Result<xmlrpc::Value>)>;
void CallAsync(const Transport& transport, std::string_view protocol, std::string_view address, int64_t port,
               std::string_view method, std::string_view param, ReplyKind want, ValueCallback done);

// The largest reply body a method can legitimately send (call.cpp says why).
size_t ReplyBound(std::string_view method);

namespace detail {

// What a call's errors and its metrics name, and when it started.
struct CallState {
  std::string url;
  std::string_view method;
  ReplyKind want = ReplyKind::AnyValue;
  std::chrono::steady_clock::time_point start;
  size_t maxReply = 0;  // the largest reply body taken; 0: ReplyBound(method)
};


// Encodes the call and posts it; `call` lives until `done` has run. An address
// that is no host fails the call at once, before anything is sent.
void PostAsync(const Transport& transport, const CallState& call, std::string_view address, std::string_view param,
               PostCallback done);
// The same waiting for the reply body.
Result<std::string> Post(const Transport& transport, const CallState& call, std::string_view address,
                         std::string_view param);
// The reply value checked for the kind wanted; the call is counted in the metrics.
Result<xmlrpc::Value> Finish(const CallState& call, Result<std::string> body);
// The same for a call that wants a text: the text only, held by the thread until
// DoneWithText() (and valid until its next call of FinishText).
Result<std::string_view> FinishText(const CallState& call, Result<std::string> body);
void DoneWithText();

// A reply text read as Resp; unreadable JSON gives an empty Resp with `numeric` = -1.
template <class Resp>
Result<Resp> ReadReplyText(const Result<std::string_view>& text, int64_t Resp::*numeric) {
  if (!text) return std::unexpected(text.error());
  auto resp = json::Read<Resp>(*text);
  if (!resp) {
    Resp unreadable{};
    unreadable.*numeric = -1;
    return unreadable;
  }
  return std::move(*resp);
}

template <class Resp>
Result<Resp> FinishAs(const CallState& call, Result<std::string> body, int64_t Resp::*numeric) {
  auto resp = ReadReplyText<Resp>(FinishText(call, std::move(body)), numeric);
  DoneWithText();
  return resp;
}

// Starts a call whose reply goes to `then(call, body)` on a loop thread; the
// call's state and `then` share one allocation.
template <class Then>
void StartAsync(const Transport& transport, std::string_view protocol, std::string_view address, int64_t port,
                std::string_view method, std::string_view param, ReplyKind want, Then then) {
  struct Pending {
    std::string method;
    CallState call;
    Then then;
  };
  auto p = std::unique_ptr<Pending>(new Pending{
      std::string(method), CallState{Endpoint(protocol, address, port), {}, want, std::chrono::steady_clock::now(), 0},
      std::move(then)});
  p->call.method = p->method;  // the state does not move: it is on the heap
  const CallState& call = p->call;
  PostAsync(transport, call, address, param, [p = std::move(p)](Result<std::string> body) mutable {
    p->then(p->call, std::move(body));
  });
}

}  // namespace detail

// A reply text read as Resp; unreadable JSON gives an empty Resp with `numeric` = -1.
template <class Resp>
Result<Resp> ReadText(Result<xmlrpc::Value> value, int64_t Resp::*numeric) {
  if (!value) return std::unexpected(std::move(value.error()));
  return detail::ReadReplyText<Resp>(std::string_view(value->text), numeric);
}

// A call whose reply is a text holding Resp as JSON; a text that does not read
// gives an empty Resp with `numeric` = -1 and no error.
template <class Resp>
Result<Resp> TextCall(const Transport& transport, std::string_view protocol, std::string_view address, int64_t port,
                      std::string_view method, std::string_view param, int64_t Resp::*numeric, size_t maxReply = 0) {
  const detail::CallState call{Endpoint(protocol, address, port), method, ReplyKind::Text,
                               std::chrono::steady_clock::now(), maxReply};
  return detail::FinishAs<Resp>(call, detail::Post(transport, call, address, param), numeric);
}

template <class Resp>
void TextCallAsync(const Transport& transport, std::string_view protocol, std::string_view address, int64_t port,
                   std::string_view method, std::string_view param, int64_t Resp::*numeric,
                   std::move_only_function<void(Result<Resp>)> done) {
  detail::StartAsync(transport, protocol, address, port, method, param, ReplyKind::Text,
                     [numeric, done = std::move(done)](const detail::CallState& call, Result<std::string> body) mutable {
                       done(detail::FinishAs<Resp>(call, std::move(body), numeric));
                     });
}

// One line on standard output, written whole even when several threads print.
void PrintLine(std::string_view line);

}  // namespace ordanix::rpcs
