/*
 * Holds the path helpers to exact results in two ways. ResolvePath and CleanPath are compared as
 * pure text, on paths that need not exist, while PathExist and ExecutableFolder are tried against
 * the real file system. Results that can fail are asserted before they are dereferenced, so a
 * failure ends that test instead of reading an absent value.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>

#include "base/fs.h"

namespace ordanix::base {
namespace {

TEST(ResolvePath, ShortensThenJoins) {
  struct Case {
    std::string path;
    int up;
    std::vector<std::string> parts;
    std::string want;
  };
  // The trailing slash of "/a/b/" uses up the single step, which leaves "/a/b" and not "/a". Ten
  // steps up from "/a/b" stop at the root.
  const Case cases[] = {
      {"/usr/quovantix/halvane/wwwroot", 1, {}, "/usr/quovantix/halvane"},
      {"/usr/quovantix/halvane/wwwroot", 2, {"logs", "x.log"}, "/usr/quovantix/logs/x.log"},
      {"/a/b", 10, {}, "/"},
      {"a/b", 5, {}, "."},
      {"/a/b/", 1, {}, "/a/b"},
      {"/a/b", 0, {"..", "c"}, "/a/c"},
      {"/a/b", 0, {}, "/a/b"},
  };
  for (const auto& c : cases) {
    auto got = ResolvePath(c.path, c.up, c.parts);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, c.want) << c.path << " up " << c.up;
  }
  auto bad = ResolvePath("/a", -1, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "up must be >= 0");
}

TEST(CleanPath, Lexical) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("./"), ".");
  EXPECT_EQ(CleanPath("/usr/quovantix/halvane/etc/"), "/usr/quovantix/halvane/etc");
  EXPECT_EQ(CleanPath("/x/bin/../etc/.env"), "/x/etc/.env");
  EXPECT_EQ(CleanPath("//a/./b/../../.."), "/");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
}

TEST(PathExist, DanglingLinkExistsMissingPathDoesNot) {
  auto dir = std::filesystem::temp_directory_path() / ("fs-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The target is never created, so PathExist has to judge the link itself and not follow it.
  std::filesystem::create_symlink(dir / "nowhere", dir / "link");
  EXPECT_TRUE(PathExist((dir / "link").string()));
  EXPECT_FALSE(PathExist((dir / "nowhere").string()));
  EXPECT_TRUE(PathExist(dir.string()));
  std::filesystem::remove_all(dir);
}

TEST(ExecutableFolder, IsTheDirectoryOfThisProgram) {
  auto dir = ExecutableFolder();
  ASSERT_TRUE(dir);
  std::string self = std::filesystem::path(program_invocation_name).filename().string();
  EXPECT_TRUE(std::filesystem::is_regular_file(*dir + "/" + self)) << *dir;
  EXPECT_EQ(CleanPath(*dir), *dir);
}

}  // namespace
}  // namespace ordanix::base
