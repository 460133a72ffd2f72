// The one reader of the configuration file, .env and the key file.
#include "base/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"

namespace ordanix::base {
namespace {

TEST(ReadRegularFile, ReadsRegularFilesWhole) {
  ordanix::testing::TempDir dir;
  // The explicit length 4 keeps the NUL and what follows it; without it the string would end after
  // "a". Together with the 100000 letters this checks that reading neither stops at a zero byte
  // nor returns just a first chunk.
  const std::string bytes = std::string("a\0b\n", 4) + std::string(100000, 'x');
  ordanix::testing::WriteFile(dir / "f", bytes);
  ordanix::testing::WriteFile(dir / "empty", "");
  auto f = ReadRegularFile(dir / "f");
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f, bytes);
  // An empty file is a success with an empty string, not an error.
  auto empty = ReadRegularFile(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, "");
}

TEST(ReadRegularFile, AnythingElseIsAReadError) {
  ordanix::testing::TempDir dir;
  const std::string fifo = dir / "fifo";
  // A plain blocking open of a FIFO for reading waits until a writer appears, so a reader that did
  // that would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: must not block
  // One byte over the 4096 limit used in the table; the last check reads the same file with a
  // limit of 4097.
  ordanix::testing::WriteFile(dir / "big", std::string(4097, 'x'));
  const std::string missing = dir / "missing";
  // The full error text is compared, since lowerCaseReason changes only the case of the system's
  // reason and leaves the kind as it is.
  struct Case {
    std::string path;
    ReadFileOptions options;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {missing, {}, "open " + missing + ": No such file or directory", ErrorKind::kNotFound},
      {missing, {.lowerCaseReason = true}, "open " + missing + ": no such file or directory", ErrorKind::kNotFound},
      {dir.Path(), {}, "read " + dir.Path() + ": Is a directory", ErrorKind::kInvalidInput},
      {dir.Path(), {.lowerCaseReason = true}, "read " + dir.Path() + ": is a directory",
       ErrorKind::kInvalidInput},
      {fifo, {}, "read " + fifo + ": not a regular file", ErrorKind::kInvalidInput},
      {"/dev/null", {}, "read /dev/null: not a regular file", ErrorKind::kInvalidInput},
      {dir / "big", {.maxBytes = 4096}, "read " + (dir / "big") + ": larger than 4096 bytes",
       ErrorKind::kInvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto got = ReadRegularFile(c.path, c.options);
    // The message reads the size through got, which is fine because it is evaluated only when got
    // unexpectedly holds a value.
    ASSERT_FALSE(got) << got->size() << " bytes";
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(got.error().Kind(), c.kind);
  }
  auto exact = ReadRegularFile(dir / "big", {.maxBytes = 4097});
  EXPECT_TRUE(exact) << "the bound itself is allowed";
}

}  // namespace
}  // namespace ordanix::base
