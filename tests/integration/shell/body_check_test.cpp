// The program hands over only to a body of its own build.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "install_tree.h"

namespace ordanix::testing {
namespace {

// `text` with the tree's root and the plain logger's time stamps taken out.
std::string WithoutRoot(std::string text, const std::string& root) {
  for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "<root>");
  return std::regex_replace(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), "");
}

TEST(BodyCheck, ABodyFromAnotherBuildIsRefusedWithAClearMessage) {
  InstallTree tree;
  tree.WriteConfig();
  std::filesystem::create_directories(tree.Root() + "/lib");
  std::filesystem::copy_file(ORDANIX_FAKE_BODY, tree.Root() + "/lib/libordanix_daemon.so");
  auto r = tree.Run({});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(tree.Root() + "/lib/libordanix_daemon.so is from another build than this program"),
            std::string::npos)
      << r.err;
  // The fake body's entry (status 42) never ran.
  EXPECT_NE(r.status, 42);
}

TEST(BodyCheck, TheBodyOfTheSameBuildBesideTheProgramRunsAsTheBuiltOneDoes) {
  InstallTree beside, fallback;
  beside.WriteConfig();
  fallback.WriteConfig();
  std::filesystem::create_directories(beside.Root() + "/lib");
  std::filesystem::copy_file(ORDANIX_REAL_BODY, beside.Root() + "/lib/libordanix_daemon.so");
  // "stop" of a unit that is not installed: the body answers with its fixed lines.
  auto a = beside.Run({"stop"});
  auto b = fallback.Run({"stop"});
  EXPECT_EQ(a.err.find("another build"), std::string::npos) << a.err;
  EXPECT_EQ(a.status, b.status) << a.err;
  EXPECT_EQ(WithoutRoot(a.out, beside.Root()), WithoutRoot(b.out, fallback.Root()));
  EXPECT_NE(a.out.find("ordanix"), std::string::npos) << a.out;
}

}  // namespace
}  // namespace ordanix::testing
