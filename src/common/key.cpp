// Key file lookup and the derivation and unwrapping of the key hierarchy.
#include "common/key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/crypt.h"
#include "common/fs.h"

#ifndef ORDANIX_KEY_DIR
#define ORDANIX_KEY_DIR ""
#endif

namespace ordanix::common {

namespace {

constexpr std::string_view kKeyFileName = ".cc";

std::mutex testKeyDirMutex;
std::string testKeyDir;  // guarded by testKeyDirMutex

void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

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
  if (!dir.empty() && dir.front() == '/') return CleanPath(dir);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return Fail(std::string("getcwd: ") + std::strerror(errno));
  return JoinPath({cwd, std::string(dir)});
}

}  // namespace

std::string KeyFilePathFor(const Result<std::string>& exeFolder, std::string_view keyDir) {
  if (!keyDir.empty()) {
    auto abs = absolute(keyDir);
    if (!abs) {
      printLine("Error: " + abs.error().Text() + "\n");
      return JoinPath({std::string(keyDir), std::string(kKeyFileName)});
    }
    return JoinPath({*abs, std::string(kKeyFileName)});
  }
  if (!exeFolder) {
    std::fflush(stdout);
    std::fprintf(stderr, "config.generateRKey(fail to get executable path): %s", exeFolder.error().Text().c_str());
    std::fflush(stderr);
    // Other threads may be running: leave without running static destructors.
    std::_Exit(1);
  }
  return JoinPath({*exeFolder, "..", "etc", std::string(kKeyFileName)});
}

std::string KeyFilePath() {
  {
    std::lock_guard lock(testKeyDirMutex);
    if (!testKeyDir.empty()) return JoinPath({testKeyDir, std::string(kKeyFileName)});
  }
  constexpr std::string_view buildKeyDir = ORDANIX_KEY_DIR;
  if (!buildKeyDir.empty()) return KeyFilePathFor(Result<std::string>(), buildKeyDir);
  return KeyFilePathFor(ExecutableFolder(), {});
}

void SetKeyDirForTesting(std::string dir) {
  std::lock_guard lock(testKeyDirMutex);
  testKeyDir = std::move(dir);
}

std::string LoadKey(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    printLine("load key err: open " + path + ": " + std::strerror(errno) + " \n");
    return {};
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    OPENSSL_cleanse(buf, sizeof buf);
    Wipe(bytes);
    printLine("load key err: read " + path + ": " + std::strerror(err) + " \n");
    return {};
  }
  ::close(fd);
  OPENSSL_cleanse(buf, sizeof buf);
  return bytes;
}

std::string DerivestrKey(std::string_view keyFileBytes, std::string_view maskedPhrase, std::string_view mask,
                         std::string_view digestName, int64_t iterations, int64_t keyLength) {
  if (mask.size() != kMaskSize) return {};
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
  std::string keyFile = LoadKey(KeyFilePath());
  std::string key = DerivestrKey(keyFile, maskedPhrase, mask, digestName, iterations, keyLength);
  Wipe(keyFile);
  return key;
}

Result<std::string> generateKKey(std::string_view maskedPhrase, std::string_view mask,
                                 std::string_view digestName, int64_t iterations, int64_t keyLength,
                                 std::string_view wrappedKek, int bits) {
  std::string derived = generateRKey(maskedPhrase, mask, digestName, iterations, keyLength);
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

std::string GetDEK(std::string_view maskedPhrase, std::string_view mask, std::string_view digestName,
                   int64_t iterations, int64_t keyLength, std::string_view wrappedDek, int bits,
                   std::string_view wrappedKek) {
  Base64Decoded wrapped = DecodeBase64(wrappedDek);
  if (wrapped.error) return {};
  // A failed unwrap leaves the key empty; the cipher then refuses it below.
  auto kekResult = generateKKey(maskedPhrase, mask, digestName, iterations, keyLength, wrappedKek, bits);
  std::string kek = kekResult ? std::move(*kekResult) : std::string();
  cutToKeyLength(kek, bits);
  auto dek = AESOFBDecrypt(wrapped.bytes, kek, {});
  Wipe(kek);
  if (!dek) return {};
  cutToKeyLength(*dek, bits);
  return std::move(*dek);
}

}  // namespace ordanix::common
