// The one call procedure behind every RPC operation: endpoint, one method call
// with one string parameter over a transport, the reply value checked for the
// kind the operation wants.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "rpcs/transport.h"
#include "rpcs/xmlrpc.h"

namespace ordanix::rpcs {

enum class ReplyKind { Text, Integer, AnyValue };

Result<xmlrpc::Value> Call(const Transport& transport, std::string_view protocol, std::string_view address,
                           int64_t port, std::string_view method, std::string_view param, ReplyKind want);

// One line on standard output, written whole even when several threads print.
void PrintLine(std::string_view line);

}  // namespace ordanix::rpcs
