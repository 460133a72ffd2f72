// Parsing, dumping and the scalar writers behind common/json.h.
#include "common/json.h"

#include <charconv>
#include <cstring>

namespace ordanix::json {

bool KeyFolds(std::string_view key, std::string_view name) {
  auto upper = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; };
  size_t i = 0, j = 0;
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
  return i == key.size() && j == name.size();
}

namespace {

// Builds a Node tree from nlohmann's SAX events, keeping duplicate keys and
// refusing nesting deeper than kMaxDepth.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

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
  bool number_unsigned(json_t::number_unsigned_t v) {
    Node* n = Place(Node::Type::Uint);
    n->u = v;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n->type = Node::Type::Int;
      n->i = static_cast<int64_t>(v);
    }
    return true;
  }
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto pos = error.find("] "); error.starts_with("[json.exception") && pos != std::string::npos) {
      error.erase(0, pos + 2);
    }
    return false;
  }

 private:
  Node* Place(Node::Type type) {
    Node* n = &root;
    if (!stack_.empty()) {
      stack_.back()->items.emplace_back();
      n = &stack_.back()->items.back();
    }
    n->type = type;
    return n;
  }
  bool Open(Node::Type type) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    stack_.push_back(Place(type));
    return true;
  }

  // Innermost open container last; an open container is never moved while open,
  // because only the innermost one grows.
  std::vector<Node*> stack_;
};

// Frees a tree without recursion (a deep tree must not exhaust the stack).
void FreeFlat(Node& root) {
  std::vector<Node> pending;
  pending.swap(root.items);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n.items) pending.push_back(std::move(c));
  }
}

}  // namespace

Result<Node> Parse(std::string_view text) {
  std::string repaired;
  std::string_view valid = text;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    valid = repaired;
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(valid.data(), valid.data() + valid.size(), &builder);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) {
    FreeFlat(builder.root);
    return Fail("json: " + (builder.error.empty() ? std::string("unreadable text") : builder.error));
  }
  return std::move(builder.root);
}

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
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

namespace detail {

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t len = Utf8SequenceLength(s.substr(i));
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void WriteInt(std::string& out, int64_t v) {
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
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void WriteAny(std::string& out, const Any& v) {
  auto text = Dump(v);
  out += text ? *text : std::string("null");
}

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

void SetError(ReadError& err, std::string_view where, std::string text) {
  if (!err.text.empty()) return;
  err.text = where.empty() ? std::move(text) : "\"" + std::string(where) + "\": " + text;
}

}  // namespace detail
}  // namespace ordanix::json
