// XML-RPC requests and replies on pugixml: the reply is checked as text (UTF-8,
// XML characters), parsed by pugixml, then walked into a Value built in place.
//
// A 64 KiB reply makes some 400 KiB of pugixml nodes: taken from the heap and
// given back on every reply, that memory cost more in page faults than the parse
// itself. So a thread keeps the node pages of its last documents and its copy of
// the reply text for the next one.
#include "rpcs/xmlrpc.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "base/json.h"
#include "base/json_escape.h"

namespace ordanix::rpcs::xmlrpc {
namespace {

// pugixml's memory, with the pages of documents (32 KiB and a small header)
// kept per thread. The size of a block sits in front of it, as pugixml frees
// without one.
constexpr size_t kBlockHeader = alignof(std::max_align_t);
constexpr size_t kPageMin = 32u << 10;
constexpr size_t kPageBlock = (33u << 10) - kBlockHeader;  // what a kept page can hold

struct PageCache {
  std::array<void*, 16> pages{};  // at most 528 KiB per thread
  size_t count = 0;
  bool gone = false;  // the thread is ending: free at once
  ~PageCache() {
    for (size_t i = 0; i < count; ++i) std::free(static_cast<char*>(pages[i]) - kBlockHeader);
    count = 0;
    gone = true;
  }
};
thread_local PageCache tPages;

// What the document of the parse running on this thread may still take; pugixml
// fails with "out of memory" beyond it. Outside a parse there is no bound.
constexpr size_t kNoBound = SIZE_MAX;
thread_local size_t tDomLeft = kNoBound;

bool TakeDom(size_t bytes) {
  if (tDomLeft == kNoBound) return true;
  if (bytes > tDomLeft) return false;
  tDomLeft -= bytes;
  return true;
}

void* PugiAllocate(size_t size) {
  const bool page = size >= kPageMin && size <= kPageBlock;
  const size_t room = page ? kPageBlock : size;
  if (!TakeDom(room + kBlockHeader)) return nullptr;
  if (page && tPages.count > 0 && !tPages.gone) return tPages.pages[--tPages.count];
  auto* raw = static_cast<char*>(std::malloc(room + kBlockHeader));
  if (!raw) return nullptr;
  std::memcpy(raw, &room, sizeof room);
  return raw + kBlockHeader;
}

void PugiDeallocate(void* ptr) {
  if (!ptr) return;
  char* raw = static_cast<char*>(ptr) - kBlockHeader;
  size_t room = 0;
  std::memcpy(&room, raw, sizeof room);
  if (room == kPageBlock && !tPages.gone && tPages.count < tPages.pages.size()) {
    tPages.pages[tPages.count++] = ptr;
    return;
  }
  std::free(raw);
}

void UsePageCache() {
  // Process-wide in pugixml; this codec is its only user.
  static std::once_flag once;
  std::call_once(once, [] { pugi::set_memory_management_functions(PugiAllocate, PugiDeallocate); });
}

// The thread's copy of the reply, parsed in place; a reply above 1 MiB gets a
// copy of its own so that no thread holds on to a large one.
constexpr size_t kScratchKept = 1u << 20;
thread_local std::string tScratch;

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

// Character data of a scalar element: most hold one text node, whose text is
// returned as it is; several are joined in `buf`. Element children are an error.
Status TextOf(const pugi::xml_node& node, std::string& buf, std::string_view& out) {
  auto child = node.first_child();
  if (!child) {
    out = {};
    return {};
  }
  auto next = child.next_sibling();
  const auto type = child.type();
  if (!next && (type == pugi::node_pcdata || type == pugi::node_cdata)) {
    out = child.value();
    return {};
  }
  buf.clear();
  for (; child; child = child.next_sibling()) {
    switch (child.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        buf += child.value();
        break;
      case pugi::node_element:
        return Fail(fmt::format("unexpected element <{}> inside <{}>", child.name(), node.name()));
      default:
        break;
    }
  }
  out = buf;
  return {};
}

Status TextInto(const pugi::xml_node& node, std::string& out) {
  std::string_view text;
  if (auto st = TextOf(node, out, text); !st) return st;
  if (text.data() != out.data()) out.assign(text);
  return {};
}

size_t CountElements(const pugi::xml_node& node) {
  size_t n = 0;
  for (auto child = node.first_child(); child; child = child.next_sibling()) n += child.type() == pugi::node_element;
  return n;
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

// What the values built from one reply may still take (their records and
// texts); a reply that would cost more is refused before it is built.
struct Cost {
  size_t left;
  size_t bound;
  Status Take(size_t bytes) {
    if (bytes > left) return Fail(fmt::format("reply would take more than {} bytes to hold", bound));
    left -= bytes;
    return {};
  }
};

Status ParseValueInto(const pugi::xml_node& valueNode, int depth, Value& out, Cost& cost);

// Members and items are built in place: a reply of many members then costs no
// moves of whole values.
Status ParseStruct(const pugi::xml_node& node, Value& out, int depth, Cost& cost) {
  out.kind = Value::Kind::Struct;
  const size_t n = CountElements(node);
  if (auto st = cost.Take(n * sizeof(Member)); !st) return st;
  out.members.reserve(n);
  for (auto m = node.first_child(); m; m = m.next_sibling()) {
    if (m.type() != pugi::node_element) continue;
    if (std::strcmp(m.name(), "member") != 0) return Fail(fmt::format("unexpected element <{}> in <struct>", m.name()));
    // The first <name> and the first <value>, in one pass over the children.
    pugi::xml_node nameNode, valueNode;
    for (auto c = m.first_child(); c && !(nameNode && valueNode); c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const char* n = c.name();
      if (!nameNode && std::strcmp(n, "name") == 0) {
        nameNode = c;
      } else if (!valueNode && std::strcmp(n, "value") == 0) {
        valueNode = c;
      }
    }
    if (!nameNode || !valueNode) return Fail("struct member without name or value");
    Member& member = out.members.emplace_back();
    if (auto st = TextInto(nameNode, member.name); !st) return st;
    if (auto st = cost.Take(member.name.size()); !st) return st;
    if (auto st = ParseValueInto(valueNode, depth + 1, member.value, cost); !st) return st;
  }
  return {};
}

Status ParseArray(const pugi::xml_node& node, Value& out, int depth, Cost& cost) {
  out.kind = Value::Kind::Array;
  auto data = node.child("data");
  if (!data) return Fail("array without data");
  const size_t n = CountElements(data);
  if (auto st = cost.Take(n * sizeof(Value)); !st) return st;
  out.items.reserve(n);
  for (auto v = data.first_child(); v; v = v.next_sibling()) {
    if (v.type() != pugi::node_element) continue;
    if (std::strcmp(v.name(), "value") != 0) return Fail(fmt::format("unexpected element <{}> in <data>", v.name()));
    if (auto st = ParseValueInto(v, depth + 1, out.items.emplace_back(), cost); !st) return st;
  }
  return {};
}

Status StringInto(const pugi::xml_node& node, Value& out, Cost& cost) {
  out.kind = Value::Kind::String;
  if (auto st = TextInto(node, out.text); !st) return st;
  return cost.Take(out.text.size());
}

Status ParseValueInto(const pugi::xml_node& valueNode, int depth, Value& out, Cost& cost) {
  if (depth > kMaxValueDepth) return Fail(fmt::format("reply nests deeper than {} levels", kMaxValueDepth));
  auto typed = FirstElement(valueNode);
  if (!typed) return StringInto(valueNode, out, cost);  // <value>text</value> is a string
  const std::string_view type = typed.name();
  if (type == "struct") return ParseStruct(typed, out, depth, cost);
  if (type == "array") return ParseArray(typed, out, depth, cost);
  if (type == "nil" || type == "ex:nil") {
    out.kind = Value::Kind::Nil;
    return {};
  }
  if (type == "string") return StringInto(typed, out, cost);
  std::string buf;
  std::string_view text;
  if (auto st = TextOf(typed, buf, text); !st) return st;
  if (type == "int" || type == "i4" || type == "i8" || type == "i2" || type == "i1") {
    auto v = ParseInteger(text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.kind = Value::Kind::Int;
    out.integer = *v;
  } else if (type == "boolean") {
    const auto t = Trim(text);
    out.kind = Value::Kind::Bool;
    if (t == "1" || t == "true") {
      out.boolean = true;
    } else if (t == "0" || t == "false") {
      out.boolean = false;
    } else {
      return Fail(fmt::format("invalid boolean \"{}\"", t.substr(0, 40)));
    }
  } else if (type == "double") {
    auto v = ParseDouble(text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.kind = Value::Kind::Double;
    out.number = *v;
  } else if (type == "base64") {
    if (auto st = cost.Take(text.size()); !st) return st;
    auto v = CleanBase64(text);
    if (!v) return std::unexpected(std::move(v.error()));
    out.kind = Value::Kind::Base64;
    out.text = std::move(*v);
  } else if (type == "dateTime.iso8601") {
    if (auto st = cost.Take(text.size()); !st) return st;
    out.kind = Value::Kind::DateTime;
    out.text = std::string(Trim(text));
  } else {
    return Fail(fmt::format("unknown value type <{}>", std::string_view(type).substr(0, 40)));
  }
  return {};
}

Result<Value> ParseValue(const pugi::xml_node& valueNode, int depth, Cost& cost) {
  Value out;
  if (auto st = ParseValueInto(valueNode, depth, out, cost); !st) return std::unexpected(std::move(st.error()));
  return out;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  base::AppendJsonEscaped(out, s, base::InvalidUtf8::kReplace);
  out += '"';
}

// Written straight from the values: no JSON tree of the whole reply beside them.
Status AppendJson(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Nil: out += "null"; return {};
    case Value::Kind::String:
    case Value::Kind::Base64:
    case Value::Kind::DateTime: AppendJsonString(out, v.text); return {};
    case Value::Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.integer); return {};
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; return {};
    case Value::Kind::Double: {
      if (!std::isfinite(v.number)) return Fail("reply holds a double that JSON cannot carry (NaN or infinite)");
      auto text = json::Dump(json::Any(v.number));
      if (!text) return std::unexpected(std::move(text.error()));
      out += *text;
      return {};
    }
    case Value::Kind::Struct: {
      // Keys ascending; of a repeated name the last member counts.
      std::vector<const Member*> order;
      order.reserve(v.members.size());
      for (const Member& m : v.members) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
      out += '{';
      bool first = true;
      for (size_t i = 0; i < order.size(); ++i) {
        if (i + 1 < order.size() && order[i + 1]->name == order[i]->name) continue;
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, order[i]->name);
        out += ':';
        if (auto st = AppendJson(out, order[i]->value); !st) return st;
      }
      out += '}';
      return {};
    }
    case Value::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        if (auto st = AppendJson(out, v.items[i]); !st) return st;
      }
      out += ']';
      return {};
    }
  }
  out += "null";
  return {};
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

namespace {

// Bytes that go into a request text as they are.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '&' && c != '<' && c != '>';
  plain['\n'] = plain['\t'] = true;
  return plain;
}();

// Whether any of eight bytes is a control, not ASCII, or one of & < >.
bool AnyNotPlain(uint64_t w) {
  constexpr uint64_t kOnes = ~0ULL / 255, kHigh = kOnes * 0x80;
  auto zeroByte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | zeroByte(w ^ (kOnes * '&')) | zeroByte(w ^ (kOnes * '<')) |
          zeroByte(w ^ (kOnes * '>'))) != 0;
}

void AppendEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;  // copy runs of characters that need nothing in one go, eight bytes at a time where it can
    while (run + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + run, 8);
      if (AnyNotPlain(w)) break;
      run += 8;
    }
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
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
      default: out += "\xEF\xBF\xBD";  // other C0 controls
    }
    ++i;
  }
}

}  // namespace

void EncodeCallInto(std::string& out, std::string_view method, std::string_view stringParam) {
  static constexpr std::string_view kHead = "<?xml version=\"1.0\"?>\n<methodCall><methodName>";
  static constexpr std::string_view kMiddle = "</methodName><params><param><value><string>";
  static constexpr std::string_view kTail = "</string></value></param></params></methodCall>";
  out.clear();
  out.reserve(kHead.size() + kMiddle.size() + kTail.size() + method.size() + stringParam.size() + 16);
  out += kHead;
  AppendEscaped(out, method);
  out += kMiddle;
  AppendEscaped(out, stringParam);
  out += kTail;
}

std::string EncodeCall(std::string_view method, std::string_view stringParam) {
  std::string out;
  EncodeCallInto(out, method, stringParam);
  return out;
}

Result<Value> ParseResponse(std::string_view body) {
  Value out;
  if (auto st = ParseResponseInto(body, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

namespace {

// pugixml's nodes for the reply on this thread are bounded while the guard lives.
class DomBound {
 public:
  explicit DomBound(size_t bytes) { tDomLeft = bytes; }
  ~DomBound() { tDomLeft = kNoBound; }
  DomBound(const DomBound&) = delete;
  DomBound& operator=(const DomBound&) = delete;
};

void Clear(Value& out) {
  out.kind = Value::Kind::Nil;
  out.text.clear();
  out.integer = 0;
  out.boolean = false;
  out.number = 0;
  out.members.clear();
  out.items.clear();
}

// Parses the checked text at `data` (overwritten) into `out`.
Status ParseText(char* data, size_t size, Value& out, bool scalarWanted) {
  UsePageCache();
  const ParseBounds bounds = BoundsFor(size, scalarWanted);
  Cost cost{bounds.valueBytes, bounds.valueBytes};
  DomBound dom(bounds.documentBytes);
  pugi::xml_document doc;
  const auto parsed =
      doc.load_buffer_inplace(data, size, pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_utf8);
  if (parsed.status == pugi::status_out_of_memory) {
    return Fail(fmt::format("reply would take more than {} bytes to parse", bounds.documentBytes));
  }
  if (!parsed) return Fail(fmt::format("malformed XML reply: {} at offset {}", parsed.description(), parsed.offset));
  auto root = doc.document_element();
  if (std::strcmp(root.name(), "methodResponse") != 0) {
    return Fail(fmt::format("reply is not a methodResponse (root <{}>)", std::string_view(root.name()).substr(0, 40)));
  }
  auto top = FirstElement(root);
  if (std::strcmp(top.name(), "fault") == 0) {
    auto fv = top.child("value");
    if (!fv) return Fail("fault without value");
    auto fault = ParseValue(fv, 1, cost);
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
  return ParseValueInto(value, 1, out, cost);
}

}  // namespace

ParseBounds BoundsFor(size_t replyBytes, bool scalarWanted) {
  constexpr size_t kSlack = 256u << 10;
  // A text or integer reply is a handful of elements around its value; any
  // value may be a struct of many small members, whose nodes and records cost
  // several times their text.
  if (scalarWanted) return ParseBounds{replyBytes / 2 + kSlack, replyBytes + kSlack};
  return ParseBounds{kAnyDocumentFactor * replyBytes + kSlack, kAnyValueFactor * replyBytes + kSlack};
}

Status ParseResponseInto(std::string_view body, Value& out) {
  Clear(out);
  std::string why;
  if (!CheckXmlText(body, why)) return Fail(why);
  std::string own;
  std::string& scratch = body.size() <= kScratchKept ? tScratch : own;
  scratch.assign(body);
  return ParseText(scratch.data(), scratch.size(), out, false);
}

Status ParseResponseInPlace(std::string& body, Value& out, bool scalarWanted) {
  Clear(out);
  std::string why;
  if (!CheckXmlText(body, why)) return Fail(why);
  return ParseText(body.data(), body.size(), out, scalarWanted);
}

Result<std::string> ToJson(const Value& value) {
  std::string out;
  if (auto st = AppendJson(out, value); !st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace ordanix::rpcs::xmlrpc
