// Decryption of the configuration's passwords through the whole key hierarchy.
#include "config/decrypt_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/key.h"
#include "unit/config/crypt_vectors.h"

namespace ordanix::config {
namespace {

using crypttest::ConfigOf;
using crypttest::Hex;
using crypttest::KeyDirScope;
using crypttest::TempDir;
using crypttest::Unhex;
using ::testing::HasSubstr;
using ::testing::Not;

// The reference points into the committed document, which lives until exit; a missing index throws
// instead of giving an empty vector.
const nlohmann::json& hierarchy(size_t i) { return crypttest::CommittedVectors().at("hierarchy").at(i); }

// password gives the encrypted text as it would stand in the configuration, and plain the bytes it
// must decrypt to, for the same index i.
std::string password(const nlohmann::json& h, size_t i) { return h.at("passwords").at(i).at("text"); }
std::string plain(const nlohmann::json& h, size_t i) { return Unhex(h.at("passwords").at(i).at("plain_hex")); }

TEST(AESDecryptPassword, EveryCommittedVector) {
  for (const auto& h : crypttest::CommittedVectors().at("hierarchy")) {
    SCOPED_TRACE(h.at("name").get<std::string>());
    TempDir dir;
    // Decryption looks the key file up by itself, so the scope has to stay alive for all passwords
    // of this vector.
    KeyDirScope scope(dir, h);
    const Config cfg = ConfigOf(h);
    for (const auto& p : h.at("passwords")) {
      SCOPED_TRACE(p.at("name").get<std::string>());
      auto got = AESDecryptPassword(cfg, p.at("text").get<std::string>());
      ASSERT_TRUE(got) << got.error().Text();
      // Compared as hex, so that a mismatch in unprintable bytes can still be read in the test
      // output.
      EXPECT_EQ(Hex(*got), p.at("plain_hex"));
    }
  }
}

// The overload without a record works on the one last given to Publish, which is why the test
// publishes before each call.
TEST(AESDecryptPassword, ReadsTheCurrentRecord) {
  const auto& h = hierarchy(0);
  TempDir dir;
  KeyDirScope scope(dir, h);
  Publish(ConfigOf(h));
  auto got = AESDecryptPassword(password(h, 0));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, plain(h, 0));

  // A new record takes effect at the next call.
  Config other = ConfigOf(h);
  // Without a mask no key can be derived, so the second call fails only if it really looks at the
  // new record and does not reuse the earlier keys.
  other.Material.Mask.clear();
  Publish(other);
  EXPECT_FALSE(AESDecryptPassword(password(h, 0)));
}

// Each published record has the same content, so whichever one a reader meets must give the right
// plain text; an error or a different text means a reader saw a record in a bad state.
TEST(AESDecryptPassword, ConcurrentCallersWhileRecordsChange) {
  const auto& h = hierarchy(0);
  TempDir dir;
  KeyDirScope scope(dir, h);
  Publish(ConfigOf(h));
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  // The lambda takes no stop token, so only the stop flag ends it. Leaving the test before the
  // flag is set would block for ever in the destructor of the jthread, which joins.
  std::jthread publisher([&] {
    while (!stop) Publish(ConfigOf(h));
  });
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop variable changes and goes away while the reader is
    // still running.
    readers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Readers start at different passwords: with t = 3 the indexes begin at 3, with t = 0 at
        // 0, both wrapped to the number of passwords.
        const size_t which = static_cast<size_t>(t + i) % h.at("passwords").size();
        auto got = AESDecryptPassword(password(h, which));
        // Readers only count failures; the single check comes after they have been joined.
        if (!got || *got != plain(h, which)) ++wrong;
      }
    });
  }
  // Destroying the jthreads joins them. This has to come before stop is set, so that records keep
  // changing until the last reader is done.
  readers.clear();
  stop = true;
  EXPECT_EQ(wrong.load(), 0);
}

// Variations of a good record, each of which must fail with a clear error.
TEST(AESDecryptPassword, FailuresAreClearErrors) {
  const auto& h = hierarchy(0);
  TempDir dir;
  KeyDirScope scope(dir, h);
  const std::string noDataKey = "the data key could not be unwrapped";
  // Problems with the mask or with too many iterations are named one by one, while failures on the
  // way to the data key share one message. The two digest cases get past the data key and fail
  // later: sha384 gives 48 bytes and sha512 gives 64, and AES takes only 16, 24 or 32. "SHA512" in
  // capitals also shows that the case of the method name does not matter.
  struct Case {
    const char* name;
    void (*change)(Config&);
    std::string error;
  } cases[] = {
      {"no mask", [](Config& c) { c.Material.Mask.clear(); }, "material.mask is not set"},
      {"short mask", [](Config& c) { c.Material.Mask.pop_back(); }, "material.mask must be exactly 32 characters"},
      {"long mask", [](Config& c) { c.Material.Mask += "x"; }, "material.mask must be exactly 32 characters"},
      {"sr_length 20", [](Config& c) { c.Material.Klength = 20; }, noDataKey},
      {"no iterations", [](Config& c) { c.Material.Kiterations = 0; }, noDataKey},
      {"sr_iterations above the maximum", [](Config& c) { c.Material.Kiterations = 10'000'001; },
       "material.sr_iterations 10000001 is above the maximum of 10000000"},
      {"absent crypt.dek", [](Config& c) { c.Crypt.AesDek.clear(); }, noDataKey},
      {"absent crypt.kek", [](Config& c) { c.Crypt.AesKek.clear(); }, noDataKey},
      {"crypt.dek not base64", [](Config& c) { c.Crypt.AesDek = "%%%"; }, noDataKey},
      {"aes_method sha384", [](Config& c) { c.Crypt.AesMethod = "sha384"; }, "aes: invalid key size 48"},
      {"aes_method sha512", [](Config& c) { c.Crypt.AesMethod = "SHA512"; }, "aes: invalid key size 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so that the changes do not add up.
    Config cfg = ConfigOf(h);
    c.change(cfg);
    auto got = AESDecryptPassword(cfg, password(h, 0));
    // Reports the size only, so that an unexpected success does not put the password into the test
    // output.
    ASSERT_FALSE(got) << "decrypted to " << got->size() << " bytes";
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
  }
}

TEST(AESDecryptPassword, AnyLengthFrom32DecryptsAsThirtyTwo) {
  const auto& h = hierarchy(0);
  // The expected texts belong to a key of 32 bytes; with another length in the vector the
  // comparison below would prove nothing.
  ASSERT_EQ(h.at("sr_length"), 32);
  TempDir dir;
  KeyDirScope scope(dir, h);
  // The two huge lengths also show that the length is limited before anything is allocated or
  // derived for it.
  for (int64_t length : {int64_t{48}, int64_t{INT32_MAX}, INT64_MAX}) {
    SCOPED_TRACE(length);
    Config cfg = ConfigOf(h);
    cfg.Material.Klength = length;
    auto got = AESDecryptPassword(cfg, password(h, 0));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, plain(h, 0));
  }
}

TEST(AESDecryptPassword, WrongMaskIsNotDetected) {
  // OFB has no integrity check: a wrong mask unwraps to other keys, not to an error.
  const auto& h = hierarchy(0);
  TempDir dir;
  KeyDirScope scope(dir, h);
  Config cfg = ConfigOf(h);
  // Flipping one bit keeps the mask at 32 characters, so the length check still passes and the
  // wrong key is really used.
  cfg.Material.Mask[0] ^= 1;
  auto got = AESDecryptPassword(cfg, password(h, 0));
  // Both outcomes are allowed: the bytes from the wrong key may be refused or may pass as some
  // other text. Only the right password would be a failure.
  EXPECT_TRUE(!got || *got != plain(h, 0));
}

// decryptPassword on a record, capturing what it prints.
struct Decrypted {
  Config cfg;
  std::string out;
};
// Takes the record by value, so the caller's copy stays unchanged and can be compared with the
// result.
Decrypted decrypt(Config cfg) {
  ::testing::internal::CaptureStdout();
  decryptPassword(cfg);
  return {std::move(cfg), ::testing::internal::GetCapturedStdout()};
}

// Gives each test a good record of the first vector with its key file in place. SetUp fills good_
// with key material only, so a test sets the passwords it needs, and db.plain stays on unless the
// test turns it off.
class DecryptPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override { good_ = ConfigOf(h_); }

  // Every secret of the vector and of `cfg`: none of them may be printed.
  void expectNoSecretIn(const std::string& out, const Config& cfg) {
    // Holds the inputs, the derived keys and the plain passwords. Callers pass the record after
    // decryption, so a password that was left in place is searched for as well. Of the key file
    // only the first 10 bytes are used, which also catches a partial print.
    std::vector<std::string> secrets = {h_.at("mask"),     h_.at("s_0"),         h_.at("kek"),
                                        h_.at("dek"),      h_.at("kek_hex"),     h_.at("data_key_hex"),
                                        cfg.DB.Password,   cfg.Redis.Password,   plain(h_, 0),
                                        plain(h_, 5),      Unhex(h_.at("key_file_hex")).substr(0, 10)};
    for (const auto& s : secrets) {
      // An empty text is found in any string, so it would fail the check without a leak.
      if (s.empty()) continue;
      EXPECT_THAT(out, Not(HasSubstr(s)));
    }
  }

  const nlohmann::json& h_ = hierarchy(0);
  TempDir dir_;
  // Members are built in the order of declaration and destroyed in reverse: the scope needs h_ and
  // dir_ to exist, and it resets the key lookup before the directory is removed.
  KeyDirScope scope_{dir_, h_};
  Config good_;
};

TEST_F(DecryptPasswordTest, EncryptedPasswordsAreReplaced) {
  // The database password is decrypted only with this flag off; the Redis password has no such
  // flag here and is tried whenever it is set.
  good_.DB.PlainPwd = false;
  good_.DB.Password = password(h_, 0);
  good_.Redis.Password = password(h_, 5);
  Decrypted r = decrypt(good_);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.cfg.DB.Password, plain(h_, 0));
  EXPECT_EQ(r.cfg.Redis.Password, plain(h_, 5));
}

TEST_F(DecryptPasswordTest, PlainDatabasePasswordIsLeftAlone) {
  // Guards the premise: if the default changed, the test would no longer cover the plain case.
  ASSERT_TRUE(good_.DB.PlainPwd) << "db.plain is on by default";
  good_.DB.Password = password(h_, 0);  // looks encrypted, but db.plain says otherwise
  Decrypted r = decrypt(good_);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.cfg.DB.Password, password(h_, 0));
}

TEST_F(DecryptPasswordTest, EmptyRedisPasswordPrintsNothing) {
  Decrypted r = decrypt(good_);
  // An attempt to decrypt the empty text would have printed an error line, so silence shows that
  // it was skipped.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.cfg.Redis.Password, "");
}

TEST_F(DecryptPasswordTest, PlainRedisPasswordStaysAndIsNotShown) {
  good_.Redis.Password = "p@ss:word!";
  Decrypted r = decrypt(good_);
  // A plain password is reported as undecryptable but stays usable, and the message shows ******
  // in its place.
  EXPECT_EQ(r.out, "error: Failed to decrypt redis pwd with key, err:  the crypt text ****** invalid\n");
  EXPECT_EQ(r.cfg.Redis.Password, "p@ss:word!");
  expectNoSecretIn(r.out, r.cfg);
}

TEST_F(DecryptPasswordTest, FailedDatabasePasswordStays) {
  good_.DB.PlainPwd = false;
  good_.DB.Password = "c2VjcmV0";  // base64 of 6 bytes: too short
  Decrypted r = decrypt(good_);
  EXPECT_EQ(r.out, "error: Failed to decrypt pwd, err:  the crypt text ****** invalid\n");
  EXPECT_EQ(r.cfg.DB.Password, "c2VjcmV0");
}

TEST_F(DecryptPasswordTest, NoMaskKeepsTheStoredTexts) {
  good_.Material.Mask.clear();
  good_.DB.PlainPwd = false;
  good_.DB.Password = password(h_, 0);
  good_.Redis.Password = password(h_, 5);
  Decrypted r = decrypt(good_);
  // Two lines, database first: the failure of one password does not keep the other from being
  // tried.
  EXPECT_EQ(r.out,
            "error: Failed to decrypt pwd, err:  material.mask is not set (S_MASK in .env or [material] mask)\n"
            "error: Failed to decrypt redis pwd with key, err:  material.mask is not set (S_MASK in .env or [material] "
            "mask)\n");
  EXPECT_EQ(r.cfg.DB.Password, password(h_, 0));
  EXPECT_EQ(r.cfg.Redis.Password, password(h_, 5));
  expectNoSecretIn(r.out, r.cfg);
}

TEST_F(DecryptPasswordTest, EmptyDataKeyKeepsTheStoredTexts) {
  // 20 bytes is no AES key length, so the first unwrap fails and the data key comes out empty.
  good_.Material.Klength = 20;
  good_.Redis.Password = password(h_, 5);
  Decrypted r = decrypt(good_);
  EXPECT_THAT(r.out, HasSubstr("error: Failed to decrypt redis pwd with key, err:  the data key could not be unwrapped"));
  EXPECT_EQ(r.cfg.Redis.Password, password(h_, 5));
  expectNoSecretIn(r.out, r.cfg);
}

// decryptPasswordOnReload on a record, capturing what it prints.
struct Reloaded {
  Config cfg;
  std::string out;
  // Empty when the reload succeeded.
  std::optional<KeyFileError> error;
};
// Works like decrypt, but also keeps the returned error, which names the key file and the reason.
Reloaded decryptOnReload(Config cfg) {
  ::testing::internal::CaptureStdout();
  auto done = decryptPasswordOnReload(cfg);
  Reloaded r{std::move(cfg), ::testing::internal::GetCapturedStdout(), std::nullopt};
  if (!done) r.error = done.error();
  return r;
}

TEST_F(DecryptPasswordTest, OnReloadAKeyFileThatDoesNotReadLeavesTheRecord) {
  good_.DB.PlainPwd = false;
  good_.DB.Password = password(h_, 0);
  good_.Redis.Password = password(h_, 5);
  const std::string keyFile = (dir_.path() / ".cc").string();

  // A control run: with the key file in place the same record decrypts, so the failures below can
  // only come from the key file.
  Reloaded ok = decryptOnReload(good_);
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.out, "");
  EXPECT_EQ(ok.cfg.DB.Password, plain(h_, 0));
  EXPECT_EQ(ok.cfg.Redis.Password, plain(h_, 5));

  // Missing, then a directory in its place: no password may be "decrypted" with an empty salt.
  struct Case {
    const char* name;
    void (*make)(const std::string&);
    std::string why;
  } cases[] = {
      {"missing", [](const std::string& p) { std::filesystem::remove(p); },
       "open " + keyFile + ": No such file or directory"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "read " + keyFile + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(keyFile);
    Reloaded r = decryptOnReload(good_);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->path, keyFile);
    EXPECT_EQ(r.error->error.Text(), c.why);
    EXPECT_EQ(r.out, "load key err: " + c.why + " \n");
    // Compares the whole record, so a version that replaced one password before failing would be
    // caught.
    EXPECT_EQ(r.cfg, good_) << "the record is left as it was";
  }
}

TEST_F(DecryptPasswordTest, OnReloadNothingToDecryptNeedsNoKeyFile) {
  std::filesystem::remove(dir_.path() / ".cc");
  Reloaded r = decryptOnReload(good_);  // db.plain on, no Redis password
  // Success without a key file shows that the file is needed only when there is a password to
  // decrypt.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.cfg, good_);
}

TEST_F(DecryptPasswordTest, UsesTheRecordGivenNotTheCurrentOne) {
  // The loader decrypts a record before publishing it: the current one must not matter.
  Config stale = good_;
  // The mask has the right length but the wrong content, and the data key is empty as well, so any
  // use of the published record would make the decryption fail.
  stale.Material.Mask = std::string(32, 'z');
  stale.Crypt.AesDek.clear();
  Publish(stale);
  good_.Redis.Password = password(h_, 0);
  Decrypted r = decrypt(good_);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.cfg.Redis.Password, plain(h_, 0));
}

}  // namespace
}  // namespace ordanix::config
