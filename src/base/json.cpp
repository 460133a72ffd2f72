// Parsing, dumping and the scalar writers behind base/json.h.
#include "base/json.h"

#include <charconv>
#include <cstring>

#include "base/json_escape.h"

namespace ordanix::json {

// Turns JSON text into a Node tree or an Any, writes an Any back as text, and supplies the
// non-template half of the record readers and writers. Parse feeds nlohmann's SAX events to
// TreeBuilder, which grows the tree through a stack of open containers; ParseAny then converts
// that tree with ToAny. The Scan functions work on a Cursor over the raw text instead: they move
// it past what they accept and return false where the tree reader has to decide. Nesting is
// limited both in TreeBuilder and in Dump, because ToAny and nlohmann's serializer recurse once
// per level.
bool KeyFolds(std::string_view key, std::string_view name) {
  auto upper = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; };
  size_t i = 0, j = 0;
  // The two indexes run apart: the Kelvin sign takes three bytes of `key` and the long s two, each
  // against one letter of `name`.
  while (i < key.size() && j < name.size()) {
    const auto c = static_cast<unsigned char>(key[i]);
    const auto want = upper(static_cast<unsigned char>(name[j]));
    if (c < 0x80) {
      if (upper(c) != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN folds with K
      if (want != 'K') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S folds with S
      if (want != 'S') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  // Both texts must be used up, or a key "na" would match the field "name".
  return i == key.size() && j == name.size();
}

namespace {

// Builds a Node tree from nlohmann's SAX events, keeping duplicate keys and
// refusing nesting deeper than kMaxDepth.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  // stack_ may hold the address of this member, so the builder must stay in place until the parse
  // is over.
  Node root;
  std::string error;

  bool null() { return Place(Node::Type::Null) != nullptr; }
  bool boolean(bool v) {
    Place(Node::Type::Bool)->boolean = v;
    return true;
  }
  bool number_integer(json_t::number_integer_t v) {
    Place(Node::Type::Int)->i = v;
    return true;
  }
  // nlohmann reports non-negative integers here. Those within the int64 range are retyped as Int,
  // so 42 arrives as Int and Uint is left for values above 9223372036854775807.
  bool number_unsigned(json_t::number_unsigned_t v) {
    Node* n = Place(Node::Type::Uint);
    n->u = v;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n->type = Node::Type::Int;
      n->i = static_cast<int64_t>(v);
    }
    return true;
  }
  // The literal is kept so that ReadInteger can quote the number in its error just as the text
  // spelled it.
  bool number_float(json_t::number_float_t v, const json_t::string_t& literal) {
    Node* n = Place(Node::Type::Float);
    n->d = v;
    n->text = literal;
    return true;
  }
  bool string(json_t::string_t& v) {
    Place(Node::Type::String)->text = std::move(v);
    return true;
  }
  bool binary(json_t::binary_t&) {
    error = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) { return Open(Node::Type::Object); }
  // Runs before the event of the key's value, which Place appends to `items`; that order keeps
  // `keys` and `items` parallel. A repeated key is simply appended again.
  bool key(json_t::string_t& k) {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Node::Type::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // The parser hands over its exception as an argument instead of throwing it. Returning false
  // ends the parse, with the message left in `error` for Parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto pos = error.find("] "); error.starts_with("[json.exception") && pos != std::string::npos) {
      error.erase(0, pos + 2);
    }
    return false;
  }

 private:
  // Appends a blank node to the innermost open container, or takes the root when none is open. The
  // pointer holds only until the next sibling is appended, as `items` may then reallocate, so
  // callers fill the node at once.
  Node* Place(Node::Type type) {
    Node* n = &root;
    if (!stack_.empty()) {
      stack_.back()->items.emplace_back();
      n = &stack_.back()->items.back();
    }
    n->type = type;
    return n;
  }
  // The depth is checked before the node is made: with 1000 containers open, the 1001st is
  // refused.
  bool Open(Node::Type type) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    // Place must run before the push, so that the new container lands in its parent and only then
    // becomes the innermost one.
    stack_.push_back(Place(type));
    return true;
  }

  // Innermost open container last; an open container is never moved while open,
  // because only the innermost one grows.
  std::vector<Node*> stack_;
};

// Frees a tree without recursion (a deep tree must not exhaust the stack).
void FreeFlat(Node& root) {
  // Descendants are moved into one flat list, so a node is destroyed only after its children have
  // been taken from it. A chain of 1000 nested arrays keeps a single node pending at a time.
  std::vector<Node> pending;
  pending.swap(root.items);
  while (!pending.empty()) {
    // Moved out of the list before its children are pushed, since a push may reallocate `pending`
    // and would leave a reference into it dangling.
    Node n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n.items) pending.push_back(std::move(c));
  }
}

}  // namespace

Result<Node> Parse(std::string_view text) {
  // `valid` may view this string, so it has to live until the parse has ended.
  std::string repaired;
  std::string_view valid = text;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    valid = repaired;
  }
  TreeBuilder builder;
  bool ok = false;
  // Syntax errors come through parse_error; the catch turns whatever is thrown instead, such as a
  // failed allocation, into an ordinary error result.
  try {
    ok = nlohmann::json::sax_parse(valid.data(), valid.data() + valid.size(), &builder);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    // A refused text may leave a tree up to kMaxDepth levels deep behind, so it is taken apart
    // without recursion here too.
    FreeFlat(builder.root);
    return Fail("json: " + (builder.error.empty() ? std::string("unreadable text") : builder.error));
  }
  // The move is spelled out because a member of a local object is not moved implicitly on return.
  return std::move(builder.root);
}

// Recurses once per level, so it relies on the depth limit under which the tree was built.
Any ToAny(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return Any(nullptr);
    case Node::Type::Bool: return Any(n.boolean);
    case Node::Type::Int: return Any(n.i);
    case Node::Type::Uint: return Any(n.u);
    case Node::Type::Float: return Any(n.d);
    case Node::Type::String: return Any(n.text);
    case Node::Type::Array: {
      Any a = Any::array();
      for (const auto& e : n.items) a.push_back(ToAny(e));
      return a;
    }
    case Node::Type::Object: {
      Any o = Any::object();
      // Assigning through operator[] lets a later duplicate replace the earlier one: {"a":1,"a":2}
      // becomes {"a":2}.
      for (size_t i = 0; i < n.items.size(); ++i) o[n.keys[i]] = ToAny(n.items[i]);
      return o;
    }
  }
  return Any(nullptr);
}

Result<Any> ParseAny(std::string_view text) {
  auto tree = Parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  Any v = ToAny(*tree);
  FreeFlat(*tree);
  return v;
}

// The root has depth 0 and a child one more than its parent. The 1000th nested array sits at depth
// 999 and passes; the 1001st, at depth 1000, fails, which is the limit TreeBuilder applies.
Result<std::string> Dump(const Any& value) {
  // nlohmann's serializer recurses: measure the depth first, without recursion.
  std::vector<std::pair<const Any*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth + 1 > kMaxDepth) return Fail("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  try {
    // An indent of -1 keeps the text on one line without spaces. The `replace` handler substitutes
    // U+FFFD where the default one would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

namespace detail {

void WriteString(std::string& out, std::string_view s) {
  out += '"';
  base::AppendJsonEscaped(out, s, base::InvalidUtf8::kReplace);
  out += '"';
}

void WriteInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, and to_chars writes no
  // terminator, so the result needs no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void WriteUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void WriteDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // to_chars gives the shortest text that reads back as the same double, at most 24 characters. A
  // whole value loses its point: 1.0 is written as 1, which the floating-point readers accept as
  // an integer literal.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// There is no way to report a failure from here, so a value nested too deeply is written as null
// and the rest of the record goes on.
void WriteAny(std::string& out, const Any& v) {
  auto text = Dump(v);
  out += text ? *text : std::string("null");
}

// Words for the error texts; the three number types share one, since JSON itself does not tell
// them apart.
std::string_view TypeName(Node::Type t) {
  switch (t) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return "boolean";
    case Node::Type::Int:
    case Node::Type::Uint:
    case Node::Type::Float: return "number";
    case Node::Type::String: return "string";
    case Node::Type::Array: return "array";
    case Node::Type::Object: return "object";
  }
  return "value";
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at p.
bool Hex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = HexDigit(p[i]);
    if (d < 0) return false;
    // Each digit shifts the earlier ones up four bits: "00e9" gives 0, 0, 0xe, then 0xe9.
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// The first byte's prefix tells the length and each following byte carries six bits: U+20AC
// becomes E2 82 AC. ScanString joins or refuses surrogates before calling this.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// The text was checked as UTF-8 before: only quotes, escapes and control
// characters need a look here.
bool ScanString(Cursor& c, std::string& buf, std::string_view& text) {
  // `c.p` is moved only on success. The first loop looks for a string without escapes, which needs
  // no copy and leaves `buf` untouched.
  const char* start = c.p;
  const char* p = start;
  while (p < c.end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  if (p < c.end && *p == '"') {
    text = std::string_view(start, static_cast<size_t>(p - start));
    c.p = p + 1;
    return true;
  }
  // Something other than a closing quote ended the first run, so the part already passed is copied
  // and decoding goes on from there: for ab\tc, `buf` starts as "ab", then gets a tab and "c".
  buf.assign(start, p);
  while (p < c.end) {
    const char ch = *p;
    if (ch == '"') {
      text = buf;
      c.p = p + 1;
      return true;
    }
    if (static_cast<unsigned char>(ch) < 0x20) return false;
    if (ch != '\\') {
      const char* run = p;
      while (p < c.end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
      buf.append(run, p);
      continue;
    }
    // A backslash as the very last byte has nothing to escape.
    if (++p >= c.end) return false;
    switch (*p++) {
      case '"': buf += '"'; break;
      case '\\': buf += '\\'; break;
      case '/': buf += '/'; break;
      case 'b': buf += '\b'; break;
      case 'f': buf += '\f'; break;
      case 'n': buf += '\n'; break;
      case 'r': buf += '\r'; break;
      case 't': buf += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        if (!Hex4(p, c.end, cp)) return false;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by an escaped low one.
          uint32_t low = 0;
          // Six characters are needed for the second escape: the backslash, the u and four digits.
          if (c.end - p < 6 || p[0] != '\\' || p[1] != 'u' || !Hex4(p + 2, c.end, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          p += 6;
          // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        AppendUtf8(buf, cp);
        break;
      }
      default: return false;
    }
  }
  return false;
}

bool ScanNumber(Cursor& c, Number& n) {
  const char* start = c.p;
  const char* p = start;
  const bool negative = p < c.end && *p == '-';
  if (negative) ++p;
  if (p >= c.end || !IsDigit(*p)) return false;
  uint64_t magnitude = 0;
  bool overflow = false;
  // Nothing may follow a leading zero in the integer part: "012" stops after the 0, and the caller
  // gives up on the "12" it finds there.
  if (*p == '0') {
    ++p;
  } else {
    for (; p < c.end && IsDigit(*p); ++p) {
      const auto d = static_cast<uint64_t>(*p - '0');
      // Tested before multiplying, as unsigned arithmetic wraps silently. After
      // 1844674407370955161 a digit 5 still fits and a 6 does not. Once the flag is set,
      // `magnitude` is no longer used.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
    }
  }
  bool fraction = false;
  if (p < c.end && *p == '.') {
    ++p;
    if (p >= c.end || !IsDigit(*p)) return false;
    while (p < c.end && IsDigit(*p)) ++p;
    // Marks the form, not the value: 1.0 and 1e3 are Float, and integer fields refuse them.
    fraction = true;
  }
  if (p < c.end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < c.end && (*p == '+' || *p == '-')) ++p;
    if (p >= c.end || !IsDigit(*p)) return false;
    while (p < c.end && IsDigit(*p)) ++p;
    fraction = true;
  }
  c.p = p;
  constexpr auto kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!fraction && !overflow) {
    // An integer that fits stays one; a larger one is read as a double, as by the tree reader.
    if (!negative) {
      if (magnitude <= kInt64Max) {
        n.type = Node::Type::Int;
        n.i = static_cast<int64_t>(magnitude);
      } else {
        n.type = Node::Type::Uint;
        n.u = magnitude;
      }
      return true;
    }
    if (magnitude <= kInt64Max + 1) {
      n.type = Node::Type::Int;
      // The magnitude of the smallest int64 is one above the largest, so it cannot be cast and
      // then negated; it gets its own case.
      n.i = magnitude == kInt64Max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
      return true;
    }
  }
  // Reached by fractions, exponents and integers beyond the 64-bit ranges. The whole literal from
  // `start`, sign included, is converted again.
  double d = 0;
  const auto r = std::from_chars(start, p, d);
  // Out of range either way (an overflow is an error, an underflow is not): the tree reader's to judge.
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
  n.type = Node::Type::Float;
  n.d = d;
  return true;
}

// On false `out` may be half built and has to be dropped by the caller. The recursion is bounded
// by the depth count in DirectArray and DirectObject.
bool ScanValue(Cursor& c, Node* out) {
  SkipSpace(c);
  if (c.p >= c.end) return false;
  const char first = *c.p;
  switch (first) {
    case 'n':
      if (out) out->type = Node::Type::Null;
      return ScanLiteral(c, "null");
    case 't':
    case 'f': {
      const bool v = first == 't';
      if (out) {
        out->type = Node::Type::Bool;
        out->boolean = v;
      }
      return ScanLiteral(c, v ? "true" : "false");
    }
    case '"': {
      ++c.p;
      if (!out) {
        std::string_view text;
        return ScanString(c, c.scratch, text);
      }
      out->type = Node::Type::String;
      std::string_view text;
      if (!ScanString(c, out->text, text)) return false;
      // A string without escapes comes back as a view of the input and must be copied; a decoded
      // one already sits in `out->text`.
      if (text.data() != out->text.data()) out->text.assign(text);
      return true;
    }
    case '[':
      if (out) out->type = Node::Type::Array;
      return DirectArray(c, [&] { return ScanValue(c, out ? &out->items.emplace_back() : nullptr); });
    case '{':
      if (out) out->type = Node::Type::Object;
      return DirectObject(c, [&](std::string_view key) {
        if (!out) return ScanValue(c, nullptr);
        out->keys.emplace_back(key);  // before the value, whose keys may reuse the scratch
        return ScanValue(c, &out->items.emplace_back());
      });
    default: {
      // Also stops a closing bracket in the place of a value, as in "[1,]".
      if (!StartsNumber(first)) return false;
      Number n;
      if (!ScanNumber(c, n)) return false;
      if (out) {
        out->type = n.type;
        out->i = n.i;
        out->u = n.u;
        out->d = n.d;
      }
      return true;
    }
  }
}

void SetError(ReadError& err, std::string_view where, std::string text) {
  // The first error stays, so a later call cannot cover the text set where reading went wrong.
  if (!err.text.empty()) return;
  err.text = where.empty() ? std::move(text) : "\"" + std::string(where) + "\": " + text;
}

}  // namespace detail
}  // namespace ordanix::json
