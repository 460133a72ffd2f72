// A script's SHA-1, the name servers know it by for EVALSHA.
#include "redis/script.h"

#include <openssl/evp.h>

namespace ordanix::redis {

Script::Script(std::string src) : src_(std::move(src)) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(src_.data(), src_.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  hash_.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hash_ += hex[md[i] >> 4];
    hash_ += hex[md[i] & 15];
  }
}

}  // namespace ordanix::redis
