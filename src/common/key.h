// The key hierarchy that unlocks the stored passwords.
//
//   key file + masked pass phrase --PBKDF2--> derived key
//   derived key  unwraps crypt.kek  -> key-encryption key
//   key-encryption key unwraps crypt.dek -> data key
//
// The mask that unmasks the pass phrase is an installation setting (material.mask),
// passed in explicitly: there is no built-in key. Every call reads the key file and
// derives again; nothing secret is cached, printed or logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ordanix::common {

// Length of the mask and of the masked pass phrase.
inline constexpr size_t kMaskSize = 32;

// Where the key file ".cc" lives: in the build-time key directory when the build
// fixed one, otherwise in EXE/../etc. When the executable's directory is unknown the
// process ends with status 1 (there is nothing to decrypt with).
std::string KeyFilePath();

// The same choice for a given executable directory and build-time key directory
// ("" for none). Ends the process when `exeFolder` is an error and no key directory
// is given.
std::string KeyFilePathFor(const Result<std::string>& exeFolder, std::string_view keyDir);

// For tests: makes KeyFilePath() answer ".cc" in `dir`; "" restores the normal choice.
void SetKeyDirForTesting(std::string dir);

// The file's bytes; empty (with a "load key err" line on standard output) when it
// cannot be read.
std::string LoadKey(const std::string& path);

// PBKDF2 over the unmasked pass phrase with the trimmed key file text as salt.
// Empty when the mask is not kMaskSize bytes or the derivation fails.
std::string DerivestrKey(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                         std::string_view digestName, int64_t iterations, int64_t keyLength);

// DerivestrKey with the key file at KeyFilePath().
std::string generateRKey(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                         int64_t iterations, int64_t keyLength);

// The key-encryption key: `wrappedKek` (base64) unwrapped with the derived key.
Result<std::string> generateKKey(std::string_view maskedPhrase, std::string_view mask,
                                 std::string_view digestName, int64_t iterations, int64_t keyLength,
                                 std::string_view wrappedKek, int bits);

// The data key: `wrappedDek` (base64) unwrapped with the key-encryption key. Empty on
// any failure.
std::string GetDEK(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                   int64_t iterations, int64_t keyLength, std::string_view wrappedDek, int bits,
                   std::string_view wrappedKek);

}  // namespace ordanix::common
