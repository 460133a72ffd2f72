// Answers of the REST API: the envelope ApiResponse, the version-1 header
// BaseResponse, code rows (CodeMsg) and the error value `err` that turns a row,
// a cause and a payload into a translated envelope.
//
//   auto e = errs::badRequest.FailedWithContext(nullptr);          // no cause
//   e.ToApiResponse(nullptr).IndentedJson();
//   // {\n "id": "",\n "code": 1033330102,\n "message": "请求参数错误"\n}\n
//
// Envelope JSON: keys "id", "error", "code", "message", "data" in that order;
// "error" left out when empty, "data" when absent, "id" when unset (the builders
// always set it). The answer form is indented by one blank per level and ends
// with a line feed; ToString and Json() are compact without one.
// XML (for a client of the refresh route that accepts only XML): the same
// members as elements of <ApiResponse>, texts escaped, "data" as its JSON text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/i18n.h"
#include "base/error.h"
#include "base/json.h"

namespace ordanix::errcode {

// A payload ("any value"): a value already written as compact JSON, a JSON
// tree, or a map of payloads (keys written ascending) that WithSubRs fills with
// lists of envelopes, which keep their own key order.
class Payload {
 public:
  using Map = std::map<std::string, Payload>;
  using List = std::vector<Payload>;

  template <class T>
  static Payload Of(const T& value) {
    return Raw(json::Write(value));
  }
  // `compactJson` must be one valid JSON value; it is written as it is.
  static Payload Raw(std::string compactJson) {
    Payload p;
    p.raw_ = std::move(compactJson);
    return p;
  }
  // An object becomes a map of its members.
  static Payload FromAny(json::Any value);
  static Payload FromMap(Map m);
  static Payload FromList(List l);

  bool IsMap() const { return kind_ == Kind::kMap; }
  Map* GetMap() { return IsMap() ? &map_ : nullptr; }
  List* GetList() { return kind_ == Kind::kList ? &list_ : nullptr; }
  // Compact JSON; fails only for a tree nested too deep.
  Result<std::string> Text() const;

 private:
  enum class Kind { kRaw, kTree, kMap, kList };
  Kind kind_ = Kind::kRaw;
  std::string raw_ = "null";
  json::Any tree_;
  Map map_;
  List list_;
};

struct ApiResponse {
  std::optional<std::string> ID;
  std::string Error;
  int64_t Code = 0;
  std::string Message;
  std::optional<Payload> Data;

  Result<std::string> Json() const;
  // The answer body: indented, with a final line feed.
  Result<std::string> IndentedJson() const;
  Result<std::string> Xml() const;
};

struct BaseResponse {
  int16_t Code = 0;
  std::string Message;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("code", &BaseResponse::Code), json::Field("message", &BaseResponse::Message)};
  }
};

// The cause of a failure, or none. JSON: the cause's text, or null.
class WrapError {
 public:
  WrapError() = default;
  explicit WrapError(std::optional<ordanix::Error> cause) : cause_(std::move(cause)) {}

  bool HasCause() const { return cause_.has_value(); }
  const ordanix::Error* Cause() const { return cause_ ? &*cause_ : nullptr; }
  // "" without a cause.
  std::string Text() const { return cause_ ? cause_->Text() : ""; }
  std::string Json() const;
  // A non-empty string becomes a cause, "" or null none; another JSON value is an error.
  static Result<WrapError> FromJson(std::string_view text);

 private:
  std::optional<ordanix::Error> cause_;
};

class err;
using Option = std::function<void(err&)>;
Option WithData(Payload payload);
Option WithCause(ordanix::Error cause);

// The error value (the one kind with the operation set Error). Copyable; values
// are built per answer and never shared between requests.
class err {
 public:
  std::shared_ptr<const i18n::Context> Context;
  std::string ID;
  WrapError Errord;
  int64_t Code = 0;
  std::string MsgKey;
  std::optional<i18n::Vars> Vars;
  std::optional<Payload> Data;

  const std::string& GetMessageKey() const { return MsgKey; }
  const std::optional<i18n::Vars>& GetVars() const { return Vars; }

  err& WithID(std::string id);
  err& WithData(Payload payload);
  err& WithCause(ordanix::Error cause);
  err& WithContext(std::shared_ptr<const i18n::Context> ctx);
  err& WithVars(const i18n::Vars& vars);
  err& WithSubRs(const err& sub, bool success);

  // The message of MsgKey: the context's translator, else its language, else "zh-CN".
  std::string Translate(const i18n::Context* ctx) const;
  ApiResponse ToApiResponse(const i18n::Context* ctx) const;
  // Compact JSON of ToApiResponse; the fixed fallback text when it cannot be encoded.
  std::string ToString(const i18n::Context* ctx) const;
  // "Err - traceId <id>, code: <code>, message: <text>, error: <cause>"; the
  // cause part is "" when there is none.
  std::string Error() const;
  // The JSON form: the envelope translated with the value's own context.
  ApiResponse ToJsonForm() const { return ToApiResponse(Context.get()); }
};

// One row of a code table.
struct CodeMsg {
  int64_t Code = 0;
  std::string_view MsgKey;

  err New(const std::vector<Option>& options = {}) const;
  // New with the first cause; the context is not stored in the value.
  err FailedWithContext(const i18n::Context* ctx) const;
  err FailedWithContext(const i18n::Context* ctx, ordanix::Error cause) const;
  // Causes after the first are ignored.
  template <class... More>
  err FailedWithContext(const i18n::Context* ctx, ordanix::Error cause, const More&...) const {
    return FailedWithContext(ctx, std::move(cause));
  }
};

// The library's success row.
inline constexpr CodeMsg Success{0, "success"};

ApiResponse SuccessWithContext(const i18n::Context* ctx, std::optional<Payload> payload = std::nullopt);

// Compact JSON re-indented by `indent` per level, as the answer writer shows it.
std::string IndentJson(std::string_view compact, std::string_view indent = " ");

}  // namespace ordanix::errcode
