// Password decryption with the key hierarchy of the configuration record.
#include "config/decrypt_password.h"

#include <cstdio>

#include "base/stdout.h"
#include "config/crypt.h"
#include "config/key.h"

namespace ordanix::config {

namespace {

constexpr int kKeyBits = 256;


// The checks that need no key file, in the order the failures are reported.
Status checkMaterial(const MaterialConfig& m) {
  // No built-in mask: without the installation's own there is nothing to decrypt with.
  if (m.Mask.empty()) return Fail("material.mask is not set (S_MASK in .env or [material] mask)");
  if (m.Mask.size() != config::kMaskSize) return Fail("material.mask must be exactly 32 characters");
  if (m.Kiterations > config::kMaxKeyIterations) {
    return Fail("material.sr_iterations " + std::to_string(m.Kiterations) + " is above the maximum of " +
                    std::to_string(config::kMaxKeyIterations),
                ErrorKind::kInvalidInput);
  }
  return {};
}

Result<std::string> decryptWithDek(std::string dek, const Config& cfg, const std::string& text) {
  // An empty data key still yields some "plaintext": refuse it rather than pass garbage on.
  if (dek.empty()) {
    return Fail("the data key could not be unwrapped (check crypt.dek, crypt.kek, material and the key file)");
  }
  auto plain = config::AESDecrypt(text, dek, "salt", cfg.Crypt.AesMethod);
  config::Wipe(dek);
  return plain;
}

// Reads the key file for every call when `keyFile` is null, as a single decryption does.
Result<std::string> decrypt(const Config& cfg, const std::string& text, const std::string* keyFile) {
  const MaterialConfig& m = cfg.Material;
  if (auto ok = checkMaterial(m); !ok) return Fail(ok.error());
  if (!keyFile) {
    if (auto path = config::KeyFilePath(); !path) return Fail(path.error());
    return decryptWithDek(config::GetDEK(m.Material0, m.Mask, m.KdigestMethod, m.Kiterations, m.Klength,
                                         cfg.Crypt.AesDek, kKeyBits, cfg.Crypt.AesKek),
                          cfg, text);
  }
  return decryptWithDek(config::GetDEKWithKeyFile(*keyFile, m.Material0, m.Mask, m.KdigestMethod, m.Kiterations,
                                                  m.Klength, cfg.Crypt.AesDek, kKeyBits, cfg.Crypt.AesKek),
                        cfg, text);
}

void decryptAll(Config& cfg, const std::string* keyFile) {
  if (!cfg.DB.PlainPwd) {
    if (auto pwd = decrypt(cfg, cfg.DB.Password, keyFile)) {
      cfg.DB.Password = std::move(*pwd);
    } else {
      base::PrintLine("error: Failed to decrypt pwd, err:  " + pwd.error().Text());
    }
  }
  // The Redis password is used as encrypted when it decrypts, as it stands otherwise.
  if (auto pwd = decrypt(cfg, cfg.Redis.Password, keyFile)) {
    cfg.Redis.Password = std::move(*pwd);
  } else if (!cfg.Redis.Password.empty()) {
    base::PrintLine("error: Failed to decrypt redis pwd with key, err:  " + pwd.error().Text());
  }
}

}  // namespace

Result<std::string> AESDecryptPassword(const Config& cfg, const std::string& text) {
  return decrypt(cfg, text, nullptr);
}

Result<std::string> AESDecryptPassword(const std::string& text) {
  const ConfigPtr cfg = Cfg();
  if (!cfg) return Fail("no configuration loaded");
  return AESDecryptPassword(*cfg, text);
}

void decryptPassword(Config& cfg) { decryptAll(cfg, nullptr); }

Expected<void, KeyFileError> decryptPasswordOnReload(Config& cfg) {
  // Without usable material, or with nothing to decrypt, nothing needs the key file;
  // the failures are printed as usual.
  const bool decrypts = !cfg.DB.PlainPwd || !cfg.Redis.Password.empty();
  if (!decrypts || !checkMaterial(cfg.Material)) {
    decryptAll(cfg, nullptr);
    return {};
  }
  auto path = config::KeyFilePath();
  if (!path) return std::unexpected(KeyFileError{"", path.error()});
  auto keyFile = config::LoadKey(*path);
  if (!keyFile) return std::unexpected(KeyFileError{*path, keyFile.error()});
  decryptAll(cfg, &*keyFile);
  config::Wipe(*keyFile);
  return {};
}

}  // namespace ordanix::config
