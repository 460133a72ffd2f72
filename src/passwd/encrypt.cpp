// The encryption side of the password key hierarchy. Everything it needs from the
// hierarchy (key file, derivation, both unwraps) is the daemon's own code, so a
// text made here decrypts exactly as the daemon decrypts it.
#include "passwd/encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "config/crypt.h"
#include "config/decrypt_password.h"
#include "config/key.h"

namespace ordanix::passwd {

namespace {

constexpr int kKeyBits = 256;  // as the daemon unwraps
constexpr size_t kSaltSize = 8;
constexpr size_t kBlock = 16;  // zero padding to whole AES blocks, as stored texts have

// Every started group of 3 bytes becomes 4 characters: 40 bytes give 4 * (42 / 3) = 56.
// EVP_EncodeBlock also writes a terminating zero, which lands on the string's own terminator and
// is not counted in n.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Fail("the random source failed");
  return out;
}

}  // namespace

Status CheckPassword(std::string_view password) {
  if (password.empty()) return Fail("the password is empty", ErrorKind::kInvalidInput);
  if (password.find('\0') != std::string_view::npos)
    return Fail("the password holds a zero byte", ErrorKind::kInvalidInput);
  if (password.size() > kMaxPasswordBytes)
    return Fail("the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes",
                ErrorKind::kInvalidInput);
  return {};
}

// Checks the settings one by one before deriving anything, so that the error names the setting at
// fault; the unwrap itself reports failure only as an empty string. An iteration count equal to
// the maximum is still accepted. The caller owns the returned key and has to wipe it.
Result<std::string> DataKey(const config::Config& cfg, std::string_view keyFileBytes) {
  const config::MaterialConfig& m = cfg.Material;
  if (m.Mask.empty()) return Fail("material.mask is not set (S_MASK in .env or [material] mask)");
  if (m.Mask.size() != config::kMaskSize) return Fail("material.mask must be exactly 32 characters");
  if (m.Material0.empty()) return Fail("material.s_0 is not set (S_MATERIAL0 in .env or [material] s_0)");
  if (cfg.Crypt.AesKek.empty()) return Fail("crypt.kek is not set (KEK_KEY in .env or [crypt] kek)");
  if (cfg.Crypt.AesDek.empty()) return Fail("crypt.dek is not set (AES_DEK in .env or [crypt] dek)");
  if (m.Kiterations > config::kMaxKeyIterations)
    return Fail("material.sr_iterations " + std::to_string(m.Kiterations) + " is above the maximum of " +
                std::to_string(config::kMaxKeyIterations));
  std::string dek = config::GetDEKWithKeyFile(keyFileBytes, m.Material0, m.Mask, m.KdigestMethod, m.Kiterations,
                                              m.Klength, cfg.Crypt.AesDek, kKeyBits, cfg.Crypt.AesKek);
  if (dek.empty())
    return Fail("the data key could not be unwrapped (check crypt.dek, crypt.kek, material and the key file)");
  return dek;
}

// The AES key is a digest of the data key followed by the salt, so each salt gives a different key
// for the same data key. The same arguments give the same text, since nothing random is drawn
// here. The prefix length depends on crypt.aes_method and is checked against its table entry.
Result<std::string> EncryptWith(const config::Config& cfg, std::string_view dataKey, std::string_view password,
                                std::string_view salt, std::string_view prefix) {
  if (auto ok = CheckPassword(password); !ok) return Fail(ok.error());
  const config::AesDigest table = config::AESDecryptDigest(cfg.Crypt.AesMethod);
  if (salt.size() != kSaltSize) return Fail("the salt must be 8 bytes");
  if (prefix.size() != table.prefix) return Fail("the leading block must be " + std::to_string(table.prefix) + " bytes");

  std::string aesKey = config::DigestOf(table.digest, std::string(dataKey) + std::string(salt));
  std::string plain = std::string(prefix) + std::string(password);
  // Rounds up to whole blocks: a 16-byte prefix and a 6-byte password make 22 bytes, and (22 + 15)
  // / 16 * 16 = 32. A length that is already a multiple of 16 stays as it is.
  plain.resize((plain.size() + kBlock - 1) / kBlock * kBlock, '\0');
  // OFB is its own inverse: the daemon's decryption call encrypts.
  auto cipher = config::AESOFBDecrypt(plain, aesKey, {});
  // Both buffers are wiped before the result is checked, so the failing return passes through the
  // wipes too.
  config::Wipe(aesKey);
  config::Wipe(plain);
  if (!cipher) {
    // sha384 and sha512 give keys AES refuses: the daemon could not decrypt either.
    return Fail("crypt.aes_method \"" + cfg.Crypt.AesMethod + "\": " + cipher.error().Text());
  }
  // The salt goes in front unencrypted, because the decrypting side needs it to derive the key
  // before it can read the rest.
  return base64(std::string(salt) + *cipher);
}

Result<std::string> EncryptPassword(const config::Config& cfg, std::string_view keyFileBytes,
                                    std::string_view password) {
  // EncryptWith checks this again for its direct callers; checking here refuses a bad password
  // before any key is unwrapped.
  if (auto ok = CheckPassword(password); !ok) return Fail(ok.error());
  auto dek = DataKey(cfg, keyFileBytes);
  if (!dek) return Fail(dek.error());
  auto salt = randomBytes(kSaltSize);
  // Sized from the same table entry that EncryptWith compares against, so the length check there
  // passes.
  auto prefix = randomBytes(config::AESDecryptDigest(cfg.Crypt.AesMethod).prefix);
  if (!salt || !prefix) return Fail("the random source failed");
  auto text = EncryptWith(cfg, *dek, password, *salt, *prefix);
  config::Wipe(*dek);
  if (!text) return text;

  // This call gets the settings but not keyFileBytes. A text made with a key file other than the
  // installed one therefore fails here instead of being returned as good.
  auto back = config::AESDecryptPassword(cfg, *text);
  if (!back) return Fail("the daemon's decryption refuses the result: " + back.error().Text());
  const bool same = *back == password;
  // The comparison has to come before the wipe, which destroys the decrypted copy.
  config::Wipe(*back);
  if (!same) return Fail("the daemon's decryption does not give the password back (is the key file the one in use?)");
  return text;
}

}  // namespace ordanix::passwd
