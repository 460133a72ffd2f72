// Reply helpers: the code of an error reply and the default print of a value.
#include "redis/reply.h"

namespace ordanix::redis {

std::string_view Reply::ErrorCode() const {
  if (type != Type::Error) return {};
  std::string_view s(str);
  return s.substr(0, s.find(' '));
}

std::string FormatValue(const Reply& reply) {
  switch (reply.type) {
    case Reply::Type::Nil:
      return "<nil>";
    case Reply::Type::Integer:
      return std::to_string(reply.integer);
    case Reply::Type::Array: {
      std::string out = "[";
      for (size_t i = 0; i < reply.elements.size(); ++i) {
        if (i) out += ' ';
        out += FormatValue(reply.elements[i]);
      }
      return out + "]";
    }
    default:
      return reply.str;
  }
}

}  // namespace ordanix::redis
