// AES-OFB, digests, PBKDF2 and base64 for the decryption of stored passwords, on
// OpenSSL's EVP interface.
#include "config/crypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <memory>
#include <string>

namespace ordanix::config {

namespace {

constexpr size_t kSaltSize = 8;
constexpr size_t kBlockSize = 16;

std::string lower(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

const EVP_MD* evpDigest(Digest d) {
  switch (d) {
    case Digest::SHA384:
      return EVP_sha384();
    case Digest::SHA512:
      return EVP_sha512();
    case Digest::SHA256:
      break;
  }
  return EVP_sha256();
}

const EVP_CIPHER* ofbCipher(size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_ofb();
    case 24:
      return EVP_aes_192_ofb();
    case 32:
      return EVP_aes_256_ofb();
    default:
      return nullptr;
  }
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Value of a base64 character, -1 when it is not in the standard alphabet.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error corruptAt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

AesDigest AESDecryptDigest(std::string_view name) {
  if (name.size() == 6) {
    const std::string n = lower(name);
    if (n == "sha384") return {Digest::SHA384, 48};
    if (n == "sha512") return {Digest::SHA512, 48};
  }
  return {Digest::SHA256, 32};
}

Digest KeyDerivationDigest(std::string_view name) {
  if (name.size() == 6) {
    const std::string n = lower(name);
    if (n == "sha256") return Digest::SHA256;
    if (n == "sha512") return Digest::SHA512;
  }
  return Digest::SHA384;
}

std::string DigestOf(Digest digest, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, evpDigest(digest), nullptr) != 1) return {};
  std::string out(reinterpret_cast<const char*>(md.data()), len);
  OPENSSL_cleanse(md.data(), md.size());
  return out;
}

Result<std::string> Pbkdf2(Digest digest, std::string_view pass, std::string_view salt, int64_t iterations,
                           int64_t keyLength) {
  if (iterations < 1 || iterations > INT_MAX) return Fail("pbkdf2: iteration count out of range");
  if (keyLength < 1 || keyLength > INT_MAX) return Fail("pbkdf2: key length out of range");
  if (pass.size() > INT_MAX || salt.size() > INT_MAX) return Fail("pbkdf2: input too long");
  std::string out(static_cast<size_t>(keyLength), '\0');
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), evpDigest(digest), static_cast<int>(keyLength),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    Wipe(out);
    return Fail("pbkdf2: derivation failed");
  }
  return out;
}

Base64Decoded DecodeBase64(std::string_view src) {
  Base64Decoded out;
  out.bytes.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  auto skipLineBreaks = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };

  while (si < src.size()) {
    std::array<unsigned, 4> q{};
    int dlen = 4;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // A group cut short without padding.
        out.error = corruptAt(si - j);
        return out;
      }
      const unsigned char in = src[si++];
      if (const int v = sextet(in); v >= 0) {
        q[j] = static_cast<unsigned>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        --j;
        continue;
      }
      if (in != '=' || j < 2) {
        out.error = corruptAt(si - 1);
        return out;
      }
      if (j == 2) {
        // "xx" needs "==".
        skipLineBreaks();
        if (si == src.size()) {
          out.error = corruptAt(src.size());
          return out;
        }
        if (src[si] != '=') {
          out.error = corruptAt(si - 1);
          return out;
        }
        ++si;
      }
      skipLineBreaks();
      if (si < src.size()) out.error = corruptAt(si);  // data after the padding
      dlen = j;
      last = true;
      break;
    }
    const unsigned val = q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3];
    const char group[3] = {static_cast<char>(val >> 16), static_cast<char>(val >> 8), static_cast<char>(val)};
    out.bytes.append(group, static_cast<size_t>(dlen - 1));
    if (last) return out;
  }
  return out;
}

Result<std::string> AESOFBDecrypt(std::string_view data, std::string_view key, std::string_view iv) {
  const EVP_CIPHER* cipher = ofbCipher(key.size());
  if (!cipher) return Fail("aes: invalid key size " + std::to_string(key.size()));
  std::array<unsigned char, kBlockSize> vec{};
  if (!iv.empty()) {
    if (iv.size() != kBlockSize) return Fail("aes: IV length must equal block size");
    std::copy(iv.begin(), iv.end(), vec.begin());
  }
  if (data.size() > INT_MAX) return Fail("aes: input too long");

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("aes: cannot allocate a cipher context");
  if (EVP_DecryptInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()), vec.data(),
                          nullptr) != 1) {
    return Fail("aes: cipher set-up failed");
  }
  // OFB is a stream mode: the output is exactly as long as the input.
  std::string out(data.size(), '\0');
  int n = 0;
  int tail = 0;
  unsigned char scratch[kBlockSize];
  unsigned char* dst = out.empty() ? scratch : reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DecryptUpdate(ctx.get(), dst, &n, in, static_cast<int>(data.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &tail) != 1 || static_cast<size_t>(n + tail) != data.size()) {
    Wipe(out);
    return Fail("aes: decryption failed");
  }
  return out;
}

Result<std::string> AESDecrypt(std::string_view text, std::string_view key, std::string_view form,
                               std::string_view digestName) {
  // A fault in the base64 text only cuts it short; the decoded bytes before it are used.
  std::string raw = DecodeBase64(text).bytes;
  if (raw.size() < kSaltSize) {
    // The text may be a password kept in plain form: never show it.
    return Fail(std::string("the crypt text ") + (text.empty() ? "" : "******") + " invalid");
  }

  std::string_view salt;
  std::string_view cipherText(raw);
  if (form != "simple") {
    salt = cipherText.substr(0, kSaltSize);
    cipherText.remove_prefix(kSaltSize);
  }

  const AesDigest table = AESDecryptDigest(digestName);
  std::string material(key);
  material.append(salt);
  std::string aesKey = DigestOf(table.digest, material);
  Wipe(material);

  auto plain = AESOFBDecrypt(cipherText, aesKey, {});
  Wipe(aesKey);
  if (!plain) return Fail(plain.error());

  std::string& p = *plain;
  if (p.size() > table.prefix) {
    const size_t end = p.find_last_not_of('\0');
    p.resize(end == std::string::npos ? 0 : end + 1);
  }
  if (p.size() < table.prefix) {
    Wipe(p);
    return Fail("the crypt text is shorter than its leading block");
  }
  std::string result = p.substr(table.prefix);
  Wipe(p);
  return result;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace ordanix::config
