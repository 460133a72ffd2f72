// A Redis reply as a value, and the arguments of one command.
//
// Replies are copied out of the protocol reader so that nothing of the reader's
// memory outlives one read. An error reply is a value too (Type::Error): only
// network, protocol and context failures are an Error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ordanix::redis {

using Args = std::vector<std::string>;

struct Reply {
  enum class Type { Nil, Status, String, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // Status, String, Error
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
  // A status or bulk reply with exactly this text.
  bool IsText(std::string_view text) const {
    return (type == Type::Status || type == Type::String) && str == text;
  }
  // The first word of an error reply ("MOVED", "NOSCRIPT", ...), empty otherwise.
  std::string_view ErrorCode() const;

  static Reply Text(std::string s, Type t = Type::String) {
    Reply r;
    r.type = t;
    r.str = std::move(s);
    return r;
  }
};

// The reply written the way a dynamic value prints by default: texts as they are,
// integers in decimal, arrays as "[a b]", nil as "<nil>".
std::string FormatValue(const Reply& reply);

}  // namespace ordanix::redis
