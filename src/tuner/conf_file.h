// A postgresql.conf held as its lines, changed one setting at a time without
// disturbing any other line, comment or include.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ordanix::tuner {

// Where a setting stands on a line.
struct SettingLine {
  bool commented = false;    // "#name = value", an inactive default
  std::size_t hash = 0;      // position of '#' when commented
  std::size_t name_begin = 0;
  std::string name;          // lower case
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
  std::string value;         // as written, quotes included
};

// Reads one line (without its line end). Include directives, blank lines and
// comments that are not a commented-out "name = value" give nothing.
std::optional<SettingLine> ParseSettingLine(std::string_view line);

// An active include directive: "include 'file'", "include_if_exists 'file'"
// or "include_dir 'directory'".
struct IncludeLine {
  std::string kind;  // "include", "include_if_exists" or "include_dir"
  std::string path;  // unquoted, as written (relative to the including file)
};
std::optional<IncludeLine> ParseIncludeLine(std::string_view line);

// The value a quoted setting value stands for ("'a''b'" -> "a'b").
std::string Unquote(std::string_view value);

class ConfFile {
 public:
  explicit ConfFile(std::string_view content);

  // The value in force in this file: the last active line naming `name`
  // (names compare without regard to case), as written.
  std::optional<std::string> Current(std::string_view name) const;

  // Sets `name` to `value`: on the last active line when there is one, else on
  // the first commented-out line (uncommented in its place), else on a new line
  // at the end. The rest of the line (spacing, trailing comment) is kept.
  // Returns the 0-based index of the line written.
  std::size_t Set(std::string_view name, std::string_view value);

  // The include directives, with the 0-based index of their line.
  std::vector<std::pair<std::size_t, IncludeLine>> Includes() const;

  std::string Render() const;

  // One changed or added line, for showing what a write would do.
  struct Change {
    std::size_t line = 0;  // 1-based line number in the new file
    std::optional<std::string> before;
    std::string after;
  };
  std::vector<Change> Changes() const;

 private:
  struct Line {
    std::string text;
    std::string eol;  // "\n", "\r\n" or "" for a last line without one
    std::optional<std::string> original;  // text before a change
    bool added = false;
  };
  std::vector<Line> lines_;
  bool header_added_ = false;
};

}  // namespace ordanix::tuner
