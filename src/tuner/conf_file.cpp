// Line-preserving editing of postgresql.conf.
#include "tuner/conf_file.h"

#include <algorithm>
#include <cctype>

namespace ordanix::tuner {
namespace {

// Splits a configuration file into lines, finds where a setting's name and value stand on a line,
// and replaces just the value, so that the surrounding text survives in Render. The line parsers
// keep no state and work with offsets into a single line. ConfFile parses its lines afresh on each
// lookup, so there is no index to keep in step with edits. Set keeps a line's first text, which
// Changes later compares with the present one. New lines go only at the end, so indexes handed out
// earlier stay valid.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }
// The cast matters: isalpha is undefined for negative values, which bytes above 127 are where char
// is signed.
bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Returns s.size() when only blanks are left, so callers must test the index before reading the
// character there.
std::size_t SkipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// End of a quoted value starting at `i` (on the opening quote), or npos when it
// is not closed. Both '' and \' stand for a quote inside, as the server reads them.
std::size_t QuotedEnd(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\' && j + 1 < s.size()) {
      ++j;
    } else if (s[j] == '\'') {
      if (j + 1 < s.size() && s[j + 1] == '\'') {
        ++j;
      } else {
        // The result is one past the closing quote. For "'a''b' # x" the pair at 2 and 3 is
        // skipped and the quote at 5 closes the value, giving 6.
        return j + 1;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Records offsets so that Set can splice the line. "#port = 5432 # x" gives hash 0, name_begin 1,
// value_begin 8 and value_end 12.
std::optional<SettingLine> ParseSettingLine(std::string_view line) {
  SettingLine out;
  std::size_t i = SkipSpace(line, 0);
  if (i < line.size() && line[i] == '#') {
    out.commented = true;
    out.hash = i;
    i = SkipSpace(line, i + 1);
  }
  // Only one '#' is skipped, so "## port = 1" stops here and stays a plain comment.
  if (i >= line.size() || !IsNameStart(line[i])) return std::nullopt;
  out.name_begin = i;
  while (i < line.size() && IsNameChar(line[i])) ++i;
  out.name = Lower(line.substr(out.name_begin, i - out.name_begin));
  if (out.name == "include" || out.name == "include_dir" || out.name == "include_if_exists") return std::nullopt;
  i = SkipSpace(line, i);
  // The equals sign is optional on active lines: "port 5432" is a setting too.
  bool has_equals = i < line.size() && line[i] == '=';
  if (has_equals) i = SkipSpace(line, i + 1);
  // In a comment only "name = value" counts: prose that happens to start with a
  // setting's name must not be taken for one.
  if (out.commented && !has_equals) return std::nullopt;
  // A name without a value, such as "port =", is not a setting line, so Set will not write into
  // it.
  if (i >= line.size() || line[i] == '#') return std::nullopt;
  out.value_begin = i;
  if (line[i] == '\'') {
    std::size_t end = QuotedEnd(line, i);
    if (end == std::string_view::npos) return std::nullopt;
    i = end;
  } else {
    while (i < line.size() && !IsSpace(line[i]) && line[i] != '#') ++i;
  }
  out.value_end = i;
  out.value = std::string(line.substr(out.value_begin, out.value_end - out.value_begin));
  // Whatever follows must be blank or a comment.
  std::size_t rest = SkipSpace(line, i);
  // This also keeps prose out: "# port = 5432 is usual" has words after the value and is refused.
  if (rest < line.size() && line[rest] != '#') return std::nullopt;
  // Without '=' a blank must part name and value, so "port'1'" is refused. The index is valid
  // because the name has at least one character.
  if (!has_equals && !IsSpace(line[out.value_begin - 1])) return std::nullopt;
  return out;
}

std::optional<IncludeLine> ParseIncludeLine(std::string_view line) {
  std::size_t i = SkipSpace(line, 0);
  // A commented-out directive yields an empty name here, as '#' is no name character, and is
  // refused by the comparison below.
  std::size_t begin = i;
  while (i < line.size() && IsNameChar(line[i])) ++i;
  std::string name = Lower(line.substr(begin, i - begin));
  if (name != "include" && name != "include_dir" && name != "include_if_exists") return std::nullopt;
  i = SkipSpace(line, i);
  if (i < line.size() && line[i] == '=') i = SkipSpace(line, i + 1);
  if (i >= line.size() || line[i] == '#') return std::nullopt;
  std::size_t end = i;
  if (line[i] == '\'') {
    end = QuotedEnd(line, i);
    if (end == std::string_view::npos) return std::nullopt;
  } else {
    while (end < line.size() && !IsSpace(line[end]) && line[end] != '#') ++end;
  }
  return IncludeLine{name, Unquote(line.substr(i, end - i))};
}

std::string Unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    // Skips the first character of an escaped pair and takes the second as it is: "'a''b'" becomes
    // "a'b". The bound keeps the step from landing on the closing quote.
    if ((value[i] == '\\' || value[i] == '\'') && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

ConfFile::ConfFile(std::string_view content) {
  std::size_t start = 0;
  // A final newline does not create an empty last line: "a\nb\n" gives two lines, and empty
  // content gives none.
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    Line line;
    if (nl == std::string_view::npos) {
      line.text = std::string(content.substr(start));
      start = content.size();
    } else {
      line.text = std::string(content.substr(start, nl - start));
      line.eol = "\n";
      start = nl + 1;
    }
    // The '\r' belongs to the line end only if a '\n' followed it. Moving it out of the text
    // matters because IsSpace does not count it as a blank.
    if (!line.text.empty() && line.text.back() == '\r' && !line.eol.empty()) {
      line.text.pop_back();
      line.eol = "\r\n";
    }
    lines_.push_back(std::move(line));
  }
}

std::optional<std::string> ConfFile::Current(std::string_view name) const {
  std::string wanted = Lower(name);
  std::optional<std::string> value;
  for (const Line& line : lines_) {
    auto s = ParseSettingLine(line.text);
    // Later matches overwrite earlier ones, so the last active line wins. Files named by include
    // directives are not looked into.
    if (s && !s->commented && s->name == wanted) value = s->value;
  }
  return value;
}

std::size_t ConfFile::Set(std::string_view name, std::string_view value) {
  std::string wanted = Lower(name);
  std::optional<std::size_t> active;
  std::optional<std::size_t> commented;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    auto s = ParseSettingLine(lines_[i].text);
    if (!s || s->name != wanted) continue;
    if (!s->commented) {
      // Overwritten on each match to end at the last active line, while `commented` is set once
      // and stays at the first.
      active = i;
    } else if (!commented) {
      commented = i;
    }
  }
  auto change = [&](std::size_t index, std::string text) {
    Line& line = lines_[index];
    // Stored only at the first change, so after several Set calls the text from the file is still
    // the one shown as "before".
    if (!line.original && !line.added) line.original = line.text;
    line.text = std::move(text);
  };
  if (active) {
    const std::string& text = lines_[*active].text;
    auto s = *ParseSettingLine(text);
    // The new text is complete before `change` assigns it, which matters because `text` refers to
    // the very line being replaced.
    change(*active, text.substr(0, s.value_begin) + std::string(value) + text.substr(s.value_end));
    return *active;
  }
  if (commented) {
    const std::string& text = lines_[*commented].text;
    // With the value 6000, "  #port = 5432 # x" becomes "  port = 6000 # x".
    auto s = *ParseSettingLine(text);
    // Drop the '#' and the blanks after it; indentation before it stays.
    change(*commented, text.substr(0, s.hash) + text.substr(s.name_begin, s.value_begin - s.name_begin) +
                           std::string(value) + text.substr(s.value_end));
    return *commented;
  }
  // New lines take the first line's ending, so a CRLF file stays one.
  std::string eol = lines_.empty() || lines_.front().eol.empty() ? "\n" : lines_.front().eol;
  // Without this the first added line would be joined to an unterminated last line.
  if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol;
  if (!header_added_) {
    lines_.push_back({"", eol, std::nullopt, true});
    lines_.push_back({"# Added by dbknob", eol, std::nullopt, true});
    header_added_ = true;
  }
  // The value is written as given, so any quotes it needs must already be in it. A later Set of
  // the same name finds this line active and edits it.
  lines_.push_back({std::string(name) + " = " + std::string(value), eol, std::nullopt, true});
  return lines_.size() - 1;
}

std::vector<std::pair<std::size_t, IncludeLine>> ConfFile::Includes() const {
  std::vector<std::pair<std::size_t, IncludeLine>> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (auto inc = ParseIncludeLine(lines_[i].text)) out.emplace_back(i, std::move(*inc));
  }
  return out;
}

std::string ConfFile::Render() const {
  std::string out;
  for (const Line& line : lines_) {
    out += line.text;
    out += line.eol;
  }
  return out;
}

std::vector<ConfFile::Change> ConfFile::Changes() const {
  std::vector<Change> changes;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& line = lines_[i];
    if (line.added) {
      changes.push_back({i + 1, std::nullopt, line.text});
    } else if (line.original && *line.original != line.text) {
      changes.push_back({i + 1, line.original, line.text});
    }
  }
  return changes;
}

}  // namespace ordanix::tuner
