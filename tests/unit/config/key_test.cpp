// Key file lookup, key derivation and the two unwraps, against independent vectors.
#include "config/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "base/fs.h"
#include "crypt_vectors.h"

namespace ordanix::config {
namespace {

using crypttest::Hex;
using crypttest::KeyDirScope;
using crypttest::TempDir;
using crypttest::Unhex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The path, or the error's text marked as such, so a comparison shows either.
std::string pathOf(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

TEST(KeyFilePath, Locations) {
  // The key file is in etc beside the executable's folder: .../halvane/bin leads to
  // .../halvane/etc/.cc.
  EXPECT_EQ(pathOf(KeyFilePathFor(std::string("/usr/quovantix/halvane/bin"), "")), "/usr/quovantix/halvane/etc/.cc");
  // The parent of the root is the root itself, so the result is /etc/.cc and not an error.
  EXPECT_EQ(pathOf(KeyFilePathFor(std::string("/"), "")), "/etc/.cc");
  EXPECT_EQ(pathOf(KeyFilePathFor(std::string("/opt/x/bin"), "/srv/keys/")), "/srv/keys/.cc");
  // A build-time directory wins, and is made absolute, even without an executable folder.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The failed executable folder is never needed here: the key directory alone decides, joined to
  // the working directory and cleaned from keys/./k to keys/k.
  EXPECT_EQ(pathOf(KeyFilePathFor(Fail("unknown"), "keys/./k")), base::JoinPath({cwd, "keys/k/.cc"}));
}

TEST(KeyFilePath, RelativeKeyDirWithoutWorkingDirectory) {
  // With the working directory gone the key directory cannot be made absolute:
  // the failure is printed and the directory is used as given.
  char cwd[PATH_MAX];
  // Kept so that the test can return; the working directory belongs to the whole process, and
  // later tests depend on it.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string gone;
  {
    // The block ends the life of dir while the process still stands in it. Its destructor removes
    // the directory, and from then on getcwd fails.
    TempDir dir;
    gone = dir.path().string();
    ASSERT_EQ(chdir(gone.c_str()), 0);
  }
  ::testing::internal::CaptureStdout();
  const std::string path = pathOf(KeyFilePathFor(std::string("/unused"), "keys"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before the checks, so that a failing check cannot leave the other tests in a removed
  // directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(path, "keys/.cc");
  EXPECT_EQ(out, "Error: getcwd: No such file or directory\n");
}

TEST(KeyFilePath, DefaultIsBesideTheExecutable) {
  // Set when the tests are built and possibly empty, so the expected path is worked out for both
  // kinds of build.
  const std::string buildKeyDir = ORDANIX_KEY_DIR;
  auto exe = base::ExecutableFolder();
  ASSERT_TRUE(exe);
  const std::string want =
      buildKeyDir.empty() ? base::CleanPath(*exe + "/../etc/.cc") : pathOf(KeyFilePathFor(*exe, buildKeyDir));
  EXPECT_EQ(pathOf(KeyFilePath()), want);

  // The test override wins over both the build-time directory and the executable's folder;
  // clearing it must bring back exactly the path seen before.
  SetKeyDirForTesting("/tmp/elsewhere");
  EXPECT_EQ(pathOf(KeyFilePath()), "/tmp/elsewhere/.cc");
  SetKeyDirForTesting("");
  EXPECT_EQ(pathOf(KeyFilePath()), want);
}

TEST(KeyFilePath, UnknownExecutableFolderIsTheFixedError) {
  // Returned, not an exit: only the start-up code ends the process.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto path = KeyFilePathFor(Fail("readlink /proc/self/exe: boom"), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(path) << *path;
  // The cause is kept behind the fixed prefix, so the message still tells why the folder is
  // unknown.
  EXPECT_EQ(path.error().Text(), "config.generateRKey(fail to get executable path): readlink /proc/self/exe: boom");
}

TEST(LoadKey, ReadsEveryByte) {
  TempDir dir;
  // The explicit length of 15 carries the zero byte into the string; without it the text would end
  // after "salt". With the 5000 further bytes the file has 5015.
  const std::string bytes = std::string("salt\0with zero\n", 15) + std::string(5000, 'x');
  dir.Write(".cc", bytes);
  dir.Write("empty", "");
  ::testing::internal::CaptureStdout();
  // The line feed after "zero" must come back too: LoadKey does not trim, that is left to
  // DerivestrKey.
  EXPECT_EQ(pathOf(LoadKey((dir.path() / ".cc").string())), bytes);
  // An empty key file is a file that read, not a failure.
  auto empty = LoadKey((dir.path() / "empty").string());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

TEST(LoadKey, FailurePrintsTheLoadKeyLine) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
  // Three ways to fail: the missing file at open, the directory at read, and the fifo because it
  // is not a regular file. The printed line and the returned error must give the same reason.
  struct Case {
    std::string path;
    std::string why;
  } cases[] = {
      {(dir.path() / "missing").string(), "open " + (dir.path() / "missing").string() + ": No such file or directory"},
      {dir.path().string(), "read " + dir.path().string() + ": Is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ::testing::internal::CaptureStdout();
    auto got = LoadKey(c.path);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "load key err: " + c.why + " \n");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.why);
  }
}

const nlohmann::json& firstHierarchy() { return crypttest::CommittedVectors().at("hierarchy").at(0); }

TEST(DerivestrKey, SaltTrimming) {
  const auto& h = firstHierarchy();
  const std::string s0 = h.at("s_0");
  const std::string mask = h.at("mask");
  // 50 iterations keep this quick; the keys are only compared with each other, not with the
  // vector, so the count is free.
  auto derive = [&](const std::string& keyFile) { return Hex(DerivestrKey(keyFile, s0, mask, "sha256", 50, 32)); };
  // Each row says that two key files give the same key. The rows fit one pass that cuts spaces
  // from both ends, followed by one that cuts line feeds. "salt\n " loses the space and then the
  // line feed, leaving "salt". "salt \n" ends in a line feed, so the first pass finds nothing at
  // the end, the second leaves "salt ", and that space stays.
  struct Case {
    const char* name;
    std::string file;
    std::string same;
  } cases[] = {
      {"one line feed", "salt\n", "salt"},
      {"several line feeds", "\n\nsalt\n\n", "salt"},
      {"spaces", "  salt  ", "salt"},
      {"space before line feed kept", "salt \n", "\nsalt \n"},
      {"space after line feed: both go", "salt\n ", "salt"},
      {"carriage return kept", "salt\r\n", "salt\r"},
      {"inner blanks kept", " s a\nlt ", "s a\nlt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derive(c.file), derive(c.same));
  }
  // Without these two, a function that returned the same key for any salt would pass all the rows
  // above.
  EXPECT_NE(derive("salt \n"), derive("salt"));
  EXPECT_NE(derive("salt\r"), derive("salt"));
}

TEST(DerivestrKey, NeedsAFullMaskAndSaneBounds) {
  const auto& h = firstHierarchy();
  const std::string s0 = h.at("s_0");
  const std::string mask = h.at("mask");
  // An empty result is how DerivestrKey refuses its input. The mask is tried empty, one character
  // short and one too long, since only the exact length is accepted.
  EXPECT_EQ(DerivestrKey("salt", s0, "", "sha256", 10, 32), "");
  EXPECT_EQ(DerivestrKey("salt", s0, mask.substr(1), "sha256", 10, 32), "");
  EXPECT_EQ(DerivestrKey("salt", s0, mask + "x", "sha256", 10, 32), "");
  EXPECT_EQ(DerivestrKey("salt", s0, mask, "sha256", 0, 32), "");
  EXPECT_EQ(DerivestrKey("salt", s0, mask, "sha256", 10, 0), "");
  // A length of 20 is fine for the derivation itself; it is refused only later, when the result
  // has to serve as an AES key.
  EXPECT_EQ(DerivestrKey("salt", s0, mask, "sha256", 10, 20).size(), 20u);
  EXPECT_EQ(DerivestrKey("salt", s0, mask, "sha256", kMaxKeyIterations + 1, 32), "") << "refused, not derived";
}

// Every level of every hierarchy vector: derived key, key-encryption key, data key.
void checkLevels(const nlohmann::json& doc) {
  for (const auto& h : doc.at("hierarchy")) {
    SCOPED_TRACE(h.at("name").get<std::string>());
    const std::string s0 = h.at("s_0");
    const std::string mask = h.at("mask");
    const std::string kdf = h.at("sr_digest_method");
    const int64_t len = h.at("sr_length");
    const int64_t iter = h.at("sr_iterations");

    // Takes the bytes of the key file directly, so a failure here points to the derivation and not
    // to the file lookup.
    EXPECT_EQ(Hex(DerivestrKey(Unhex(h.at("key_file_hex")), s0, mask, kdf, iter, len)), h.at("derived_key_hex"));

    TempDir dir;
    KeyDirScope scope(dir, h);
    // From here on the functions find and read the key file themselves, which is what the scope
    // above is for. The result must equal the one from the bytes.
    EXPECT_EQ(Hex(generateRKey(s0, mask, kdf, iter, len)), h.at("derived_key_hex"));
    auto kek = generateKKey(s0, mask, kdf, iter, len, h.at("kek").get<std::string>(), 256);
    ASSERT_TRUE(kek) << kek.error().Text();
    EXPECT_EQ(Hex(*kek), h.at("kek_hex"));
    EXPECT_EQ(Hex(GetDEK(s0, mask, kdf, iter, len, h.at("dek").get<std::string>(), 256, h.at("kek").get<std::string>())),
              h.at("data_key_hex"));
    // The same unwrap with the key file's bytes handed in; both ways must give the same data key.
    EXPECT_EQ(Hex(GetDEKWithKeyFile(Unhex(h.at("key_file_hex")), s0, mask, kdf, iter, len,
                                    h.at("dek").get<std::string>(), 256, h.at("kek").get<std::string>())),
              h.at("data_key_hex"));
  }
}

TEST(KeyHierarchy, CommittedVectors) { checkLevels(crypttest::CommittedVectors()); }

TEST(KeyHierarchy, SameKeyWithAndWithoutLineFeed) {
  const auto& all = crypttest::CommittedVectors().at("hierarchy");
  // The names and the comparison below pin the premise that the two key files differ only in one
  // final line feed; a reordered vector file fails here and not with a puzzling key mismatch.
  ASSERT_EQ(all.at(0).at("name"), "defaults");
  ASSERT_EQ(all.at(1).at("name"), "key file without line feed");
  EXPECT_EQ(Unhex(all.at(0).at("key_file_hex")), Unhex(all.at(1).at("key_file_hex")) + "\n");
  const auto& a = all.at(0);
  const auto& b = all.at(1);
  // s_0 and the mask come from the first vector on both sides, so the key file is the only thing
  // that differs.
  EXPECT_EQ(DerivestrKey(Unhex(a.at("key_file_hex")), a.at("s_0").get<std::string>(), a.at("mask").get<std::string>(),
                         "sha256", 10000, 32),
            DerivestrKey(Unhex(b.at("key_file_hex")), a.at("s_0").get<std::string>(), a.at("mask").get<std::string>(),
                         "sha256", 10000, 32));
}

TEST(KeyHierarchy, FreshVectorsFromTheGenerator) {
  TempDir dir;
  std::string why;
  // The process id varies the seed between runs even when the random seed of the test framework
  // stays the same.
  const int seed = static_cast<int>(::testing::UnitTest::GetInstance()->random_seed()) + getpid();
  auto doc = crypttest::FreshVectors(seed, dir.path(), why);
  if (!doc) {
    // On a build server a missing tool is a failure, because a skipped test could go unnoticed
    // there; elsewhere the test is skipped with the reason.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  // A failure then shows the seed, with which the generator can make the same vectors again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  checkLevels(*doc);
}

TEST(KeyHierarchy, UnwrapFailures) {
  const auto& h = firstHierarchy();
  TempDir dir;
  KeyDirScope scope(dir, h);
  const std::string s0 = h.at("s_0");
  const std::string mask = h.at("mask");
  const std::string kek = h.at("kek");
  const std::string dek = h.at("dek");
  const int64_t iter = h.at("sr_iterations");
  // A control: with these inputs the unwrap works, so each failure below comes from the one value
  // that was changed.
  ASSERT_EQ(Hex(GetDEK(s0, mask, "sha256", iter, 32, dek, 256, kek)), h.at("data_key_hex"));

  // sr_length 20 is no AES key size: the first unwrap fails, the data key is empty.
  auto k20 = generateKKey(s0, mask, "sha256", iter, 20, kek, 256);
  ASSERT_FALSE(k20);
  EXPECT_EQ(k20.error().Text(), "aes: invalid key size 20");
  // generateKKey returns the reason, while GetDEK reports a failure only as an empty key; callers
  // have to test for that.
  EXPECT_EQ(GetDEK(s0, mask, "sha256", iter, 20, dek, 256, kek), "");

  auto badKek = generateKKey(s0, mask, "sha256", iter, 32, "not base64!", 256);
  ASSERT_FALSE(badKek);
  EXPECT_THAT(badKek.error().Text(), HasSubstr("illegal base64 data"));
  // First the text of the key-encryption key is spoilt, then that of the data key, so both unwraps
  // are covered.
  EXPECT_EQ(GetDEK(s0, mask, "sha256", iter, 32, dek, 256, "not base64!"), "");
  EXPECT_EQ(GetDEK(s0, mask, "sha256", iter, 32, "not base64!", 256, kek), "");
  // Strict here: a valid text with anything after it is refused, not cut short.
  EXPECT_FALSE(generateKKey(s0, mask, "sha256", iter, 32, kek + "!", 256));
  EXPECT_EQ(GetDEK(s0, mask, "sha256", iter, 32, dek + "!", 256, kek), "");
  EXPECT_EQ(GetDEK(s0, mask, "sha256", iter, 32, "", 256, kek), "") << "an absent crypt.dek";
  EXPECT_EQ(GetDEK(s0, "", "sha256", iter, 32, dek, 256, kek), "") << "no mask";
}

TEST(KeyHierarchy, ALongerKeyLengthGivesTheKeyOf32AtTheCostOf32) {
  // The unwrap cuts the derived key to 32 bytes: deriving more would only cost time
  // and memory (INT_MAX asked for a 2 GB key that never finished).
  const auto& h = firstHierarchy();
  TempDir dir;
  KeyDirScope scope(dir, h);
  const std::string s0 = h.at("s_0");
  const std::string mask = h.at("mask");
  const std::string kek = h.at("kek");
  const std::string dek = h.at("dek");
  const int64_t iter = h.at("sr_iterations");
  // 33 is the first length above the limit and INT64_MAX the last possible one; the values between
  // would show a limit that depends on a narrower integer type.
  for (int64_t length : {int64_t{33}, int64_t{64}, int64_t{1} << 20, int64_t{INT_MAX}, INT64_MAX}) {
    SCOPED_TRACE(length);
    auto k = generateKKey(s0, mask, "sha256", iter, length, kek, 256);
    ASSERT_TRUE(k) << k.error().Text();
    // The derived key is cut before it is used, so the vector made with the shorter length still
    // applies.
    EXPECT_EQ(Hex(*k), h.at("kek_hex"));
    EXPECT_EQ(Hex(GetDEK(s0, mask, "sha256", iter, length, dek, 256, kek)), h.at("data_key_hex"));
  }
}

TEST(KeyHierarchy, IterationsAboveTheMaximumAreRefused) {
  const auto& h = firstHierarchy();
  TempDir dir;
  KeyDirScope scope(dir, h);
  const std::string s0 = h.at("s_0");
  const std::string mask = h.at("mask");
  // Starts just above the limit, at 10000001. The refusal has to come before the derivation
  // starts: with INT64_MAX iterations the test would never end.
  for (int64_t iterations : {kMaxKeyIterations + 1, int64_t{INT_MAX}, INT64_MAX}) {
    SCOPED_TRACE(iterations);
    auto k = generateKKey(s0, mask, "sha256", iterations, 32, h.at("kek").get<std::string>(), 256);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().Text(), "key derivation: " + std::to_string(iterations) +
                                    " iterations is above the maximum of 10000000");
    // The kind marks this as a wrong setting, so callers can tell it from other failures without
    // reading the text.
    EXPECT_EQ(k.error().Kind(), ErrorKind::kInvalidInput);
    EXPECT_EQ(GetDEK(s0, mask, "sha256", iterations, 32, h.at("dek").get<std::string>(), 256,
                     h.at("kek").get<std::string>()),
              "");
  }
}

TEST(KeyHierarchy, KeysAreCutOnlyToWholeAesKeyLengths) {
  // bits 128 asks for 16 bytes, which is not a length keys are cut to: the 32-byte keys stay whole.
  const auto& plainVector = firstHierarchy();
  const auto& longVector = crypttest::CommittedVectors().at("hierarchy").at(11);
  // The index is only a position in the vector file; the name makes sure that it is still the
  // vector with the longer keys.
  ASSERT_EQ(longVector.at("name"), "longer kek and dek are cut to 32");
  for (const auto* h : {&plainVector, &longVector}) {
    SCOPED_TRACE(h->at("name").get<std::string>());
    TempDir dir;
    KeyDirScope scope(dir, *h);
    const std::string s0 = h->at("s_0");
    const std::string mask = h->at("mask");
    const int64_t iter = h->at("sr_iterations");
    const std::string kek = h->at("kek");
    const std::string dek = h->at("dek");
    auto k = generateKKey(s0, mask, "sha256", iter, 32, kek, 128);
    ASSERT_TRUE(k) << k.error().Text();
    // checkLevels expects the same kek_hex with 256 bits, so generateKKey hands out the whole key
    // either way; the cut to 32 bytes happens in GetDEK.
    EXPECT_EQ(Hex(*k), h->at("kek_hex"));
    // A 48-byte key-encryption key that is not cut cannot key AES: no data key.
    const std::string want = h == &longVector ? "" : h->at("data_key_hex").get<std::string>();
    // For the first vector the 32-byte keys work without a cut, so 128 bits give the usual data
    // key and not its first half.
    EXPECT_EQ(Hex(GetDEK(s0, mask, "sha256", iter, 32, dek, 128, kek)), want);
  }
}

TEST(KeyHierarchy, MissingKeyFilePrintsOnlyTheLoadKeyLine) {
  const auto& h = firstHierarchy();
  TempDir dir;  // no .cc inside
  // Set by hand because a KeyDirScope would write the key file that has to be missing here. It
  // must therefore be reset by hand too, and before the checks.
  SetKeyDirForTesting(dir.path().string());
  ::testing::internal::CaptureStdout();
  const std::string key = GetDEK(h.at("s_0").get<std::string>(), h.at("mask").get<std::string>(), "sha256", 10000, 32,
                                 h.at("dek").get<std::string>(), 256, h.at("kek").get<std::string>());
  const std::string out = ::testing::internal::GetCapturedStdout();
  SetKeyDirForTesting("");
  // Only the right key is ruled out; whether GetDEK returns an empty key or a wrong one is left
  // open.
  EXPECT_NE(Hex(key), h.at("data_key_hex"));
  EXPECT_THAT(out, StartsWith("load key err: open " + (dir.path() / ".cc").string()));
  EXPECT_THAT(out, EndsWith(" \n"));
  // The first line feed is also the last character, so nothing can follow the load key line, such
  // as a second message from the unwrap.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line only";
}

}  // namespace
}  // namespace ordanix::config
