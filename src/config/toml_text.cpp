// The nesting scan and the masked parse errors in front of toml++.
//
// The scan is a lenient tokenizer, not a validator: it knows strings, comments,
// table headers, keys and the brackets of values, and counts levels on valid TOML
// exactly as the file nests. On invalid text its count may differ, but toml++ stops
// at the first fault, so only the valid prefix of a file can recurse.
#include "config/toml_text.h"

#include <cctype>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "config/fields.h"

namespace ordanix::config {
namespace {

struct KeyEvent {
  size_t offset;                  // where the key (or table header) starts
  std::vector<std::string> path;  // full path, lower-cased
};

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Characters that end a bare key or a scalar value.
bool isSpecial(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '#': case '=': case '.': case ',':
    case '[': case ']': case '{': case '}': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

class Scanner {
 public:
  Scanner(std::string_view text, size_t maxDepth, bool collectKeys)
      : text_(text), maxDepth_(maxDepth), collect_(collectKeys) {}

  void Run() {
    frames_.push_back(Frame(Frame::kTop, 0, {}));
    bool lineStart = true;
    while (i_ < text_.size() && !tooDeep) {
      const char c = text_[i_];
      Frame& f = frames_.back();
      if (isBlank(c)) {
        advance();
        continue;
      }
      if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') advance();
        continue;
      }
      if (c == '\n') {
        advance();
        // Arrays may span lines; a statement at the top ends at its line.
        if (frames_.size() == 1) {
          lineStart = true;
          f.inKey = false;
        }
        continue;
      }
      if (frames_.size() == 1 && lineStart) {
        lineStart = false;
        if (c == '[') {
          header();
          continue;
        }
        startKey(f);
      }
      if (f.inKey) {
        keyToken(f, c);
        continue;
      }
      valueToken(f, c);
    }
  }

  std::optional<TextPosition> tooDeep;
  std::vector<KeyEvent> keys;

 private:
  struct Frame {
    enum Kind { kTop, kArray, kInline };
    Frame(Kind k, size_t d, std::vector<std::string> p) : kind(k), depth(d), path(std::move(p)) {}
    Kind kind;
    size_t depth;                   // levels at this frame (the table's, for the top)
    std::vector<std::string> path;  // table path, or the path of the key owning the value
    bool inKey = false;
    size_t keyStart = 0;
    std::vector<std::string> key;  // components of the key being read or just read
  };

  void advance() {
    const char c = text_[i_++];
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++column_;  // UTF-8 continuation bytes belong to the code point before
    }
  }
  bool at(std::string_view s) const { return text_.substr(i_, s.size()) == s; }
  TextPosition here() const { return {line_, column_ == 0 ? 1 : column_}; }

  bool check(size_t depth, TextPosition where) {
    if (depth > maxDepth_ && !tooDeep) tooDeep = where;
    return !tooDeep;
  }

  std::vector<std::string> fullPath(const Frame& f) const {
    std::vector<std::string> p = f.kind == Frame::kTop ? tablePath_ : f.path;
    p.insert(p.end(), f.key.begin(), f.key.end());
    return p;
  }
  size_t keyBase(const Frame& f) const { return f.kind == Frame::kTop ? tableDepth_ : f.depth; }
  size_t valueDepth(const Frame& f) const {
    return f.kind == Frame::kArray ? f.depth : keyBase(f) + f.key.size();
  }

  void startKey(Frame& f) {
    f.inKey = true;
    f.key.clear();
    f.keyStart = i_;
  }

  void addComponent(Frame& f, std::string name, TextPosition where) {
    f.key.push_back(lowerAscii(std::move(name)));
    (void)check(keyBase(f) + f.key.size(), where);
  }

  void keyToken(Frame& f, char c) {
    const TextPosition where = here();
    if (c == '"' || c == '\'') return addComponent(f, quoted(), where);
    if (c == '.') return advance();
    if (c == '=') {
      advance();
      f.inKey = false;
      if (collect_) keys.push_back({f.keyStart, fullPath(f)});
      return;
    }
    if (f.kind == Frame::kInline && (c == '}' || c == ']')) return pop();
    if (f.kind == Frame::kInline && c == ',') {
      advance();
      return startKey(f);
    }
    if (isSpecial(c)) return advance();  // not a key; toml++ reports it
    std::string name;
    while (i_ < text_.size() && !isSpecial(text_[i_])) {
      name += text_[i_];
      advance();
    }
    addComponent(f, std::move(name), where);
  }

  void valueToken(Frame& f, char c) {
    const TextPosition where = here();
    switch (c) {
      case '[':
      case '{': {
        const size_t depth = valueDepth(f) + 1;
        Frame child(c == '[' ? Frame::kArray : Frame::kInline, depth, fullPath(f));
        advance();
        if (!check(depth, where)) return;
        frames_.push_back(std::move(child));
        if (c == '{') startKey(frames_.back());
        return;
      }
      case ']':
      case '}':
        if (frames_.size() > 1) return pop();
        return advance();
      case ',':
        advance();
        if (f.kind == Frame::kInline) startKey(f);
        return;
      case '"':
      case '\'':
        return skipString();
      default:
        advance();  // scalars: numbers, dates, booleans, or junk toml++ reports
        while (i_ < text_.size() && !isSpecial(text_[i_])) advance();
    }
  }

  void pop() {
    advance();
    frames_.pop_back();
  }

  void header() {
    const size_t start = i_;
    advance();
    if (i_ < text_.size() && text_[i_] == '[') advance();
    std::vector<std::string> path;
    while (i_ < text_.size() && text_[i_] != '\n' && !tooDeep) {
      const char c = text_[i_];
      const TextPosition where = here();
      if (c == ']') {
        advance();
        if (i_ < text_.size() && text_[i_] == ']') advance();
        break;
      }
      if (c == '"' || c == '\'') {
        path.push_back(lowerAscii(quoted()));
      } else if (isSpecial(c)) {
        advance();
        continue;
      } else {
        std::string name;
        while (i_ < text_.size() && !isSpecial(text_[i_])) {
          name += text_[i_];
          advance();
        }
        path.push_back(lowerAscii(std::move(name)));
      }
      (void)check(path.size(), where);
    }
    tableDepth_ = path.size();
    tablePath_ = std::move(path);
    frames_.front().inKey = false;
    frames_.front().key.clear();
    if (collect_) keys.push_back({start, tablePath_});
  }

  // A quoted key: its text, with the escapes that spell ASCII decoded, so that
  // "pass\u0077ord" is still known as password.
  std::string quoted() {
    const char q = text_[i_];
    advance();
    std::string out;
    while (i_ < text_.size() && text_[i_] != q && text_[i_] != '\n') {
      if (q == '"' && text_[i_] == '\\' && i_ + 1 < text_.size()) {
        advance();
        const char e = text_[i_];
        const size_t hex = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (hex && i_ + hex < text_.size()) {
          unsigned long v = 0;
          bool ok = true;
          for (size_t k = 1; k <= hex && ok; ++k) {
            const auto h = static_cast<unsigned char>(text_[i_ + k]);
            ok = std::isxdigit(h) != 0;
            v = v * 16 + static_cast<unsigned long>(std::isdigit(h) ? h - '0' : std::tolower(h) - 'a' + 10);
          }
          if (ok && v < 0x80) {
            out += static_cast<char>(v);
            for (size_t k = 0; k <= hex; ++k) advance();
            continue;
          }
        }
        out += e;
        advance();
        continue;
      }
      out += text_[i_];
      advance();
    }
    if (i_ < text_.size() && text_[i_] == q) advance();
    return out;
  }

  void skipString() {
    const char q = text_[i_];
    const std::string triple(3, q);
    if (at(triple)) {
      for (int k = 0; k < 3; ++k) advance();
      while (i_ < text_.size()) {
        if (q == '"' && text_[i_] == '\\' && i_ + 1 < text_.size()) {
          advance();
          advance();
          continue;
        }
        if (at(triple)) {
          for (int k = 0; k < 3; ++k) advance();
          // Up to two quotes before the closing three belong to the string.
          for (int k = 0; k < 2 && i_ < text_.size() && text_[i_] == q; ++k) advance();
          return;
        }
        advance();
      }
      return;
    }
    advance();
    while (i_ < text_.size() && text_[i_] != '\n') {
      if (q == '"' && text_[i_] == '\\' && i_ + 1 < text_.size() && text_[i_ + 1] != '\n') {
        advance();
        advance();
        continue;
      }
      const bool end = text_[i_] == q;
      advance();
      if (end) return;
    }
  }

  std::string_view text_;
  size_t maxDepth_;
  bool collect_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t column_ = 1;
  std::vector<Frame> frames_;
  size_t tableDepth_ = 0;
  std::vector<std::string> tablePath_;
};

struct SecretCollector {
  std::set<std::string> found;
  std::string section_;
  void section(const char*, const char* key) { section_ = key; }
  template <class T>
  void field(const char*, const char*, const T&) {}
  void secret(const char* key, const char*, const std::string&) { found.insert(section_ + "." + key); }
};

// "section.key" of every secret field of the record.
const std::set<std::string>& secretKeys() {
  static const std::set<std::string> keys = [] {
    SecretCollector collect;
    const Config c;
    visitFields(c, collect);
    return collect.found;
  }();
  return keys;
}

bool isSecret(const std::vector<std::string>& path) {
  return path.size() >= 2 && secretKeys().contains(path[0] + "." + path[1]);
}

}  // namespace

std::optional<TextPosition> FindTooDeep(std::string_view text, size_t maxDepth) {
  Scanner scan(text, maxDepth, false);
  scan.Run();
  return scan.tooDeep;
}

std::string MaskedParseError(std::string_view text, std::string_view description, TextPosition at) {
  // The error's line as offsets.
  size_t lineStart = 0;
  for (size_t line = 1; line < at.line && lineStart < text.size(); ++line) {
    const size_t nl = text.find('\n', lineStart);
    if (nl == std::string_view::npos) {
      lineStart = text.size();
      break;
    }
    lineStart = nl + 1;
  }
  size_t lineEnd = text.find('\n', lineStart);
  if (lineEnd == std::string_view::npos) lineEnd = text.size();

  Scanner scan(text, kMaxTomlDepth, true);
  scan.Run();
  // The statement that reaches into the line (it may have begun earlier) and every
  // statement on the line: masking too much only hides an excerpt.
  bool secret = false;
  const KeyEvent* before = nullptr;
  for (const auto& k : scan.keys) {
    if (k.offset < lineStart) {
      before = &k;
    } else if (k.offset <= lineEnd) {
      secret = secret || isSecret(k.path);
    }
  }
  secret = secret || (before && isSecret(before->path));
  if (!secret) return std::string(description);

  const size_t first = description.find('\'');
  if (first == std::string_view::npos) return std::string(description);
  const size_t last = description.rfind('\'');
  std::string out(description.substr(0, first));
  out += "'******'";
  if (last != first) out += description.substr(last + 1);
  return out;
}

Result<std::shared_ptr<const toml::table>> ParseConfigText(std::string_view text, std::string_view path) {
  if (auto deep = FindTooDeep(text)) {
    return Fail(fmt::format("While parsing config: nesting deeper than {} levels at line {}, column {}", kMaxTomlDepth,
                            deep->line, deep->column),
                ErrorKind::kInvalidInput);
  }
  try {
    return std::make_shared<const toml::table>(toml::parse(text, path));
  } catch (const toml::parse_error& e) {
    const TextPosition at{e.source().begin.line, e.source().begin.column};
    return Fail(fmt::format("While parsing config: {} at line {}, column {}",
                            MaskedParseError(text, e.description(), at), at.line, at.column),
                ErrorKind::kInvalidInput);
  }
}

}  // namespace ordanix::config
