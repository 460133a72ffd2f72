// The one call procedure behind every RPC operation: endpoint, one method call
// with one string parameter over a transport, the reply value checked for the
// kind the operation wants.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "rpcs/transport.h"
#include "rpcs/xmlrpc.h"

namespace ordanix::rpcs {

enum class ReplyKind { Text, Integer, AnyValue };

Result<xmlrpc::Value> Call(const Transport& transport, std::string_view protocol, std::string_view address,
                           int64_t port, std::string_view method, std::string_view param, ReplyKind want);

// A call whose reply is a text holding Resp as JSON; a text that does not read
// gives an empty Resp with `numeric` = -1 and no error.
template <class Resp>
Result<Resp> TextCall(const Transport& transport, std::string_view protocol, std::string_view address, int64_t port,
                      std::string_view method, std::string_view param, int64_t Resp::*numeric) {
  auto value = Call(transport, protocol, address, port, method, param, ReplyKind::Text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto resp = json::Read<Resp>(value->text);
  if (!resp) {
    Resp unreadable{};
    unreadable.*numeric = -1;
    return unreadable;
  }
  return std::move(*resp);
}

// One line on standard output, written whole even when several threads print.
void PrintLine(std::string_view line);

}  // namespace ordanix::rpcs
