// Encryption of a password into the text the daemon decrypts with the
// installation's key material (the key file and the material.* and crypt.*
// settings): the inverse of config::AESDecryptPassword.
//
//   auto text = passwd::EncryptPassword(*config::Cfg(), keyFileBytes, "s3cret");
//   // base64 of salt(8) || AES-OFB(digest(dek || salt), prefix || password || zeros)
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace ordanix::passwd {

// Longest password taken (bytes): far above any database or Redis password, and
// low enough that a wrong file piped in is refused rather than encrypted.
inline constexpr size_t kMaxPasswordBytes = 4096;

// Why `password` cannot be stored so that it decrypts to itself; empty when it can.
// Empty passwords and zero bytes are refused (the decryption cuts trailing zeros).
Status CheckPassword(std::string_view password);

// The data key the daemon unwraps from `cfg` with the key file's bytes; fails with
// the reason instead of returning an empty key.
Result<std::string> DataKey(const config::Config& cfg, std::string_view keyFileBytes);

// Encrypts with a given 8-byte salt and leading block (as long as crypt.aes_method's
// prefix); for tests that need a fixed output.
Result<std::string> EncryptWith(const config::Config& cfg, std::string_view dataKey, std::string_view password,
                                std::string_view salt, std::string_view prefix);

// Encrypts with a random salt and leading block, then decrypts the result with the
// daemon's own decryption (which reads the key file again) and fails unless it gives
// `password` back.
Result<std::string> EncryptPassword(const config::Config& cfg, std::string_view keyFileBytes,
                                    std::string_view password);

}  // namespace ordanix::passwd
