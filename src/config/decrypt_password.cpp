// Password decryption with the key hierarchy of the configuration record.
#include "config/decrypt_password.h"

#include <cstdio>

#include "common/crypt.h"
#include "common/key.h"

namespace ordanix::config {

namespace {

constexpr int kKeyBits = 256;

// One write per line, so that lines of concurrent callers do not mix.
void printLine(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Result<std::string> AESDecryptPassword(const Config& cfg, const std::string& text) {
  const MaterialConfig& m = cfg.Material;
  // No built-in mask: without the installation's own there is nothing to decrypt with.
  if (m.Mask.empty()) return Fail("material.mask is not set (S_MASK in .env or [material] mask)");
  if (m.Mask.size() != common::kMaskSize) return Fail("material.mask must be exactly 32 characters");
  std::string dek = common::GetDEK(m.Material0, m.Mask, m.KdigestMethod, m.Kiterations, m.Klength, cfg.Crypt.AesDek,
                                   kKeyBits, cfg.Crypt.AesKek);
  // An empty data key still yields some "plaintext": refuse it rather than pass garbage on.
  if (dek.empty()) {
    return Fail("the data key could not be unwrapped (check crypt.dek, crypt.kek, material and the key file)");
  }
  auto plain = common::AESDecrypt(text, dek, "salt", cfg.Crypt.AesMethod);
  common::Wipe(dek);
  return plain;
}

Result<std::string> AESDecryptPassword(const std::string& text) {
  const ConfigPtr cfg = Cfg();
  if (!cfg) return Fail("no configuration loaded");
  return AESDecryptPassword(*cfg, text);
}

void decryptPassword(Config& cfg) {
  if (!cfg.DB.PlainPwd) {
    if (auto pwd = AESDecryptPassword(cfg, cfg.DB.Password)) {
      cfg.DB.Password = std::move(*pwd);
    } else {
      printLine("error: Failed to decrypt pwd, err:  " + pwd.error().Text());
    }
  }
  // The Redis password is used as encrypted when it decrypts, as it stands otherwise.
  if (auto pwd = AESDecryptPassword(cfg, cfg.Redis.Password)) {
    cfg.Redis.Password = std::move(*pwd);
  } else if (!cfg.Redis.Password.empty()) {
    printLine("error: Failed to decrypt redis pwd with key, err:  " + pwd.error().Text());
  }
}

}  // namespace ordanix::config
