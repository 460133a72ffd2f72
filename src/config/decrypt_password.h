// Decryption of the passwords stored in the configuration record.
//
// The key material (material.*, crypt.*) comes from the record itself, so a record
// being built by a load or reload is decrypted before it is published.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace ordanix::config {

// Decrypts one encrypted password with the key material of `cfg`. Fails with a clear
// error when material.mask is missing or the data key cannot be unwrapped, instead
// of returning bytes that are not the password.
Result<std::string> AESDecryptPassword(const Config& cfg, const std::string& text);

// The same with the current record (Cfg()).
Result<std::string> AESDecryptPassword(const std::string& text);

// Replaces db.password (when db.plain is off) and redis.password of `cfg` by their
// decrypted texts. A password that does not decrypt stays as configured; the failure
// is printed on standard output (not for an empty Redis password).
void decryptPassword(Config& cfg);

// Why a reload could not decrypt: the key file at `path` did not read.
struct KeyFileError {
  std::string path;
  Error error;
};

// decryptPassword for a reload. The key file is read once, up front, when a password
// is to be decrypted with usable material (a 32-character mask); when it cannot be
// read, its "load key err" line is printed, `cfg` is left as it is and the error is
// returned, so the caller keeps the record it has instead of passwords decrypted
// with an empty salt.
Expected<void, KeyFileError> decryptPasswordOnReload(Config& cfg);

}  // namespace ordanix::config
