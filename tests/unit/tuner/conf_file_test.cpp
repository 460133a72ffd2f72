/*
 * Feeds short configuration texts to ConfFile and compares the results as strings, without a file
 * on disk. The text enters through the constructor, Set changes one setting at a time, and Render
 * returns the whole text while Changes lists the lines that now differ. The table covers a single
 * Set per case; the tests after it cover several edits on one object and the reading side, Current
 * and Includes. Throughout, bytes that an edit does not concern must come back as they were.
 */
#include "tuner/conf_file.h"

#include <gtest/gtest.h>

namespace ordanix::tuner {
namespace {

// One edit: the text before, the setting and its new value, and the complete text expected
// afterwards. The name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct SetCase {
  const char* name;
  std::string before;
  const char* setting;
  const char* value;
  std::string after;
};

// Test listings name a case by its name, not its bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class DbknobConfSet : public ::testing::TestWithParam<SetCase> {};

// Comparing the full text also catches damage elsewhere, such as a lost tab before a trailing
// comment or a changed line ending.
TEST_P(DbknobConfSet, ChangesOnlyTheSettingsLine) {
  const SetCase& c = GetParam();
  ConfFile conf(c.before);
  conf.Set(c.setting, c.value);
  EXPECT_EQ(conf.Render(), c.after);
}

// The cases fix which line Set edits: the last active one, else a commented-out one, else a new
// line at the end. With 1MB and later 2MB active, just the 2MB line changes, as PostgreSQL lets
// the last one win. Uncommenting drops the hash and the blanks after it but keeps the indentation
// before it. An appended setting comes after a blank line and a header, even in an empty file.
INSTANTIATE_TEST_SUITE_P(
    Lines, DbknobConfSet,
    ::testing::Values(
        SetCase{"ActiveValueReplacedCommentKept", "# memory\nshared_buffers = 128MB\t\t# min 128kB\nport = 5432\n",
                "shared_buffers", "2GB", "# memory\nshared_buffers = 2GB\t\t# min 128kB\nport = 5432\n"},
        SetCase{"CommentedDefaultUncommentedInPlace",
                "#work_mem = 4MB\t\t\t\t# min 64kB\n#maintenance_work_mem = 64MB\n", "work_mem", "10MB",
                "work_mem = 10MB\t\t\t\t# min 64kB\n#maintenance_work_mem = 64MB\n"},
        SetCase{"IndentationBeforeTheHashKept", "  #  work_mem = 4MB\n", "work_mem", "10MB", "  work_mem = 10MB\n"},
        SetCase{"LastActiveLineWins", "work_mem = 1MB\n#work_mem = 4MB\nwork_mem = 2MB # later\n", "work_mem",
                "10MB", "work_mem = 1MB\n#work_mem = 4MB\nwork_mem = 10MB # later\n"},
        SetCase{"ActivePreferredOverCommented", "#work_mem = 4MB\nwork_mem = 2MB\n", "work_mem", "10MB",
                "#work_mem = 4MB\nwork_mem = 10MB\n"},
        SetCase{"NamesIgnoreCase", "Shared_Buffers = 128MB\n", "shared_buffers", "2GB", "Shared_Buffers = 2GB\n"},
        SetCase{"QuotedValueReplaced", "shared_buffers = '128MB'  # quoted\n", "shared_buffers", "2GB",
                "shared_buffers = 2GB  # quoted\n"},
        SetCase{"WithoutEqualsSign", "shared_buffers 128MB\n", "shared_buffers", "2GB", "shared_buffers 2GB\n"},
        SetCase{"MissingSettingAppended", "port = 5432\ninclude 'extra.conf'\n", "work_mem", "10MB",
                "port = 5432\ninclude 'extra.conf'\n\n# Added by dbknob\nwork_mem = 10MB\n"},
        SetCase{"LastLineWithoutNewline", "port = 5432", "work_mem", "10MB",
                "port = 5432\n\n# Added by dbknob\nwork_mem = 10MB\n"},
        SetCase{"CrLfKept", "port = 5432\r\nwork_mem = 4MB\r\n", "work_mem", "10MB",
                "port = 5432\r\nwork_mem = 10MB\r\n"},
        SetCase{"ProseInACommentIsNotASetting", "# work_mem is per sort\nwork_mem_x = 1\n", "work_mem", "10MB",
                "# work_mem is per sort\nwork_mem_x = 1\n\n# Added by dbknob\nwork_mem = 10MB\n"},
        SetCase{"PrefixNameDoesNotMatch", "#work_memory = 4MB\n", "work_mem", "10MB",
                "#work_memory = 4MB\n\n# Added by dbknob\nwork_mem = 10MB\n"},
        SetCase{"EmptyFile", "", "work_mem", "10MB", "\n# Added by dbknob\nwork_mem = 10MB\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DbknobConfFile, CurrentIsTheLastActiveValue) {
  ConfFile conf(
      "#shared_buffers = 32MB\nshared_buffers = 128MB\nshared_buffers = '1GB' # again\n"
      "search_path = '\"$user\", public'\n");
  // The value comes back as written, quotes included and the trailing comment removed; Unquote is
  // a separate step. The commented 32MB line does not count, and the later of the two active lines
  // wins.
  EXPECT_EQ(conf.Current("shared_buffers"), "'1GB'");
  EXPECT_EQ(conf.Current("SHARED_BUFFERS"), "'1GB'");
  EXPECT_EQ(conf.Current("work_mem"), std::nullopt);
  EXPECT_EQ(Unquote(*conf.Current("search_path")), "\"$user\", public");
  // Inside quotes, a doubled quote stands for a single one.
  EXPECT_EQ(Unquote("'it''s'"), "it's");
}

TEST(DbknobConfFile, SeveralSettingsAppendOneHeader) {
  ConfFile conf("port = 5432\n");
  conf.Set("work_mem", "10MB");
  conf.Set("wal_buffers", "16MB");
  // The second Set finds no wal_buffers line either, but its line joins the block begun by the
  // first, without another blank line or header.
  EXPECT_EQ(conf.Render(), "port = 5432\n\n# Added by dbknob\nwork_mem = 10MB\nwal_buffers = 16MB\n");
}

TEST(DbknobConfFile, UntouchedFileRendersByteForByte) {
  // Mixes what a rewrite could easily normalise: an equals sign without blanks, one CRLF among LF
  // endings, a line that fits no pattern and a last line without a newline.
  std::string text = "# comment\n\n  port=5432 # x\r\ninclude_dir 'conf.d'\n#max_wal_size = 1GB\nodd line\nno_newline";
  ConfFile conf(text);
  EXPECT_EQ(conf.Render(), text);
  EXPECT_TRUE(conf.Changes().empty());
}

TEST(DbknobConfFile, ChangesListOldAndNewLines) {
  ConfFile conf("shared_buffers = 128MB\n#work_mem = 4MB\n");
  conf.Set("shared_buffers", "2GB");
  conf.Set("work_mem", "10MB");
  conf.Set("wal_buffers", "16MB");
  auto changes = conf.Changes();
  // Fatal on a mismatch, because the lines below index up to changes[4].
  ASSERT_EQ(changes.size(), 5u);  // two changed lines, a blank, the header and the new setting
  // Line numbers start at 1 here, unlike the positions that Includes returns.
  EXPECT_EQ(changes[0].line, 1u);
  EXPECT_EQ(changes[0].before, "shared_buffers = 128MB");
  EXPECT_EQ(changes[0].after, "shared_buffers = 2GB");
  EXPECT_EQ(changes[1].before, "#work_mem = 4MB");
  EXPECT_EQ(changes[1].after, "work_mem = 10MB");
  EXPECT_EQ(changes[3].after, "# Added by dbknob");
  // An added line has no old text, so before is empty. Its number is the one in the new text: two
  // original lines, the blank as 3, the header as 4 and this as 5.
  EXPECT_FALSE(changes[4].before);
  EXPECT_EQ(changes[4].line, 5u);
  EXPECT_EQ(changes[4].after, "wal_buffers = 16MB");
}

TEST(DbknobParseSettingLine, IncludesAndCommentsAreNotSettings) {
  // Include directives are refused even with an equals sign. The others lack a part of a setting:
  // #work_mem has no value and = 5 has no name.
  for (const char* line : {"include 'a.conf'", "include_dir 'conf.d'", "include_if_exists = 'x'", "# - Memory -",
                           "#------", "", "   ", "#work_mem", "= 5"}) {
    EXPECT_FALSE(ParseSettingLine(line)) << line;
  }
  // The value must run to the real closing quote, past the doubled quotes and the blanks inside,
  // and stop before the comment.
  auto s = ParseSettingLine("log_line_prefix = '%m [%p] ''q'' ' # prefix");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, "'%m [%p] ''q'' '");
}

}  // namespace
}  // namespace ordanix::tuner

namespace ordanix::tuner {
namespace {

// A directive counts with or without an equals sign, and the commented-out one is skipped. The
// path is returned without its quotes and without the trailing comment.
TEST(DbknobConfFile, IncludeDirectivesAreListedWithTheirLines) {
  ConfFile conf("include 'a.conf'\n#include 'off.conf'\nport = 1\ninclude_dir = 'conf.d' # local\n"
                "include_if_exists '/etc/x.conf'\n");
  auto inc = conf.Includes();
  ASSERT_EQ(inc.size(), 3u);
  // Positions start at 0, so the include_dir on the fourth line is reported as 3.
  EXPECT_EQ(inc[0].first, 0u);
  EXPECT_EQ(inc[0].second.kind, "include");
  EXPECT_EQ(inc[0].second.path, "a.conf");
  EXPECT_EQ(inc[1].first, 3u);
  EXPECT_EQ(inc[1].second.kind, "include_dir");
  EXPECT_EQ(inc[1].second.path, "conf.d");
  EXPECT_EQ(inc[2].second.path, "/etc/x.conf");
}

}  // namespace
}  // namespace ordanix::tuner
