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

#include "base/error.h"

namespace ordanix::config {

// Length of the mask and of the masked pass phrase.
inline constexpr size_t kMaskSize = 32;

// Most PBKDF2 iterations a derivation runs. Installations use 10,000; even the
// strongest current recommendations stay below 1,000,000. At 10,000,000 one
// SHA-256 derivation takes about 6 s, and every decryption derives again, so a
// larger value is refused rather than stalling start-up or the reload thread.
inline constexpr int64_t kMaxKeyIterations = 10'000'000;

// Where the key file ".cc" lives: in the build-time key directory when the build
// fixed one, otherwise in EXE/../etc. Fails with the fixed
// "config.generateRKey(fail to get executable path): ..." text when the
// executable's directory is unknown (there is nothing to decrypt with).
Result<std::string> KeyFilePath();

// The same choice for a given executable directory and build-time key directory
// ("" for none). A key directory that cannot be made absolute prints "Error: ..."
// on standard output and is used as given.
Result<std::string> KeyFilePathFor(const Result<std::string>& exeFolder, std::string_view keyDir);

// For tests: makes KeyFilePath() answer ".cc" in `dir`; "" restores the normal choice.
void SetKeyDirForTesting(std::string dir);

// The file's bytes (an empty file is an empty text). When it cannot be read, prints
// the "load key err: ... \n" line on standard output and returns the error.
Result<std::string> LoadKey(const std::string& path);

// PBKDF2 over the unmasked pass phrase with the trimmed key file text as salt.
// Empty when the mask is not kMaskSize bytes, iterations exceed kMaxKeyIterations or
// the derivation fails.
std::string DerivestrKey(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                         std::string_view digestName, int64_t iterations, int64_t keyLength);

// DerivestrKey with the key file at KeyFilePath(); a key file that does not read
// gives an empty salt (its failure line is printed).
std::string generateRKey(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                         int64_t iterations, int64_t keyLength);

// The key-encryption key: `wrappedKek` (base64) unwrapped with the derived key. Only
// the bytes the unwrap uses are derived (at most bits/8), so a huge keyLength costs
// nothing more than bits/8.
Result<std::string> generateKKey(std::string_view maskedPhrase, std::string_view mask,
                                 std::string_view digestName, int64_t iterations, int64_t keyLength,
                                 std::string_view wrappedKek, int bits);

// The data key: `wrappedDek` (base64) unwrapped with the key-encryption key. Empty on
// any failure.
std::string GetDEK(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                   int64_t iterations, int64_t keyLength, std::string_view wrappedDek, int bits,
                   std::string_view wrappedKek);

// GetDEK with the key file's bytes given, for callers that read the file once and
// stop when it cannot be read.
std::string GetDEKWithKeyFile(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                              std::string_view digestName, int64_t iterations, int64_t keyLength,
                              std::string_view wrappedDek, int bits, std::string_view wrappedKek);

}  // namespace ordanix::config
