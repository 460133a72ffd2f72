// A server-side Lua script, known to servers by the SHA-1 of its text.
#pragma once

#include <string>

namespace ordanix::redis {

class Script {
 public:
  explicit Script(std::string src);
  const std::string& Src() const { return src_; }
  const std::string& Hash() const { return hash_; }  // lower-case hex SHA-1

 private:
  std::string src_;
  std::string hash_;
};

}  // namespace ordanix::redis
