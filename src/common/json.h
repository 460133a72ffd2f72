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

#include "common/error.h"
#include "common/utf8.h"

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

// The UTF-8 checks (common/utf8.h), under the names the codecs use.
using common::IsValidUtf8;
using common::ToValidUtf8;
using common::Utf8SequenceLength;

// Key match of reading: exact, or equal after ASCII case folding (also the Kelvin
// sign for K and the long s for S). `name` is the field's key (ASCII).
bool KeyFolds(std::string_view key, std::string_view name);

namespace detail {

void WriteString(std::string& out, std::string_view s);
void WriteInt(std::string& out, int64_t v);
void WriteUint(std::string& out, uint64_t v);
void WriteDouble(std::string& out, double v);
void WriteAny(std::string& out, const Any& v);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
void WriteValue(std::string& out, const T& v);

template <class T>
void WriteList(std::string& out, const T& list) {
  out += '[';
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ',';
    first = false;
    WriteValue(out, e);
  }
  out += ']';
}

template <class R>
void WriteMembers(std::string& out, const R& rec, bool& first);

template <class R, class D>
void WriteMember(std::string& out, const R& rec, const D& desc, bool& first) {
  if constexpr (requires { desc.key; }) {
    if (!first) out += ',';
    first = false;
    WriteString(out, desc.key);
    out += ':';
    WriteValue(out, rec.*(desc.member));
  } else if constexpr (requires { desc.member; }) {
    const auto& m = rec.*(desc.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsOptional<M>::value || IsSharedPtr<M>::value) {
      if (m) WriteMembers(out, *m, first);
    } else {
      WriteMembers(out, m, first);
    }
  } else {
    WriteMembers(out, static_cast<const typename D::type&>(rec), first);
  }
}

template <class R>
void WriteMembers(std::string& out, const R& rec, bool& first) {
  std::apply([&](const auto&... d) { (WriteMember(out, rec, d, first), ...); }, R::JsonFields());
}

template <class T>
void WriteValue(std::string& out, const T& v) {
  if constexpr (Record<T>) {
    out += '{';
    bool first = true;
    WriteMembers(out, v, first);
    out += '}';
  } else if constexpr (std::is_same_v<T, Any>) {
    WriteAny(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    WriteString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    WriteInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    WriteUint(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteDouble(out, static_cast<double>(v));
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      out += "null";
    } else {
      WriteList(out, v);
    }
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    if (!v) {
      out += "null";
    } else if constexpr (IsVector<std::remove_cvref_t<decltype(*v)>>::value) {
      WriteList(out, *v);
    } else {
      WriteValue(out, *v);
    }
  } else if constexpr (IsStringMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      WriteString(out, k);
      out += ':';
      WriteValue(out, e);
    }
    out += '}';
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- reading ---------------------------------------------------------------

struct ReadError {
  std::string text;
};

std::string_view TypeName(Node::Type t);
void SetError(ReadError& err, std::string_view where, std::string text);

template <class T>
bool ReadValue(const Node& n, T& out, ReadError& err, std::string_view where);

template <class Int>
bool ReadInteger(const Node& n, Int& out, ReadError& err, std::string_view where) {
  using L = std::numeric_limits<Int>;
  switch (n.type) {
    case Node::Type::Int:
      if constexpr (std::is_signed_v<Int>) {
        if (n.i < static_cast<int64_t>(L::min()) || n.i > static_cast<int64_t>(L::max())) break;
      } else {
        if (n.i < 0 || static_cast<uint64_t>(n.i) > static_cast<uint64_t>(L::max())) break;
      }
      out = static_cast<Int>(n.i);
      return true;
    case Node::Type::Uint:
      if (n.u > static_cast<uint64_t>(L::max())) break;
      out = static_cast<Int>(n.u);
      return true;
    case Node::Type::Float:
      SetError(err, where, "number " + n.text + " is not an integer");
      return false;
    default:
      SetError(err, where, std::string("cannot read ") + std::string(TypeName(n.type)) + " as an integer");
      return false;
  }
  SetError(err, where, "number out of range");
  return false;
}

template <class R>
bool ReadMembers(const Node& obj, R& rec, ReadError& err, std::string_view where);

// Tries `key` against the fields of `rec` (flattened members included); `fold`
// selects the case-insensitive pass. Returns true when a field took the key.
template <class R>
bool ReadKey(R& rec, std::string_view key, const Node& n, bool fold, ReadError& err, bool& ok);

template <class R, class D>
bool ReadKeyOne(R& rec, const D& desc, std::string_view key, const Node& n, bool fold, ReadError& err, bool& ok) {
  if constexpr (requires { desc.key; }) {
    if (fold ? !KeyFolds(key, desc.key) : key != desc.key) return false;
    ok = ReadValue(n, rec.*(desc.member), err, desc.key);
    return true;
  } else if constexpr (requires { desc.member; }) {
    auto& m = rec.*(desc.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (IsOptional<M>::value) {
      typename M::value_type probe{};
      // Only materialise an absent embedded record when one of its fields matches.
      if (!m) {
        if (!ReadKey(probe, key, n, fold, err, ok)) return false;
        m = std::move(probe);
        return true;
      }
      return ReadKey(*m, key, n, fold, err, ok);
    } else if constexpr (IsSharedPtr<M>::value) {
      if (!m) {
        auto probe = std::make_shared<typename M::element_type>();
        if (!ReadKey(*probe, key, n, fold, err, ok)) return false;
        m = std::move(probe);
        return true;
      }
      return ReadKey(*m, key, n, fold, err, ok);
    } else {
      return ReadKey(m, key, n, fold, err, ok);
    }
  } else {
    return ReadKey(static_cast<typename D::type&>(rec), key, n, fold, err, ok);
  }
}

template <class R>
bool ReadKey(R& rec, std::string_view key, const Node& n, bool fold, ReadError& err, bool& ok) {
  return std::apply([&](const auto&... d) { return (ReadKeyOne(rec, d, key, n, fold, err, ok) || ...); },
                    R::JsonFields());
}

template <class R>
bool ReadMembers(const Node& obj, R& rec, ReadError& err, std::string_view where) {
  if (obj.type == Node::Type::Null) return true;
  if (obj.type != Node::Type::Object) {
    SetError(err, where, std::string("cannot read ") + std::string(TypeName(obj.type)) + " as an object");
    return false;
  }
  for (size_t i = 0; i < obj.items.size(); ++i) {
    bool ok = true;
    if (!ReadKey(rec, obj.keys[i], obj.items[i], false, err, ok)) ReadKey(rec, obj.keys[i], obj.items[i], true, err, ok);
    if (!ok) return false;
  }
  return true;
}

template <class T>
bool ReadValue(const Node& n, T& out, ReadError& err, std::string_view where) {
  using Type = Node::Type;
  if constexpr (Record<T>) {
    return ReadMembers(n, out, err, where);
  } else if constexpr (std::is_same_v<T, Any>) {
    out = ToAny(n);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (n.type == Type::Null) {
      out.clear();
      return true;
    }
    if (n.type != Type::Array) {
      SetError(err, where, std::string("cannot read ") + std::string(TypeName(n.type)) + " as a list");
      return false;
    }
    out.clear();
    out.resize(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (!ReadValue(n.items[i], out[i], err, where)) return false;
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (n.type == Type::Null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return ReadValue(n, *out, err, where);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (n.type == Type::Null) {
      out.reset();
      return true;
    }
    if (!out) out = std::make_shared<typename T::element_type>();
    return ReadValue(n, *out, err, where);
  } else if constexpr (IsStringMap<T>::value) {
    if (n.type == Type::Null) {
      out.clear();
      return true;
    }
    if (n.type != Type::Object) {
      SetError(err, where, std::string("cannot read ") + std::string(TypeName(n.type)) + " as an object");
      return false;
    }
    for (size_t i = 0; i < n.items.size(); ++i) {
      typename T::mapped_type e{};
      if (!ReadValue(n.items[i], e, err, where)) return false;
      out.insert_or_assign(n.keys[i], std::move(e));
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.type == Type::Null) return true;
    if (n.type != Type::String) {
      SetError(err, where, std::string("cannot read ") + std::string(TypeName(n.type)) + " as a text");
      return false;
    }
    out = n.text;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.type == Type::Null) return true;
    if (n.type != Type::Bool) {
      SetError(err, where, std::string("cannot read ") + std::string(TypeName(n.type)) + " as a boolean");
      return false;
    }
    out = n.boolean;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (n.type == Type::Null) return true;
    return ReadInteger(n, out, err, where);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    switch (n.type) {
      case Type::Null: return true;
      case Type::Int: d = static_cast<double>(n.i); break;
      case Type::Uint: d = static_cast<double>(n.u); break;
      case Type::Float: d = n.d; break;
      default:
        SetError(err, where, std::string("cannot read ") + std::string(TypeName(n.type)) + " as a number");
        return false;
    }
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) {
      SetError(err, where, "number out of range");
      return false;
    }
    out = static_cast<T>(d);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// Compact JSON text of a record, list, map or value.
template <class T>
std::string Write(const T& value) {
  std::string out;
  detail::WriteValue(out, value);
  return out;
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

// Reads `text` as a fresh T.
template <class T>
Result<T> Read(std::string_view text) {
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
