// JSON form of every wire and stored record: one description of a record's fields
// serves both writing and reading.
//
// A record describes its fields once, in order, with a static JsonFields():
//
//   struct NextPlanResp {
//     int64_t NextTime = 0;
//     std::string SchedName;
//     static constexpr auto JsonFields() {
//       return std::tuple{json::Field("next_time", &NextPlanResp::NextTime),
//                         json::Field("sched_name", &NextPlanResp::SchedName)};
//     }
//   };
//
// json::Embed(&R::member) flattens a member record (by value, std::optional or
// std::shared_ptr) into its holder; json::Base<B>() does the same for a base class.
//
// Writing (Write) is compact, members in field order; an absent optional/pointer
// and an empty std::vector are null (use std::optional<std::vector<T>> to write an
// empty list as []); std::map keys come out ascending; non-finite doubles as null.
// Texts are written as valid UTF-8 (invalid bytes become U+FFFD).
//
// Reading (Read) matches keys without regard to ASCII letter case (an exact match
// is preferred; when several keys of one object land on the same field the last
// wins); unknown keys are ignored; null leaves a field as it is. A JSON type that
// does not fit the field, a fraction or an out-of-range number for an integer field
// is an error. Nesting is bounded by kMaxDepth so that neither reading nor writing
// can exhaust the stack.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/utf8.h"

namespace ordanix::json {

// "Any JSON value" fields (objects keep their keys sorted, as they are written).
using Any = nlohmann::json;

// Deepest nesting of arrays and objects accepted when reading or dumping.
inline constexpr int kMaxDepth = 1000;

template <class R, class M>
struct FieldDesc {
  std::string_view key;
  M R::*member;
};
template <class R, class M>
struct EmbedDesc {
  M R::*member;
};
template <class B>
struct BaseDesc {
  using type = B;
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(std::string_view key, M R::*member) {
  return {key, member};
}
template <class R, class M>
constexpr EmbedDesc<R, M> Embed(M R::*member) {
  return {member};
}
template <class B>
constexpr BaseDesc<B> Base() {
  return {};
}

template <class T>
concept Record = requires { T::JsonFields(); };

// ---- parsed tree (reading) -------------------------------------------------

// One JSON value as read, duplicate keys kept in their order.
struct Node {
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;                          // String; the literal of a Float
  std::vector<Node> items;                   // Array elements, Object values
  std::vector<std::string> keys;             // Object keys, parallel to items
};

// Parses `text` (invalid UTF-8 inside strings reads as U+FFFD).
Result<Node> Parse(std::string_view text);
// An Any built from a parsed tree (duplicate keys: the last wins).
Any ToAny(const Node& node);
// Parses `text` into an Any.
Result<Any> ParseAny(std::string_view text);
// Compact text of an Any; fails on nesting deeper than kMaxDepth, invalid UTF-8
// becomes U+FFFD. Never throws.
Result<std::string> Dump(const Any& value);

// The UTF-8 checks (base/utf8.h), under the names the codecs use.
using base::IsValidUtf8;
using base::ToValidUtf8;
using base::Utf8SequenceLength;

// Key match of reading: exact, or equal after ASCII case folding (also the Kelvin
// sign for K and the long s for S). `name` is the field's key (ASCII).
bool KeyFolds(std::string_view key, std::string_view name);

}  // namespace ordanix::json

// The templates behind Write and Read (internal: include this header, not that one).
#define ORDANIX_BASE_JSON_H_INCLUDING_DETAIL
#include "base/json_detail.h"
#undef ORDANIX_BASE_JSON_H_INCLUDING_DETAIL

namespace ordanix::json {

// Compact JSON text of a record, list, map or value.
template <class T>
std::string Write(const T& value) {
  std::string out;
  detail::WriteValue(out, value);
  return out;
}

// The same appended to `out`.
template <class T>
void WriteTo(std::string& out, const T& value) {
  detail::WriteValue(out, value);
}

// Reads `text` into `out` (fields the text does not name keep their values).
template <class T>
Status ReadInto(std::string_view text, T& out) {
  auto tree = Parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  detail::ReadError err;
  if (!detail::ReadValue(*tree, out, err, {})) return Fail("json: " + err.text);
  return {};
}

// Reads `text` as a fresh T: in one pass straight into T where that is sure,
// else as ReadInto does; the results are the same.
template <class T>
Result<T> Read(std::string_view text) {
  {
    T out{};
    if (detail::ReadDirect(text, out)) return out;
  }
  T out{};
  if (auto st = ReadInto(text, out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// Reads an already parsed value as a fresh T (for "any value" fields read later as a record).
template <class T>
Result<T> FromAny(const Any& value) {
  auto text = Dump(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return Read<T>(*text);
}

}  // namespace ordanix::json
