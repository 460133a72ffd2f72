// The message store, the request context and the message template language.
#include "api/i18n.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/escape.h"

namespace ordanix::i18n {

namespace embedded {
// Same layout as in the generated locale_files.cpp.
struct File {
  const char* name;
  const unsigned char* data;
  // Byte count of data; reading goes by this count and does not look for a terminator.
  std::size_t size;
};
// A const object has internal linkage by default; extern ties these names to the definitions in
// the generated source. kFileCount bounds the loops over kFiles and must match its length.
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace embedded

// ---- context ----------------------------------------------------------------

Context& Context::Set(std::string plainKey, std::any value) {
  plain_.insert_or_assign(std::move(plainKey), std::move(value));
  return *this;
}

// Typed keys live in a separate store from plain ones, so a plain "language" entry is not seen by
// getLanguageFromContext, which asks with a contextKey.
Context& Context::Set(const contextKey& key, std::any value) {
  own_.insert_or_assign(key.name, std::move(value));
  return *this;
}

// The pointer refers to the value inside the store, and nullptr means the key is not set.
const std::any* Context::Value(std::string_view plainKey) const {
  auto it = plain_.find(plainKey);
  return it == plain_.end() ? nullptr : &it->second;
}

const std::any* Context::Value(const contextKey& key) const {
  auto it = own_.find(key.name);
  return it == own_.end() ? nullptr : &it->second;
}

// Tries "accept-language" first, then "language". The first entry holding a string or C string
// decides, even if it is empty; an entry of another type is passed over. "" tells the caller that
// no language is known.
std::string getLanguageFromContext(const Context* ctx) {
  if (!ctx) return "";
  for (const char* name : {"accept-language", "language"}) {
    const std::any* v = ctx->Value(contextKey{name});
    if (v == nullptr) continue;
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
    // The stored C string pointer may itself be null, and building a std::string from null is
    // undefined.
    if (const auto* s = std::any_cast<const char*>(v)) return *s ? *s : "";
  }
  return "";
}

// ---- built-in tree ------------------------------------------------------------

namespace {

// Presents the compiled-in files as one directory, "locale". ReadDir gives bare file names and
// ReadFile expects them with the "locale/" prefix, which is how New joins them.
class EmbeddedTree final : public ResourceTree {
 public:
  Result<std::vector<std::string>> ReadDir(std::string_view dir) const override {
    if (dir != "locale") return Fail("open " + std::string(dir) + ": file does not exist", ErrorKind::kNotFound);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) names.emplace_back(embedded::kFiles[i].name);
    return names;
  }
  Result<std::string> ReadFile(std::string_view path) const override {
    for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
      const auto& f = embedded::kFiles[i];
      if (path == "locale/" + std::string(f.name)) return std::string(reinterpret_cast<const char*>(f.data), f.size);
    }
    return Fail("open " + std::string(path) + ": file does not exist", ErrorKind::kNotFound);
  }
};

}  // namespace

const ResourceTree& BuiltinLocales() {
  static const EmbeddedTree tree;
  return tree;
}

// ---- store --------------------------------------------------------------------

void I18n::Put(std::string language, std::string bytes) {
  File f;
  // Parsing comes before bytes is moved away. A text that does not parse still registers its
  // language, with a null tree: its keys then give "" and there is no fallback to zh-CN.
  auto tree = json::ParseAny(bytes);
  if (tree) f.tree = std::move(*tree);
  f.bytes = std::move(bytes);
  lang_.insert_or_assign(std::move(language), std::move(f));
}

bool I18n::Has(std::string_view language) const { return lang_.find(language) != lang_.end(); }

std::string I18n::TWithLang(std::string_view key, std::string_view language, std::span<const Vars> vars) const {
  auto it = lang_.find(language);
  // An unknown language falls back to zh-CN; without that one too, the message is "". A key
  // missing from a known language does not trigger the fallback.
  if (it == lang_.end()) it = lang_.find(std::string_view("zh-CN"));
  if (it == lang_.end()) return "";
  std::vector<std::string> path;
  std::size_t start = 0;
  for (;;) {
    // Splits the key at its dots: "a.b" gives the steps "a" and "b". An empty key gives one empty
    // step, so path has at least one entry.
    std::size_t dot = key.find('.', start);
    path.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string text = GetFieldFromJson(path, it->second.tree);
  if (text.empty()) return "";
  // Only texts with an action need the template; the built-in ones have none.
  if (text.find("{{") == std::string::npos) return text;
  // The template data is an array with one object per variable map. With a first map holding name
  // = x, the text {{(index . 0).name}} gives x.
  json::Any data = json::Any::array();
  for (const auto& m : vars) {
    json::Any obj = json::Any::object();
    for (const auto& [k, v] : m) obj[k] = v;
    data.push_back(std::move(obj));
  }
  return ProcessString(text, data);
}

Result<I18n> New(const ResourceTree& tree, std::string_view dir) {
  std::string d = dir.empty() ? "locale" : std::string(dir);
  auto names = tree.ReadDir(d);
  // An unreadable directory fails the whole call, while a single unreadable file is reported on
  // stdout and skipped below, so the other languages still load.
  if (!names) return Fail("i18n init err, read dir " + d + " failed: " + names.error().Text());
  I18n store;
  for (const auto& name : *names) {
    auto bytes = tree.ReadFile(d + "/" + name);
    if (!bytes) {
      std::printf("i18n init err, load file  %s / %s failed.  %s\n", d.c_str(), name.c_str(),
                  bytes.error().Text().c_str());
      std::fflush(stdout);
      continue;
    }
    // The language is the file name up to its first dot: "zh-CN.json" gives "zh-CN". If two names
    // share that part, the later one replaces the earlier.
    store.Put(name.substr(0, name.find('.')), std::move(*bytes));
  }
  return store;
}

const I18n& Default() {
  // Built once, on first use; C++ makes the initialization of a local static thread-safe. If
  // loading fails the store stays empty and lookups return "".
  static const I18n store = [] {
    auto s = New(BuiltinLocales(), "locale");
    if (s) return std::move(*s);
    std::printf("Default i18n initialization failed: %s\n", s.error().Text().c_str());
    std::fflush(stdout);
    return I18n{};
  }();
  return store;
}

std::string GetFieldFromJson(std::span<const std::string> path, const json::Any& doc) {
  // Walks down by pointer, so no subtree is copied. A missing step, or a step into something that
  // is not an object, ends with "".
  const json::Any* cur = &doc;
  for (const auto& step : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(step);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_number_integer()) return cur->dump();
  // Floats lose their fraction: 3.9 gives "3" and -3.9 gives "-3". NaN fails both comparisons
  // below and gives "" like a value out of range.
  if (cur->is_number_float()) {
    double d = cur->get<double>();
    // Out of the 64-bit range the integer value is not defined; keep the sign and magnitude bounded.
    if (!(d > -9.2e18 && d < 9.2e18)) return "";
    return std::to_string(static_cast<int64_t>(d));
  }
  return "";
}

// Parses the bytes on every call. Invalid JSON and a missing field both come back as "".
std::string GetFieldFromJson(std::span<const std::string> path, std::string_view bytes) {
  auto doc = json::ParseAny(bytes);
  if (!doc) return "";
  return GetFieldFromJson(path, *doc);
}

// ---- templates ----------------------------------------------------------------

namespace {

// One parsed piece of a template.
struct Node;
using Nodes = std::vector<Node>;

// An argument of a command: a literal, the data, a member chain, a nested pipeline.
struct Operand {
  enum class Kind { kLiteral, kDot, kField, kVar, kPipe };
  Kind kind = Kind::kLiteral;
  json::Any literal;
  // A kPipe operand uses this too, for the members that follow its closing parenthesis, as in
  // (index . 0).name.
  std::vector<std::string> fields;  // for kField (from dot) and kVar (from $)
  // Held by pointer because a pipeline contains commands, which contain operands again; the type
  // is still incomplete here.
  std::shared_ptr<struct Pipeline> pipe;
};

struct Command {
  std::string func;  // "" when the command is a single operand
  std::vector<Operand> args;
};

struct Pipeline {
  // Run from left to right, each result becoming the last argument of the next command.
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kText;
  std::string text;
  Pipeline pipe;
  // Used by kIf, kRange and kWith: body runs for a true or non-empty value, elseBody otherwise.
  // Without an {{else}} the latter stays empty and prints nothing.
  Nodes body;
  Nodes elseBody;
};

// Bounds the recursion of both the parser and the executor, so deeply nested blocks or parentheses
// make the template fail before they exhaust the stack.
constexpr std::size_t kMaxTemplateDepth = 64;

// Recursive-descent parser over a view of the source, which must outlive it. Nodes copy their
// texts, so the result does not depend on the source. The position only moves forward, so one
// parser serves one Parse call.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  bool Parse(Nodes& out) {
    std::string_view stop;
    if (!parseList(out, stop, 0)) return false;
    // A leftover stop word means an {{end}} or {{else}} with no open block, which makes the
    // template invalid.
    return stop.empty();
  }

 private:
  // Reads nodes until the end or an {{else}} / {{end}}, which is left in `stop`.
  bool parseList(Nodes& out, std::string_view& stop, std::size_t depth) {
    if (depth > kMaxTemplateDepth) return false;
    stop = {};
    while (pos_ < src_.size()) {
      std::size_t open = src_.find("{{", pos_);
      std::string_view text = src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // The previous action closed with a trim marker. This runs before the right trim, so text
      // between two trimming actions loses its blanks on both sides.
      if (trimNext_) {
        text = trimLeft(text);
        trimNext_ = false;
      }
      // The marker needs the blank after the dash; without it {{-3}} is the number -3. In "a {{-
      // .x -}} b" both neighbouring blanks go, so with x = 1 the result is "a1b".
      bool trimPrev = open != std::string_view::npos && src_.compare(open + 2, 2, "- ") == 0;
      if (trimPrev) text = trimRight(text);
      if (!text.empty()) out.push_back(Node{Node::Kind::kText, std::string(text), {}, {}, {}});
      if (open == std::string_view::npos) {
        pos_ = src_.size();
        return true;
      }
      std::size_t inner = open + 2 + (trimPrev ? 2 : 0);
      std::size_t close = findClose(inner);
      if (close == std::string_view::npos) return false;
      std::size_t innerEnd = close;
      // The length test keeps the blank that belongs to an opening "{{- " from being counted again
      // as part of a closing " -}}".
      if (close >= inner + 2 && src_.compare(close - 2, 2, " -") == 0) {
        innerEnd = close - 2;
        trimNext_ = true;
      }
      pos_ = close + 2;
      std::string_view action = trimBoth(src_.substr(inner, innerEnd > inner ? innerEnd - inner : 0));
      if (action.starts_with("/*")) {
        if (!action.ends_with("*/") || action.size() < 4) return false;
        continue;
      }
      std::string_view word = action.substr(0, action.find_first_of(" \t\r\n"));
      std::string_view rest = trimBoth(action.substr(word.size()));
      if (word == "end" || word == "else") {
        // Nothing may follow these words, so {{else if .x}} is refused and has to be written as an
        // {{if}} nested in the {{else}}.
        if (!rest.empty()) return false;
        stop = word;
        return true;
      }
      Node n;
      if (word == "if" || word == "range" || word == "with") {
        n.kind = word == "if" ? Node::Kind::kIf : word == "range" ? Node::Kind::kRange : Node::Kind::kWith;
        if (!parsePipeline(rest, n.pipe, depth)) return false;
        std::string_view s;
        if (!parseList(n.body, s, depth + 1)) return false;
        if (s == "else") {
          if (!parseList(n.elseBody, s, depth + 1)) return false;
        }
        // An empty s means the text ran out before {{end}}; "else" here means a second {{else}}.
        // Both make the template invalid.
        if (s != "end") return false;
      } else {
        n.kind = Node::Kind::kAction;
        if (!parsePipeline(action, n.pipe, depth)) return false;
      }
      out.push_back(std::move(n));
    }
    // The text ended right after an action or comment. stop is empty here, which Parse accepts and
    // an open block refuses.
    return true;
  }

  // The "}}" that closes an action opened before `from`, skipping quoted texts.
  std::size_t findClose(std::size_t from) const {
    char quote = 0;
    for (std::size_t i = from; i < src_.size(); ++i) {
      char c = src_[i];
      if (quote) {
        // Backslash escapes count in double quotes but not in backquotes. Skipping quoted text
        // lets {{"}}"}} print two braces.
        if (c == '\\' && quote == '"') {
          ++i;
        } else if (c == quote) {
          quote = 0;
        }
        continue;
      }
      if (c == '"' || c == '`') {
        quote = c;
      } else if (c == '}' && i + 1 < src_.size() && src_[i + 1] == '}') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  static std::string_view trimLeft(std::string_view s) {
    std::size_t i = s.find_first_not_of(" \t\r\n");
    return i == std::string_view::npos ? std::string_view{} : s.substr(i);
  }
  static std::string_view trimRight(std::string_view s) {
    std::size_t i = s.find_last_not_of(" \t\r\n");
    return i == std::string_view::npos ? std::string_view{} : s.substr(0, i + 1);
  }
  static std::string_view trimBoth(std::string_view s) { return trimRight(trimLeft(s)); }

  // Tokens of a pipeline: words, quoted texts, parentheses and '|'.
  static bool tokenize(std::string_view s, std::vector<std::string>& toks) {
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
      } else if (c == '(' || c == ')' || c == '|') {
        toks.emplace_back(1, c);
        ++i;
        // "(pipeline).a.b": members of the pipeline's value, marked so that they stay attached.
        if (c == ')' && i < s.size() && s[i] == '.') {
          // The mark tells ").a" from ") .a": with a blank between, the member is a separate
          // operand taken from dot.
          std::size_t j = s.find_first_of(" \t\r\n()|", i);
          if (j == std::string_view::npos) j = s.size();
          toks.push_back("\x01" + std::string(s.substr(i, j - i)));
          i = j;
        }
      } else if (c == '"' || c == '`') {
        std::size_t j = i + 1;
        while (j < s.size() && s[j] != c) j += (c == '"' && s[j] == '\\') ? 2 : 1;
        // An escape moves j by two and can carry it past the end, hence >= and not ==. An unclosed
        // quote is refused.
        if (j >= s.size()) return false;
        // The quotes stay on the token, so operand can tell the text "true" from the word true.
        toks.emplace_back(s.substr(i, j + 1 - i));
        i = j + 1;
      } else {
        std::size_t j = s.find_first_of(" \t\r\n()|", i);
        if (j == std::string_view::npos) j = s.size();
        toks.emplace_back(s.substr(i, j - i));
        i = j;
      }
    }
    return true;
  }

  bool parsePipeline(std::string_view s, Pipeline& p, std::size_t depth) {
    std::vector<std::string> toks;
    if (!tokenize(s, toks) || toks.empty()) return false;
    std::size_t i = 0;
    // Tokens left over, such as a ")" without its "(", make the pipeline invalid.
    if (!pipelineFrom(toks, i, p, depth) || i != toks.size()) return false;
    return true;
  }

  // Reads commands separated by "|" and stops at a ")" or at the end of the tokens without
  // consuming the ")". The caller checks which of the two it was, since only a nested pipeline may
  // end at a parenthesis.
  bool pipelineFrom(const std::vector<std::string>& toks, std::size_t& i, Pipeline& p, std::size_t depth) {
    if (depth > kMaxTemplateDepth) return false;
    for (;;) {
      Command cmd;
      while (i < toks.size() && toks[i] != "|" && toks[i] != ")") {
        Operand op;
        std::size_t at = i;
        if (!operand(toks, i, op, depth)) {
          // A failed nested pipeline may have moved on; a function name is judged where it began.
          i = at;
          // A bare word in first place names a function.
          if (cmd.func.empty() && cmd.args.empty() && isFunc(toks[i])) {
            cmd.func = toks[i++];
            continue;
          }
          return false;
        }
        cmd.args.push_back(std::move(op));
      }
      // Without a function a command is one value: ". ." and an empty part between two bars are
      // refused. Argument counts of functions are checked later, in Exec::call.
      if (cmd.func.empty() && cmd.args.size() != 1) return false;
      p.cmds.push_back(std::move(cmd));
      if (i < toks.size() && toks[i] == "|") {
        ++i;
        continue;
      }
      return true;
    }
  }

  // Must stay in step with Exec::call: a name added here alone parses but then fails at run time.
  static bool isFunc(std::string_view w) {
    return w == "index" || w == "len" || w == "print" || w == "html" || w == "not" || w == "and" || w == "or" ||
           w == "eq" || w == "ne";
  }

  // Turns ".a.b" into "a" and "b". Each name needs a leading dot and at least one letter, digit or
  // underscore, so "..a" and ".a." are refused. An empty input is valid and adds no names.
  static bool splitFields(std::string_view s, std::vector<std::string>& out) {
    while (!s.empty()) {
      if (s[0] != '.') return false;
      s.remove_prefix(1);
      std::size_t j = s.find('.');
      std::string_view name = s.substr(0, j);
      if (name.empty()) return false;
      for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
      out.emplace_back(name);
      s = j == std::string_view::npos ? std::string_view{} : s.substr(j);
    }
    return true;
  }

  // Reads one operand and, on success, leaves i just after it. Failure is also how a function name
  // is recognised: pipelineFrom resets i and looks the word up.
  bool operand(const std::vector<std::string>& toks, std::size_t& i, Operand& op, std::size_t depth) {
    const std::string& t = toks[i];
    if (t == "(") {
      auto p = std::make_shared<Pipeline>();
      ++i;
      if (!pipelineFrom(toks, i, *p, depth + 1) || i >= toks.size() || toks[i] != ")") return false;
      ++i;
      op.kind = Operand::Kind::kPipe;
      op.pipe = std::move(p);
      if (i < toks.size() && toks[i][0] == '\x01') {
        if (!splitFields(std::string_view(toks[i]).substr(1), op.fields)) return false;
        ++i;
      }
      return true;
    }
    // A marked member token belongs directly behind a ")", where the branch above consumes it;
    // elsewhere it is not an operand.
    if (t[0] == '\x01') return false;
    if (t == ".") {
      op.kind = Operand::Kind::kDot;
    } else if (t[0] == '.') {
      op.kind = Operand::Kind::kField;
      if (!splitFields(t, op.fields)) return false;
    } else if (t[0] == '$') {
      op.kind = Operand::Kind::kVar;
      // "$" alone is the root data. What follows must start with a dot, so "$.a" is accepted and
      // "$x" is not.
      if (t != "$" && !splitFields(std::string_view(t).substr(1), op.fields)) return false;
    } else if (t[0] == '"') {
      // Reading the quoted token as JSON resolves its escapes, so the escapes allowed are those of
      // JSON.
      auto v = json::ParseAny(t);
      if (!v || !v->is_string()) return false;
      op.literal = std::move(*v);
    } else if (t[0] == '`') {
      op.literal = t.substr(1, t.size() - 2);
    } else if (t == "true" || t == "false") {
      op.literal = t == "true";
    } else if (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '-') {
      char* end = nullptr;
      // strtoll reports overflow through errno and does not clear it on success, so it must be
      // zero beforehand. The end check refuses "3x", "1.5" and a lone "-".
      errno = 0;
      long long v = std::strtoll(t.c_str(), &end, 10);
      if (errno != 0 || end != t.c_str() + t.size()) return false;
      op.literal = static_cast<int64_t>(v);
    } else {
      return false;
    }
    ++i;
    return true;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  // Kept in the parser, not in parseList, because the text to trim may be read by another nesting
  // level, as after {{if .x -}}.
  bool trimNext_ = false;
};

// Abandons execution from any depth; ProcessString catches it and returns the template text
// unchanged.
struct ExecError {};

// Truth as templates see it: false, 0, "", null and empty lists/maps are false.
bool truth(const json::Any& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

// Strings print without quotes and null prints as nothing; other values print as compact JSON, or
// as nothing when they cannot be dumped.
std::string plain(const json::Any& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  auto d = json::Dump(v);
  return d ? *d : "";
}

// A NUL cannot stand in HTML: it shows as U+FFFD.
void htmlEscape(std::string& out, std::string_view s) {
  base::AppendHtmlEscaped(out, s, {.nulAsReplacement = true});
}

// Evaluates parsed nodes and appends the result to out. It holds references to the root data and
// the output, so both must outlive it. dot changes inside range and with, while root_ stays the
// same for "$".
class Exec {
 public:
  Exec(const json::Any& root, std::string& out) : root_(root), out_(out) {}

  void Run(const Nodes& nodes, const json::Any& dot, std::size_t depth) {
    if (depth > kMaxTemplateDepth) throw ExecError{};
    for (const auto& n : nodes) {
      switch (n.kind) {
        case Node::Kind::kText: out_ += n.text; break;
        // The values of actions are HTML-escaped, while the template's own text above is copied as
        // it is.
        case Node::Kind::kAction: htmlEscape(out_, plain(pipe(n.pipe, dot, depth))); break;
        case Node::Kind::kIf: {
          bool t = truth(pipe(n.pipe, dot, depth));
          Run(t ? n.body : n.elseBody, dot, depth + 1);
          break;
        }
        case Node::Kind::kWith: {
          json::Any v = pipe(n.pipe, dot, depth);
          if (truth(v)) {
            // Inside the body dot is the tested value; the else branch below keeps the outer dot.
            Run(n.body, v, depth + 1);
          } else {
            Run(n.elseBody, dot, depth + 1);
          }
          break;
        }
        case Node::Kind::kRange: {
          json::Any v = pipe(n.pipe, dot, depth);
          // Null counts as an empty list and takes the else branch; a string, number or boolean
          // cannot be iterated and fails the template.
          if (!v.is_null() && !v.is_array() && !v.is_object()) throw ExecError{};
          if (v.is_null() || v.empty()) {
            Run(n.elseBody, dot, depth + 1);
            break;
          }
          // For an object this visits the member values, not the keys.
          for (const auto& e : v) {
            if (out_.size() > kMaxOutput) throw ExecError{};
            Run(n.body, e, depth + 1);
          }
          break;
        }
      }
      if (out_.size() > kMaxOutput) throw ExecError{};
    }
  }

 private:
  // 1 << 20 is 1048576 bytes. The size is tested after each node, so the output can pass the limit
  // by one node's text before execution stops.
  static constexpr std::size_t kMaxOutput = 1 << 20;

  // A missing member gives null, and null stays null through the rest of the chain, so .a.b with
  // no a prints nothing. Asking a member of a string, number, boolean or list fails the template.
  static json::Any fields(json::Any v, const std::vector<std::string>& names) {
    for (const auto& f : names) {
      if (v.is_null()) return v;
      if (!v.is_object()) throw ExecError{};
      auto it = v.find(f);
      // The conditional makes a copy of the member before v, which owns it, is overwritten.
      v = it == v.end() ? json::Any() : *it;
    }
    return v;
  }

  json::Any operand(const Operand& op, const json::Any& dot, std::size_t depth) {
    switch (op.kind) {
      case Operand::Kind::kLiteral: return op.literal;
      case Operand::Kind::kDot: return dot;
      case Operand::Kind::kField: return fields(dot, op.fields);
      case Operand::Kind::kVar: return fields(root_, op.fields);
      case Operand::Kind::kPipe: return fields(pipe(*op.pipe, dot, depth + 1), op.fields);
    }
    return {};
  }

  static bool equal(const json::Any& a, const json::Any& b) {
    // Two numbers compare by value whatever their stored type, so 1 equals 1.0; other values must
    // match in type too.
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
  }

  // Arguments arrive already evaluated, with a piped value last. A wrong count or type throws,
  // which makes the whole template come back as text.
  json::Any call(const Command& c, std::vector<json::Any> args) {
    const std::string& f = c.func;
    if (f == "index") {
      if (args.empty()) throw ExecError{};
      json::Any v = args[0];
      // Each further argument goes one level deeper: on [{"name":"x"}], index . 0 "name" takes the
      // object, then "x". A position out of range fails, while an absent member gives null.
      for (std::size_t i = 1; i < args.size(); ++i) {
        const auto& k = args[i];
        if (v.is_array() && k.is_number_integer()) {
          int64_t n = k.get<int64_t>();
          if (n < 0 || static_cast<std::size_t>(n) >= v.size()) throw ExecError{};
          v = json::Any(v[static_cast<std::size_t>(n)]);
        } else if (v.is_object() && k.is_string()) {
          auto it = v.find(k.get<std::string>());
          v = it == v.end() ? json::Any() : *it;
        } else {
          throw ExecError{};
        }
      }
      return v;
    }
    if (f == "len") {
      if (args.size() != 1) throw ExecError{};
      const auto& v = args[0];
      // Counts bytes, not characters, so a letter that takes two bytes in UTF-8 counts as 2.
      if (v.is_string()) return static_cast<int64_t>(v.get_ref<const std::string&>().size());
      if (v.is_array() || v.is_object()) return static_cast<int64_t>(v.size());
      throw ExecError{};
    }
    if (f == "print" || f == "html") {
      std::string s;
      for (std::size_t i = 0; i < args.size(); ++i) {
        // A blank goes between two arguments when neither is a string: print 1 2 "a" gives "1 2a".
        if (i && !args[i].is_string() && !args[i - 1].is_string()) s += ' ';
        s += plain(args[i]);
      }
      if (f == "html") {
        std::string e;
        htmlEscape(e, s);
        return e;
      }
      return s;
    }
    if (f == "not") {
      if (args.size() != 1) throw ExecError{};
      return !truth(args[0]);
    }
    if (f == "and" || f == "or") {
      if (args.empty()) throw ExecError{};
      // Returns the deciding argument itself, not a boolean: and 1 0 2 gives 0, or 0 "" 5 gives 5,
      // and with none deciding the last one is returned. All arguments were evaluated before, so
      // an error in a later one is not skipped.
      for (const auto& a : args)
        if (truth(a) != (f == "and")) return a;
      return args.back();
    }
    if (f == "eq" || f == "ne") {
      if (args.size() < 2) throw ExecError{};
      bool any = false;
      // The first argument is compared with each of the others: eq 1 2 1 is true, and ne is true
      // when none of them matches.
      for (std::size_t i = 1; i < args.size(); ++i) any = any || equal(args[0], args[i]);
      return f == "eq" ? any : !any;
    }
    throw ExecError{};
  }

  json::Any pipe(const Pipeline& p, const json::Any& dot, std::size_t depth) {
    if (depth > kMaxTemplateDepth) throw ExecError{};
    json::Any prev;
    // A separate flag is needed because null is a possible result and must still be passed on to
    // the next command.
    bool havePrev = false;
    for (const auto& c : p.cmds) {
      std::vector<json::Any> args;
      for (const auto& a : c.args) args.push_back(operand(a, dot, depth));
      // The piped value goes last, so .n | eq 1 calls eq with 1 and then n.
      if (havePrev) args.push_back(std::move(prev));
      if (c.func.empty()) {
        if (args.size() != 1) throw ExecError{};  // a value cannot take a piped argument
        prev = std::move(args[0]);
      } else {
        prev = call(c, std::move(args));
      }
      havePrev = true;
    }
    return prev;
  }

  const json::Any& root_;
  std::string& out_;
};

}  // namespace

// Parses and runs a template, and gives back the given text unchanged if either step fails. Output
// is gathered separately, so a failure halfway leaves no partial result.
std::string ProcessString(std::string_view text, const json::Any& data) {
  Nodes nodes;
  if (!Parser(text).Parse(nodes)) return std::string(text);
  std::string out;
  try {
    // The data serves both as the root for "$" and as the first dot.
    Exec(data, out).Run(nodes, data, 0);
  } catch (const ExecError&) {
    return std::string(text);
  } catch (const std::exception&) {
    // Covers exceptions of the JSON and standard libraries, which are not ExecError, so they do
    // not reach the caller from here.
    return std::string(text);
  }
  return out;
}

}  // namespace ordanix::i18n
