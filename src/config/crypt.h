// Decryption primitives for the stored passwords: AES in OFB mode, the digest tables,
// PBKDF2 and a base64 reader that keeps the bytes decoded before a bad character.
//
// Everything here only decrypts; the encrypted texts are made by the console's
// installation. Nothing in this file prints or logs: callers decide what to show,
// and no error text ever carries key or plaintext bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ordanix::config {

enum class Digest { SHA256, SHA384, SHA512 };

// Digest and the length of the leading block that carries no password text.
struct AesDigest {
  Digest digest;
  size_t prefix;
};

// Digest table of AESDecrypt: names are lower-cased; "sha384" is SHA-384/48 and
// "sha512" SHA-512/48 (not 64); anything else is SHA-256/32.
AesDigest AESDecryptDigest(std::string_view name);

// Digest table of the key derivation: "sha256", "sha384", "sha512" after lower-casing;
// anything else is SHA-384.
Digest KeyDerivationDigest(std::string_view name);

// Digest of `data`.
std::string DigestOf(Digest digest, std::string_view data);

// PBKDF2 with HMAC over `digest`. Fails for iterations < 1 or keyLength < 1.
Result<std::string> Pbkdf2(Digest digest, std::string_view pass, std::string_view salt, int64_t iterations,
                           int64_t keyLength);

// Standard base64 (with padding; CR and LF are skipped). `bytes` holds every complete
// group decoded before the first fault, `error` describes the fault, if any.
struct Base64Decoded {
  std::string bytes;
  std::optional<Error> error;
};
Base64Decoded DecodeBase64(std::string_view text);

// AES-OFB over `data` with a key of 16, 24 or 32 bytes (other lengths fail with
// "aes: invalid key size N"). An empty `iv` means 16 zero bytes; otherwise it must be
// 16 bytes. The output is as long as `data`.
Result<std::string> AESOFBDecrypt(std::string_view data, std::string_view key, std::string_view iv);

// Decrypts one encrypted text: base64 of an 8-byte salt and the ciphertext ("simple"
// form: no salt). The AES key is the digest of `key` followed by the salt; the
// plaintext loses its trailing zero bytes and its leading prefix block.
Result<std::string> AESDecrypt(std::string_view text, std::string_view key, std::string_view form,
                               std::string_view digestName);

// Overwrites `secret` before it is released, so key bytes do not linger in freed memory.
void Wipe(std::string& secret);

}  // namespace ordanix::config
