// The shipped man pages, rendered by man(1): they format without a warning, and
// vokt.toml(5) describes every key of the example configuration in its section.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace ordanix {
namespace {

using testing::ReadFile;
using testing::Run;
using testing::RunOptions;
using testing::RunResult;

RunResult render(const std::string& page) {
  RunOptions o;
  o.env = {{"MANWIDTH", "200"}, {"MAN_KEEP_FORMATTING", ""}, {"LC_ALL", "C.UTF-8"}};
  return Run({"/usr/bin/man", "--warnings=w", "-l", page}, o);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "section.key" of every entry of the example, commented out or not.
std::vector<std::string> exampleKeys(const std::string& toml) {
  std::vector<std::string> keys;
  static const std::regex entry(R"(^#?([a-z0-9_]+) = .*$)");
  std::string section;
  for (const auto& l : lines(toml)) {
    std::smatch m;
    if (l.size() > 2 && l.front() == '[' && l.back() == ']') section = l.substr(1, l.size() - 2);
    else if (std::regex_match(l, m, entry)) keys.push_back(section + "." + m[1].str());
  }
  return keys;
}

// "section.key" of every key term the rendered page lists: "   [section]" headings,
// each followed by "       key (type; default ...)" terms.
std::set<std::string> pageKeys(const std::string& rendered) {
  std::set<std::string> keys;
  static const std::regex heading(R"(^   \[([a-z0-9_]+)\]$)");
  static const std::regex term(R"(^       ([a-z0-9_]+) \((flag|integer|text|list).*)");
  std::string section;
  for (const auto& l : lines(rendered)) {
    std::smatch m;
    if (std::regex_match(l, m, heading)) section = m[1].str();
    else if (!section.empty() && std::regex_match(l, m, term)) keys.insert(section + "." + m[1].str());
    else if (!l.empty() && l[0] != ' ') section.clear();  // the next top-level heading
  }
  return keys;
}

TEST(ManPages, RenderWithoutWarnings) {
  for (const std::string page : {std::string(ORDANIX_PACKAGING_OUT) + "/vokt.toml.5",
                                 std::string(ORDANIX_PACKAGING_SRC) + "/ordanix.8",
                                 std::string(ORDANIX_PACKAGING_SRC) + "/ordanix-passwd.8",
                                 std::string(ORDANIX_PACKAGING_SRC) + "/ordanix-api.7"}) {
    SCOPED_TRACE(page);
    RunResult r = render(page);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_GT(r.out.size(), 1000u);
  }
}

TEST(ManPages, VoktTomlListsEveryKeyOfTheExample) {
  const auto example = exampleKeys(ReadFile(std::string(ORDANIX_PACKAGING_OUT) + "/vokt.toml"));
  ASSERT_GT(example.size(), 90u);  // the example is the whole key list
  RunResult r = render(std::string(ORDANIX_PACKAGING_OUT) + "/vokt.toml.5");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = pageKeys(r.out);
  for (const auto& key : example) EXPECT_TRUE(listed.count(key)) << key << " is not on the page";
  EXPECT_EQ(listed.size(), std::set<std::string>(example.begin(), example.end()).size());
}

TEST(ManPages, VoktTomlSaysHowEachKeyTakesEffect) {
  RunResult r = render(std::string(ORDANIX_PACKAGING_OUT) + "/vokt.toml.5");
  ASSERT_EQ(r.status, 0) << r.err;
  struct Case {
    std::string term;  // the start of the key's term line
    std::string says;  // in the term
  };
  const std::vector<Case> cases = {
      {"       port (integer; default 58089;", "restart)"},          // service.port
      {"       state_task_interval (integer; default 9;", "reload)"},
      {"       write_timeout (integer; default 30;", "not read)"},
      {"       s_0 (text, secret; default no built-in value;", "reload)"},
      {"       level (integer (8 bits); default 1;", "restart)"},
      {"       tables (list of texts; default [\"cnas_nfs_trsf\"];", "not read)"},
  };
  const auto all = lines(r.out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term);
    bool found = false;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(c.term, 0) != 0) continue;
      found = true;
      EXPECT_THAT(all[i], ::testing::HasSubstr(c.says));
      // A key read by nothing says why on the next line.
      if (c.says == "not read)") {
        ASSERT_LT(i + 1, all.size());
        EXPECT_THAT(all[i + 1], ::testing::HasSubstr("Read by nothing."));
        EXPECT_GT(all[i + 1].size(), std::string("              Read by nothing.").size() + 10);
      }
      break;
    }
    EXPECT_TRUE(found) << r.out.substr(0, 2000);
  }
}

}  // namespace
}  // namespace ordanix
