// XML-RPC requests and replies on pugixml.
#include "rpcs/xmlrpc.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/json.h"

namespace ordanix::rpcs::xmlrpc {
namespace {

// Well-formed UTF-8 and no character that XML 1.0 forbids (C0 controls other than
// tab, line feed and carriage return; U+FFFE, U+FFFF).
bool CheckXmlText(std::string_view s, std::string& why) {
  size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // Any byte >= 0x80 or < 0x20 leaves the fast path.
      if ((w & 0x8080808080808080ULL) || ((w - 0x2020202020202020ULL) & ~w & 0x8080808080808080ULL)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\r') {
        why = fmt::format("character U+{:04X} not allowed in XML at offset {}", c, i);
        return false;
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t len = json::Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      why = fmt::format("reply is not valid UTF-8 at offset {}", i);
      return false;
    }
    if (len == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        static_cast<unsigned char>(s[i + 2]) >= 0xBE) {
      why = fmt::format("character U+FFF{:X} not allowed in XML at offset {}", s[i + 2] == '\xBE' ? 0xE : 0xF, i);
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Character data of a scalar element; element children are an error.
Result<std::string> TextOf(const pugi::xml_node& node) {
  std::string out;
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        out += child.value();
        break;
      case pugi::node_element:
        return Fail(fmt::format("unexpected element <{}> inside <{}>", child.name(), node.name()));
      default:
        break;
    }
  }
  return out;
}

pugi::xml_node FirstElement(const pugi::xml_node& node) {
  for (auto child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Result<std::string> CleanBase64(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    out += ch;
  }
  size_t pad = 0;
  while (pad < out.size() && pad < 2 && out[out.size() - 1 - pad] == '=') ++pad;
  const size_t body = out.size() - pad;
  for (size_t i = 0; i < body; ++i) {
    if (!IsBase64Char(static_cast<unsigned char>(out[i]))) return Fail("invalid base64 value");
  }
  if (out.size() % 4 != 0) return Fail("invalid base64 value");
  return out;
}

Result<int64_t> ParseInteger(std::string_view raw) {
  std::string_view s = Trim(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("integer {} out of range", Trim(raw).substr(0, 40)));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail(fmt::format("invalid integer \"{}\"", Trim(raw).substr(0, 40)));
  }
  return v;
}

Result<double> ParseDouble(std::string_view raw) {
  std::string_view s = Trim(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail(fmt::format("invalid double \"{}\"", Trim(raw).substr(0, 40)));
  }
  return v;
}

Result<Value> ParseValue(const pugi::xml_node& valueNode, int depth);

Status ParseStruct(const pugi::xml_node& node, Value& out, int depth) {
  out.kind = Value::Kind::Struct;
  for (auto m = node.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element) continue;
    if (std::strcmp(m.name(), "member") != 0) return Fail(fmt::format("unexpected element <{}> in <struct>", m.name()));
    auto nameNode = m.child("name");
    auto valueNode = m.child("value");
    if (!nameNode || !valueNode) return Fail("struct member without name or value");
    auto name = TextOf(nameNode);
    if (!name) return std::unexpected(std::move(name.error()));
    auto v = ParseValue(valueNode, depth + 1);
    if (!v) return std::unexpected(std::move(v.error()));
    out.members.push_back(Member{std::move(*name), std::move(*v)});
  }
  return {};
}

Status ParseArray(const pugi::xml_node& node, Value& out, int depth) {
  out.kind = Value::Kind::Array;
  auto data = node.child("data");
  if (!data) return Fail("array without data");
  for (auto v = data.first_child(); v; v = v.next_sibling()) {
    if (v.type() != pugi::node_element) continue;
    if (std::strcmp(v.name(), "value") != 0) return Fail(fmt::format("unexpected element <{}> in <data>", v.name()));
    auto item = ParseValue(v, depth + 1);
    if (!item) return std::unexpected(std::move(item.error()));
    out.items.push_back(std::move(*item));
  }
  return {};
}

Result<Value> ParseValue(const pugi::xml_node& valueNode, int depth) {
  if (depth > kMaxValueDepth) return Fail(fmt::format("reply nests deeper than {} levels", kMaxValueDepth));
  Value out;
  auto typed = FirstElement(valueNode);
  if (!typed) {  // <value>text</value> is a string
    auto text = TextOf(valueNode);
    if (!text) return std::unexpected(std::move(text.error()));
    out.kind = Value::Kind::String;
    out.text = std::move(*text);
    return out;
  }
  const std::string_view type = typed.name();
  if (type == "struct" || type == "array") {
    auto st = type == "struct" ? ParseStruct(typed, out, depth) : ParseArray(typed, out, depth);
    if (!st) return std::unexpected(std::move(st.error()));
    return out;
  }
  if (type == "nil" || type == "ex:nil") {
    out.kind = Value::Kind::Nil;
    return out;
  }
  auto text = TextOf(typed);
  if (!text) return std::unexpected(std::move(text.error()));
  if (type == "string") {
    out.kind = Value::Kind::String;
    out.text = std::move(*text);
  } else if (type == "int" || type == "i4" || type == "i8" || type == "i2" || type == "i1") {
    auto v = ParseInteger(*text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.kind = Value::Kind::Int;
    out.integer = *v;
  } else if (type == "boolean") {
    const auto t = Trim(*text);
    out.kind = Value::Kind::Bool;
    if (t == "1" || t == "true") {
      out.boolean = true;
    } else if (t == "0" || t == "false") {
      out.boolean = false;
    } else {
      return Fail(fmt::format("invalid boolean \"{}\"", t.substr(0, 40)));
    }
  } else if (type == "double") {
    auto v = ParseDouble(*text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.kind = Value::Kind::Double;
    out.number = *v;
  } else if (type == "base64") {
    auto v = CleanBase64(*text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.kind = Value::Kind::Base64;
    out.text = std::move(*v);
  } else if (type == "dateTime.iso8601") {
    out.kind = Value::Kind::DateTime;
    out.text = std::string(Trim(*text));
  } else {
    return Fail(fmt::format("unknown value type <{}>", std::string_view(type).substr(0, 40)));
  }
  return out;
}

Result<json::Any> ToAny(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil: return json::Any(nullptr);
    case Value::Kind::String:
    case Value::Kind::Base64:
    case Value::Kind::DateTime: return json::Any(v.text);
    case Value::Kind::Int: return json::Any(v.integer);
    case Value::Kind::Bool: return json::Any(v.boolean);
    case Value::Kind::Double:
      if (!std::isfinite(v.number)) return Fail("reply holds a double that JSON cannot carry (NaN or infinite)");
      return json::Any(v.number);
    case Value::Kind::Struct: {
      json::Any o = json::Any::object();
      for (const auto& [name, member] : v.members) {
        auto m = ToAny(member);
        if (!m) return m;
        o[name] = std::move(*m);
      }
      return o;
    }
    case Value::Kind::Array: {
      json::Any a = json::Any::array();
      for (const auto& item : v.items) {
        auto m = ToAny(item);
        if (!m) return m;
        a.push_back(std::move(*m));
      }
      return a;
    }
  }
  return json::Any(nullptr);
}

}  // namespace

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Nil: return "nil";
    case Value::Kind::String: return "string";
    case Value::Kind::Int: return "int";
    case Value::Kind::Bool: return "boolean";
    case Value::Kind::Double: return "double";
    case Value::Kind::Base64: return "base64";
    case Value::Kind::DateTime: return "dateTime.iso8601";
    case Value::Kind::Struct: return "struct";
    case Value::Kind::Array: return "array";
  }
  return "value";
}

std::string EncodeCall(std::string_view method, std::string_view stringParam) {
  auto plain = [](unsigned char c) {
    return (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>') || c == '\n' || c == '\t';
  };
  auto escape = [&plain](std::string& out, std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      size_t run = i;  // copy runs of characters that need nothing in one go
      while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
      out.append(s.data() + i, run - i);
      i = run;
      if (i >= s.size()) break;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        const size_t len = json::Utf8SequenceLength(s.substr(i));
        const bool bad = len == 0 || (len == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                                      static_cast<unsigned char>(s[i + 2]) >= 0xBE);
        if (bad) {
          out += "\xEF\xBF\xBD";  // not representable in XML
          i += len == 0 ? 1 : len;
        } else {
          out.append(s.data() + i, len);
          i += len;
        }
        continue;
      }
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#xD;"; break;  // survives end-of-line normalisation
        case '\t':
        case '\n': out += static_cast<char>(c); break;
        default:
          if (c < 0x20) {
            out += "\xEF\xBF\xBD";
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
    }
  };
  std::string out;
  out.reserve(128 + method.size() + stringParam.size());
  out += "<?xml version=\"1.0\"?>\n<methodCall><methodName>";
  escape(out, method);
  out += "</methodName><params><param><value><string>";
  escape(out, stringParam);
  out += "</string></value></param></params></methodCall>";
  return out;
}

Result<Value> ParseResponse(std::string_view body) {
  std::string why;
  if (!CheckXmlText(body, why)) return Fail(why);
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                                      pugi::encoding_utf8);
  if (!parsed) return Fail(fmt::format("malformed XML reply: {} at offset {}", parsed.description(), parsed.offset));
  auto root = doc.document_element();
  if (std::strcmp(root.name(), "methodResponse") != 0) {
    return Fail(fmt::format("reply is not a methodResponse (root <{}>)", std::string_view(root.name()).substr(0, 40)));
  }
  auto top = FirstElement(root);
  if (std::strcmp(top.name(), "fault") == 0) {
    auto fv = top.child("value");
    if (!fv) return Fail("fault without value");
    auto fault = ParseValue(fv, 1);
    if (!fault) return std::unexpected(std::move(fault.error()));
    if (fault->kind != Value::Kind::Struct) return Fail("fault value is not a struct");
    int64_t code = 0;
    std::string text;
    for (const auto& [name, member] : fault->members) {
      if (name == "faultCode" && member.kind == Value::Kind::Int) code = member.integer;
      if (name == "faultString" && member.kind == Value::Kind::String) text = member.text;
    }
    return Fail(fmt::format("Fault({}): {}", code, text));
  }
  if (std::strcmp(top.name(), "params") != 0) return Fail("reply has neither params nor fault");
  auto param = top.child("param");
  auto value = param.child("value");
  if (!value) return Fail("reply carries no value");
  return ParseValue(value, 1);
}

Result<std::string> ToJson(const Value& value) {
  auto any = ToAny(value);
  if (!any) return std::unexpected(std::move(any.error()));
  return json::Dump(*any);
}

}  // namespace ordanix::rpcs::xmlrpc
