// The primitives: base64 reader, digest tables, AES-OFB and AESDecrypt.
#include "config/crypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "crypt_vectors.h"

namespace ordanix::config {
namespace {

using crypttest::Hex;
using crypttest::Unhex;
using ::testing::HasSubstr;
using ::testing::Not;

struct Base64Case {
  const char* name;
  std::string text;
  // The bytes that must come back even when fails is true, since decoding reports a fault and
  // still returns the groups completed before it.
  std::string bytes;
  bool fails;
};

TEST(DecodeBase64, KeepsTheGroupsBeforeAFault) {
  // Four characters make one group of up to three bytes. In "YWJj!ZGVm" the first group gives
  // "abc" and the '!' ends decoding; in "YWJjZG!m" the pending Z and G are dropped, as their group
  // was never completed. Line breaks are skipped anywhere, even between the padding signs.
  const Base64Case cases[] = {
      {"empty", "", "", false},
      {"one group", "YWJj", "abc", false},
      {"one padding", "YWI=", "ab", false},
      {"two paddings", "YQ==", "a", false},
      {"two groups", "YWJjZA==", "abcd", false},
      {"line breaks skipped", "YW\r\nJj\nZA=\n=", "abcd", false},
      {"bad character in second group", "YWJj!ZGVm", "abc", true},
      {"partial group before bad character dropped", "YWJjZG!m", "abc", true},
      {"missing padding", "YWJjZA", "abc", true},
      {"single padding where two are needed", "YQ=", "", true},
      {"padding then a letter", "YWJjZA=x", "abc", true},
      {"data after padding: padded group kept", "YQ==YWJj", "a", true},
      {"padding first", "=", "", true},
      {"url alphabet is not standard", "YW-j", "", true},
      {"plain password", "p@ssword", "", true},
      {"zero bytes", "AAAA", std::string(3, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Base64Decoded d = DecodeBase64(c.text);
    // Comparing as hex keeps zero bytes and other unprintable output readable when a case fails.
    EXPECT_EQ(Hex(d.bytes), Hex(c.bytes));
    EXPECT_EQ(d.error.has_value(), c.fails);
    if (d.error) {
      EXPECT_THAT(d.error->Text(), HasSubstr("illegal base64 data at input byte"));
    }
  }
}

TEST(DigestTables, AESDecryptColumn) {
  struct Case {
    const char* name;
    Digest digest;
    // Not the digest's own length: SHA-512 produces 64 bytes but is listed with 48, the same as
    // SHA-384.
    size_t prefix;
  } cases[] = {
      {"sha256", Digest::SHA256, 32}, {"SHA256", Digest::SHA256, 32}, {"sha384", Digest::SHA384, 48},
      {"ShA384", Digest::SHA384, 48}, {"sha512", Digest::SHA512, 48}, {"SHA512", Digest::SHA512, 48},
      {"md5", Digest::SHA256, 32},    {"", Digest::SHA256, 32},       {"sha-384", Digest::SHA256, 32},
      {"sha1", Digest::SHA256, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Names match in any letter case, and an unknown or empty name falls back to SHA-256 with 32.
    const AesDigest d = AESDecryptDigest(c.name);
    EXPECT_EQ(d.digest, c.digest);
    EXPECT_EQ(d.prefix, c.prefix);
  }
}

TEST(DigestTables, KeyDerivationColumn) {
  struct Case {
    const char* name;
    Digest digest;
  } cases[] = {
      {"sha256", Digest::SHA256}, {"SHA256", Digest::SHA256}, {"sha384", Digest::SHA384},
      {"sha512", Digest::SHA512}, {"Sha512", Digest::SHA512}, {"md5", Digest::SHA384},
      {"", Digest::SHA384},       {"sha-256", Digest::SHA384}, {"sha224", Digest::SHA384},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fallback here is SHA-384, whereas AESDecryptDigest falls back to SHA-256. The two
    // lookups disagree on names such as "md5" and "", so they cannot share one table.
    EXPECT_EQ(KeyDerivationDigest(c.name), c.digest);
  }
}

TEST(DigestOf, KnownAnswers) {
  EXPECT_EQ(Hex(DigestOf(Digest::SHA256, "abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(DigestOf(Digest::SHA384, "abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(Hex(DigestOf(Digest::SHA512, "abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Pbkdf2, KnownAnswerAndBounds) {
  // RFC 7914, section 11 (PBKDF2-HMAC-SHA256, 1 iteration).
  auto k = Pbkdf2(Digest::SHA256, "passwd", "salt", 1, 64);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(Hex(*k),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30"
            "bd509112041d3a19783");
  // Zero iterations and zero output length are refused with an error instead of giving an empty
  // key.
  EXPECT_FALSE(Pbkdf2(Digest::SHA256, "p", "s", 0, 32));
  EXPECT_FALSE(Pbkdf2(Digest::SHA256, "p", "s", 1, 0));
  EXPECT_TRUE(Pbkdf2(Digest::SHA256, "p", "", 1, 32)) << "an empty salt (missing key file) still derives";
}

TEST(AESOFBDecrypt, KnownAnswersForEveryKeySize) {
  // NIST SP 800-38A, F.4 (OFB), first block.
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "3b3fd92eb72dad20333449f8e83cfb4a"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", "cdc80d6fddf18cab34c25909c99a4174"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "dc7e84bfda79164b7ecd8486985d3860"},
  };
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto plain = AESOFBDecrypt(Unhex(c.cipher), Unhex(c.key), iv);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(Hex(*plain), "6bc1bee22e409f96e93d7e117393172a");
  }
}

TEST(AESOFBDecrypt, LengthsAndErrors) {
  const std::string key(32, 'k');
  // OFB turns the cipher into a key stream, so output is exactly as long as input and no padding
  // is involved. 15, 16 and 17 lie around the block size, and 0 must succeed with empty output.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    auto out = AESOFBDecrypt(std::string(n, 'x'), key, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), n);
  }
  // An empty IV is the zero block.
  EXPECT_EQ(*AESOFBDecrypt("some data", key, {}), *AESOFBDecrypt("some data", key, std::string(16, '\0')));
  // Only 16, 24 and 32 are valid. 48 and 64 are the full lengths of SHA-384 and SHA-512 digests,
  // and they reach this error through AESDecrypt with those methods.
  for (size_t bad : {0u, 8u, 20u, 48u, 64u}) {
    auto out = AESOFBDecrypt("data", std::string(bad, 'k'), {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "aes: invalid key size " + std::to_string(bad));
  }
  // These are eight bytes; an IV has to be a full 16-byte block or empty, and is not padded.
  EXPECT_FALSE(AESOFBDecrypt("data", key, "short iv"));
}

TEST(AESDecrypt, IndependentVectors) {
  // Each vector brings its own text, form and method; key and plaintext are stored as hex because
  // they may hold arbitrary bytes.
  for (const auto& c : crypttest::CommittedVectors().at("aes_decrypt")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    auto plain = AESDecrypt(c.at("text").get<std::string>(), Unhex(c.at("key_hex")), c.at("form").get<std::string>(),
                            c.at("aes_method").get<std::string>());
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(Hex(*plain), c.at("plain_hex"));
  }
}

// One salted text and its key, to vary the other inputs against.
struct Sample {
  std::string text;
  std::string key;
  std::string plain;
};
Sample salted() {
  // Takes the first vector, so the order in the vector file matters: its users decrypt it with the
  // "salt" form and sha256 and expect that to succeed.
  const auto& c = crypttest::CommittedVectors().at("aes_decrypt").at(0);
  return {c.at("text"), Unhex(c.at("key_hex")), Unhex(c.at("plain_hex"))};
}

TEST(AESDecrypt, EdgeCases) {
  const Sample s = salted();
  // Each row changes one input of the valid sample or replaces its text. "YWJjZGVmZw==" decodes to
  // seven bytes, one short of the minimum of eight. "YWJjZGVmZ2hpamtsbW5vcA==" decodes to 16,
  // which passes that minimum but is still too short for the salted form, hence the different
  // error. Trailing "!!" does no harm because the groups before it are already decoded.
  struct Case {
    const char* name;
    std::string text;
    std::string method;
    std::string form;
    std::string want;     // on success
    std::string failure;  // exact error text, "" for success
  } cases[] = {
      {"upper-case method", s.text, "SHA256", "salt", s.plain, ""},
      {"unknown method is sha256", s.text, "md5", "salt", s.plain, ""},
      {"sha384 gives a 48-byte key", s.text, "sha384", "salt", "", "aes: invalid key size 48"},
      {"sha512 gives a 64-byte key", s.text, "sha512", "salt", "", "aes: invalid key size 64"},
      {"garbage after the text is ignored", s.text + "!!", "sha256", "salt", s.plain, ""},
      {"empty text", "", "sha256", "salt", "", "the crypt text  invalid"},
      {"plain password is not shown", "p@ss:word", "sha256", "salt", "", "the crypt text ****** invalid"},
      {"seven bytes", "YWJjZGVmZw==", "sha256", "salt", "", "the crypt text ****** invalid"},
      {"simple form also needs eight bytes", "YWJjZGVmZw==", "sha256", "simple", "",
       "the crypt text ****** invalid"},
      {"shorter than the leading block", "YWJjZGVmZ2hpamtsbW5vcA==", "sha256", "salt", "",
       "the crypt text is shorter than its leading block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = AESDecrypt(c.text, s.key, c.form, c.method);
    // An empty failure text marks a row that must succeed. The error for an empty crypt text has
    // two spaces because nothing stands where the mask would be.
    if (c.failure.empty()) {
      ASSERT_TRUE(plain) << plain.error().Text();
      EXPECT_EQ(Hex(*plain), Hex(c.want));
    } else {
      ASSERT_FALSE(plain);
      EXPECT_EQ(plain.error().Text(), c.failure);
    }
  }
}

TEST(AESDecrypt, WrongKeyIsNotDetected) {
  // OFB carries no integrity check: another key yields other bytes, not an error.
  const Sample s = salted();
  auto plain = AESDecrypt(s.text, s.key + "x", "salt", "sha256");
  ASSERT_TRUE(plain) << plain.error().Text();
  // A caller notices a wrong key only by checking the plaintext itself; success here does not mean
  // that the key was right.
  EXPECT_NE(*plain, s.plain);
}

TEST(AESDecrypt, ErrorsNeverCarryTheText) {
  // The texts fail at different points: "c2VjcmV0" decodes to six bytes and misses the minimum of
  // eight, while "hunter2hunter2" has three whole groups, nine bytes, and then proves shorter than
  // the leading block. Neither message may quote its input.
  for (const std::string text : {"hunter2hunter2", "c2VjcmV0", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="}) {
    auto plain = AESDecrypt(text, "key", "salt", "sha256");
    ASSERT_FALSE(plain) << text;
    EXPECT_THAT(plain.error().Text(), Not(HasSubstr(text)));
  }
}

}  // namespace
}  // namespace ordanix::config
