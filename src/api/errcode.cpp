// The envelope, the error value and their JSON and XML forms.
#include "api/errcode.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/escape.h"

namespace ordanix::errcode {

// Builds API answers from an error value and writes them as compact JSON, indented JSON or XML. A
// code row makes an err with New, the With calls add a cause, payload, id and variables, and
// ToApiResponse translates the message and copies the rest into the envelope the writers encode.
// WithSubRs encodes a sub-error's envelope when it is added, so later changes to that sub-error do
// not reach the lists. A payload tree that cannot be dumped fails the writers; ToString and the
// list items then put a fixed text in its place.
Payload Payload::FromAny(json::Any value) {
  Payload p;
  if (value.is_object()) {
    p.kind_ = Kind::kMap;
    for (auto& [k, v] : value.items()) {
      Payload m;
      m.kind_ = Kind::kTree;
      m.tree_ = std::move(v);
      p.map_.emplace(k, std::move(m));
    }
    return p;
  }
  p.kind_ = Kind::kTree;
  p.tree_ = std::move(value);
  return p;
}

Payload Payload::FromMap(Map m) {
  Payload p;
  p.kind_ = Kind::kMap;
  p.map_ = std::move(m);
  return p;
}

Payload Payload::FromList(List l) {
  Payload p;
  p.kind_ = Kind::kList;
  p.list_ = std::move(l);
  return p;
}

// Builds the text recursively: a map or list asks each member for its own text, and the first
// failure ends the whole call, so no partial JSON gets out.
Result<std::string> Payload::Text() const {
  switch (kind_) {
    case Kind::kRaw: return raw_;
    case Kind::kTree: return json::Dump(tree_);
    case Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, v] : map_) {
        auto t = v.Text();
        if (!t) return t;
        // The opening bracket is the one character present before the first member, so a size
        // above 1 means a member has been written and a comma is due.
        if (out.size() > 1) out += ',';
        out += json::Write(k);
        out += ':';
        out += *t;
      }
      out += '}';
      return out;
    }
    case Kind::kList: {
      std::string out = "[";
      for (const auto& v : list_) {
        auto t = v.Text();
        if (!t) return t;
        if (out.size() > 1) out += ',';
        out += *t;
      }
      out += ']';
      return out;
    }
  }
  // Satisfies the compiler after a switch whose cases all return; an enum variable may hold a
  // value outside its enumerators.
  return raw_;
}

namespace {

void appendString(std::string& out, std::string_view s) { out += json::Write(s); }

}  // namespace

Result<std::string> ApiResponse::Json() const {
  std::string out = "{";
  bool first = true;
  // Puts the comma before a key instead of after a value, so optional members can drop out without
  // leaving a stray comma. With no id and no error, "code" becomes the first key.
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    appendString(out, k);
    out += ':';
  };
  if (ID) {
    key("id");
    appendString(out, *ID);
  }
  if (!Error.empty()) {
    key("error");
    appendString(out, Error);
  }
  key("code");
  out += std::to_string(Code);
  key("message");
  appendString(out, Message);
  if (Data) {
    // Data is encoded before its key is written, and a failure drops the whole envelope instead of
    // sending it without the member.
    auto text = Data->Text();
    if (!text) return std::unexpected(std::move(text.error()));
    key("data");
    out += *text;
  }
  out += '}';
  return out;
}

Result<std::string> ApiResponse::IndentedJson() const {
  auto compact = Json();
  if (!compact) return compact;
  std::string out = IndentJson(*compact);
  out += '\n';
  return out;
}

Result<std::string> ApiResponse::Xml() const {
  std::string out = "<ApiResponse>";
  auto elem = [&](std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    // Only the text is escaped; element names go in as given and must be valid XML names. For data
    // this escapes the JSON text, so its quotes and angle brackets cannot be read as markup.
    base::AppendHtmlEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
  };
  if (ID) elem("id", *ID);
  if (!Error.empty()) elem("error", Error);
  elem("code", std::to_string(Code));
  elem("message", Message);
  if (Data) {
    auto text = Data->Text();
    if (!text) return std::unexpected(std::move(text.error()));
    elem("data", *text);
  }
  out += "</ApiResponse>";
  return out;
}

// A cause whose text is empty is written as "" and is read back by FromJson as no cause.
std::string WrapError::Json() const { return cause_ ? json::Write(cause_->Text()) : "null"; }

Result<WrapError> WrapError::FromJson(std::string_view text) {
  auto v = json::ParseAny(text);
  if (!v) return std::unexpected(std::move(v.error()));
  // A null and an empty string both give a value without a cause, so the callers' HasCause is
  // false for either.
  if (v->is_null()) return WrapError{};
  if (!v->is_string()) return Fail("json: cannot read a " + std::string(v->type_name()) + " as an error text",
                                   ErrorKind::kInvalidInput);
  std::string s = v->get<std::string>();
  if (s.empty()) return WrapError{};
  return WrapError{ordanix::Error(std::move(s))};
}

Option WithData(Payload payload) {
  // The lambda is not mutable, so its captured payload is const and gets copied out; one Option
  // can therefore be applied to several errors.
  return [p = std::move(payload)](err& e) { e.Data = p; };
}

Option WithCause(ordanix::Error cause) {
  return [c = std::move(cause)](err& e) { e.Errord = WrapError{c}; };
}

err& err::WithID(std::string id) {
  ID = std::move(id);
  return *this;
}

err& err::WithData(Payload payload) {
  Data = std::move(payload);
  return *this;
}

err& err::WithCause(ordanix::Error cause) {
  Errord = WrapError{std::move(cause)};
  return *this;
}

err& err::WithContext(std::shared_ptr<const i18n::Context> ctx) {
  Context = std::move(ctx);
  return *this;
}

err& err::WithVars(const i18n::Vars& vars) {
  if (!Vars) Vars.emplace();
  // Merges into the present variables: a name given again takes the new value, other names stay.
  for (const auto& [k, v] : vars) Vars->insert_or_assign(k, v);
  return *this;
}

namespace {

// An envelope as a list item; one that cannot be encoded is null.
Payload itemOf(const ApiResponse& r) {
  // The finished text is kept as a raw payload, which preserves the envelope's key order; a map
  // payload would sort the keys.
  auto text = r.Json();
  return Payload::Raw(text ? std::move(*text) : std::string("null"));
}

}  // namespace

err& err::WithSubRs(const err& sub, bool success) {
  // An error without data starts with an empty map. Data of another kind, including a raw JSON
  // object, gives no map and the call returns with nothing changed.
  if (!Data) Data = Payload::FromMap({});
  Payload::Map* m = Data->GetMap();
  if (m == nullptr) return *this;
  // A missing "fail_list" is the sign of a first call: all three lists are then set to empty, so
  // each is present in the answer even if nothing is added to it.
  if (m->find("fail_list") == m->end()) {
    for (const char* k : {"fail_list", "success_list", "all_list"}) (*m)[k] = Payload::FromList({});
  }
  // A member of that name that is not a list (from a caller's map) is replaced by one.
  auto list = [m](const char* k) {
    Payload& p = (*m)[k];
    if (!p.GetList()) p = Payload::FromList({});
    return p.GetList();
  };
  if (success) {
    list("success_list")->push_back(itemOf(sub.ToApiResponse(Context.get())));
  } else {
    list("fail_list")->push_back(itemOf(sub.ToApiResponse(Context.get())));
    if (sub.Vars) WithVars(*sub.Vars);
    else if (!Vars) Vars.emplace();
    // A failed sub-error takes over this error's cause, context, code and message key, so with
    // several failures the last one added decides them. ID is kept, and successful sub-errors
    // leave all of these alone.
    Errord = sub.Errord;
    Context = sub.Context;
    Code = sub.Code;
    MsgKey = sub.MsgKey;
  }
  list("all_list")->push_back(itemOf(sub.ToApiResponse(Context.get())));
  return *this;
}

std::string err::Translate(const i18n::Context* given) const {
  // The value's own context wins over the one passed in, which serves only when none was stored.
  const i18n::Context* ctx = Context ? Context.get() : given;
  static const i18n::Vars kNoVars;
  const i18n::Vars& vars = Vars ? *Vars : kNoVars;
  // Templates receive the variables as a list of maps, so the single map sits at index 0.
  std::array<i18n::Vars, 1> list{vars};
  if (ctx) {
    if (const std::any* t = ctx->Value("translator")) {
      // any_cast matches the exact type: a translator stored as another pointer type is passed
      // over and the language lookup below is used.
      if (const auto* tr = std::any_cast<std::shared_ptr<const i18n::Translator>>(t); tr && *tr) {
        return (*tr)->T(MsgKey, vars);
      }
    }
    std::string lang = i18n::getLanguageFromContext(ctx);
    if (!lang.empty()) return i18n::Default().TWithLang(MsgKey, lang, list);
  }
  return i18n::Default().TWithLang(MsgKey, i18n::Default().locale(), list);
}

ApiResponse err::ToApiResponse(const i18n::Context* ctx) const {
  ApiResponse r;
  r.ID = ID;
  // Without a cause this is "", which makes the JSON and XML writers leave the error member out.
  r.Error = Errord.Text();
  r.Code = Code;
  r.Message = Translate(ctx);
  r.Data = Data;
  return r;
}

std::string err::ToString(const i18n::Context* ctx) const {
  auto text = ToApiResponse(ctx).Json();
  if (text) return std::move(*text);
  // Doubled braces are fmt's escape for one brace. For code 5 the result is {"code": 5, "message":
  // "JSON marshal error"}.
  return fmt::format("{{\"code\": {}, \"message\": \"JSON marshal error\"}}", Code);
}

std::string err::Error() const {
  return fmt::format("Err - traceId {}, code: {}, message: {}, error: {}", ID, Code, Translate(nullptr),
                     Errord.Text());
}

err CodeMsg::New(const std::vector<Option>& options) const {
  err e;
  e.Code = Code;
  e.MsgKey = std::string(MsgKey);
  e.Vars.emplace();
  // Options run in the given order after the row's values are set, so an option can override them
  // and a later option overrides an earlier one.
  for (const auto& o : options) o(e);
  return e;
}

err CodeMsg::FailedWithContext(const i18n::Context*) const { return New(); }

err CodeMsg::FailedWithContext(const i18n::Context*, ordanix::Error cause) const {
  return New({errcode::WithCause(std::move(cause))});
}

ApiResponse SuccessWithContext(const i18n::Context* ctx, std::optional<Payload> payload) {
  err e = Success.New();
  e.Data = std::move(payload);
  return e.ToApiResponse(ctx);
}

// Walks the text once and tracks only strings and nesting depth, without checking the JSON.
// {"a":[1]} becomes "{", then ' "a": [' at depth 1, "1" at depth 2, and the closing brackets at
// depths 1 and 0, each on its own line.
std::string IndentJson(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  bool inString = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < in.size()) {
        out += in[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or array stays on one line. This looks at the very next character, which
        // is why the input must be compact.
        if (i + 1 < in.size() && (in[i + 1] == '}' || in[i + 1] == ']')) {
          out += in[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ordanix::errcode
