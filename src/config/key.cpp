// Key file lookup and the derivation and unwrapping of the key hierarchy.
#include "config/key.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/fs.h"
#include "base/read_file.h"
#include "base/stdout.h"
#include "config/crypt.h"

#ifndef ORDANIX_KEY_DIR
#define ORDANIX_KEY_DIR ""
#endif

namespace ordanix::config {

namespace {

constexpr std::string_view kKeyFileName = ".cc";

std::mutex testKeyDirMutex;
std::string testKeyDir;  // guarded by testKeyDirMutex


std::string trim(std::string_view s, char c) {
  const size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(c);
  return std::string(s.substr(b, e - b + 1));
}

// Cuts `key` to bits/8 bytes when it is long enough and that length is 32, 48 or 64.
void cutToKeyLength(std::string& key, int bits) {
  const size_t len = static_cast<size_t>(bits > 0 ? bits / 8 : 0);
  if (key.size() >= len && (len == 32 || len == 48 || len == 64)) key.resize(len);
}

Result<std::string> absolute(std::string_view dir) {
  if (!dir.empty() && dir.front() == '/') return base::CleanPath(dir);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return Fail(std::string("getcwd: ") + std::strerror(errno));
  return base::JoinPath({cwd, std::string(dir)});
}

// Bytes worth deriving: the unwrap cuts the derived key to bits/8 when it is at least
// that long, and PBKDF2's first bytes do not depend on the length asked for.
int64_t derivedLength(int64_t keyLength, int bits) {
  const int64_t len = bits > 0 ? bits / 8 : 0;
  if (keyLength >= len && (len == 32 || len == 48 || len == 64)) return len;
  return keyLength;
}

Result<std::string> unwrapKek(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                              std::string_view digestName, int64_t iterations, int64_t keyLength,
                              std::string_view wrappedKek, int bits) {
  if (iterations > kMaxKeyIterations) {
    return Fail("key derivation: " + std::to_string(iterations) + " iterations is above the maximum of " +
                    std::to_string(kMaxKeyIterations),
                ErrorKind::kInvalidInput);
  }
  std::string derived =
      DerivestrKey(keyFileBytes, maskedPhrase, mask, digestName, iterations, derivedLength(keyLength, bits));
  cutToKeyLength(derived, bits);
  Base64Decoded wrapped = DecodeBase64(wrappedKek);
  if (wrapped.error) {
    Wipe(derived);
    return Fail(*wrapped.error);
  }
  auto kek = AESOFBDecrypt(wrapped.bytes, derived, {});
  Wipe(derived);
  return kek;
}

// The key file's bytes, or "" when it does not read: the derivation then goes on
// with an empty salt, and the unwraps fail or give wrong bytes.
std::string keyFileOrEmpty(const std::string& path) {
  auto bytes = LoadKey(path);
  return bytes ? std::move(*bytes) : std::string();
}

std::string unwrapDek(std::string_view wrappedDekBytes, Result<std::string> kekResult, int bits) {
  // A failed unwrap leaves the key empty; the cipher then refuses it below.
  std::string kek = kekResult ? std::move(*kekResult) : std::string();
  cutToKeyLength(kek, bits);
  auto dek = AESOFBDecrypt(wrappedDekBytes, kek, {});
  Wipe(kek);
  if (!dek) return {};
  cutToKeyLength(*dek, bits);
  return std::move(*dek);
}

}  // namespace

Result<std::string> KeyFilePathFor(const Result<std::string>& exeFolder, std::string_view keyDir) {
  if (!keyDir.empty()) {
    auto abs = absolute(keyDir);
    if (!abs) {
      base::WriteStdout("Error: " + abs.error().Text() + "\n");
      return base::JoinPath({std::string(keyDir), std::string(kKeyFileName)});
    }
    return base::JoinPath({*abs, std::string(kKeyFileName)});
  }
  if (!exeFolder) return Fail("config.generateRKey(fail to get executable path): " + exeFolder.error().Text());
  return base::JoinPath({*exeFolder, "..", "etc", std::string(kKeyFileName)});
}

Result<std::string> KeyFilePath() {
  {
    std::lock_guard lock(testKeyDirMutex);
    if (!testKeyDir.empty()) return base::JoinPath({testKeyDir, std::string(kKeyFileName)});
  }
  constexpr std::string_view buildKeyDir = ORDANIX_KEY_DIR;
  if (!buildKeyDir.empty()) return KeyFilePathFor(Result<std::string>(), buildKeyDir);
  return KeyFilePathFor(base::ExecutableFolder(), {});
}

void SetKeyDirForTesting(std::string dir) {
  std::lock_guard lock(testKeyDirMutex);
  testKeyDir = std::move(dir);
}

Result<std::string> LoadKey(const std::string& path) {
  // A key file is a few dozen bytes; the bound only stops a wrong path from being slurped.
  auto bytes = base::ReadRegularFile(path, {.maxBytes = size_t{1} << 20, .lowerCaseReason = false});
  if (!bytes) base::WriteStdout("load key err: " + bytes.error().Text() + " \n");
  return bytes;
}

std::string DerivestrKey(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                         std::string_view digestName, int64_t iterations, int64_t keyLength) {
  if (mask.size() != kMaskSize || iterations > kMaxKeyIterations) return {};
  const Digest digest = KeyDerivationDigest(digestName);

  // Spaces first, then line feeds: "salt \n" keeps its space.
  std::string salt = trim(trim(keyFileBytes, ' '), '\n');

  // Each unmasked byte v is the character with code v, in UTF-8 (two bytes from 128 up).
  std::string phrase;
  phrase.reserve(maskedPhrase.size() * 2);
  for (size_t i = 0; i < maskedPhrase.size(); ++i) {
    const auto v = static_cast<unsigned char>(maskedPhrase[i] ^ mask[i % kMaskSize]);
    if (v < 0x80) {
      phrase.push_back(static_cast<char>(v));
    } else {
      phrase.push_back(static_cast<char>(0xC0 | (v >> 6)));
      phrase.push_back(static_cast<char>(0x80 | (v & 0x3F)));
    }
  }

  auto key = Pbkdf2(digest, phrase, salt, iterations, keyLength);
  Wipe(phrase);
  Wipe(salt);
  return key ? std::move(*key) : std::string();
}

std::string generateRKey(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                         int64_t iterations, int64_t keyLength) {
  auto path = KeyFilePath();
  if (!path) return {};
  std::string keyFile = keyFileOrEmpty(*path);
  std::string key = DerivestrKey(keyFile, maskedPhrase, mask, digestName, iterations, keyLength);
  Wipe(keyFile);
  return key;
}

Result<std::string> generateKKey(std::string_view maskedPhrase, std::string_view mask,
                                 std::string_view digestName, int64_t iterations, int64_t keyLength,
                                 std::string_view wrappedKek, int bits) {
  auto path = KeyFilePath();
  if (!path) return Fail(path.error());
  std::string keyFile = keyFileOrEmpty(*path);
  auto kek = unwrapKek(keyFile, maskedPhrase, mask, digestName, iterations, keyLength, wrappedKek, bits);
  Wipe(keyFile);
  return kek;
}

std::string GetDEK(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                   int64_t iterations, int64_t keyLength, std::string_view wrappedDek, int bits,
                   std::string_view wrappedKek) {
  Base64Decoded wrapped = DecodeBase64(wrappedDek);
  if (wrapped.error) return {};
  return unwrapDek(wrapped.bytes,
                   generateKKey(maskedPhrase, mask, digestName, iterations, keyLength, wrappedKek, bits), bits);
}

std::string GetDEKWithKeyFile(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                              std::string_view digestName, int64_t iterations, int64_t keyLength,
                              std::string_view wrappedDek, int bits, std::string_view wrappedKek) {
  Base64Decoded wrapped = DecodeBase64(wrappedDek);
  if (wrapped.error) return {};
  return unwrapDek(
      wrapped.bytes,
      unwrapKek(keyFileBytes, maskedPhrase, mask, digestName, iterations, keyLength, wrappedKek, bits), bits);
}

}  // namespace ordanix::config
