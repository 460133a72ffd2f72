// Internals of base/json.h: the writers and readers its Write and Read
// templates expand to, one overload set per kind of field. Not an interface of
// its own: include base/json.h.
#pragma once

#ifndef ORDANIX_BASE_JSON_H_INCLUDING_DETAIL
#error "include base/json.h instead of base/json_detail.h"
#endif

#include <charconv>
#include <cmath>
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

namespace ordanix::json {

namespace detail {

// Writes records as JSON and reads them back, picking a branch at compile time from the C++ type
// of each field. WriteValue and WriteMembers walk JsonFields() and append to one string. Reading
// exists twice: ReadValue fills a record from a Node tree and explains a misfit in ReadError,
// while DirectValue fills it from the text through a Cursor and merely answers false. After a
// false from ReadDirect the record may be partly filled, so the caller has to start again with a
// fresh one. Both readers must pick the same field and store the same value, so a change to one
// needs its counterpart in the other.
void WriteString(std::string& out, std::string_view s);
void WriteInt(std::string& out, int64_t v);
void WriteUint(std::string& out, uint64_t v);
void WriteDouble(std::string& out, double v);
void WriteAny(std::string& out, const Any& v);

// These traits are false unless the specialisation fits the type exactly. A const or reference
// type does not fit, which is why callers strip both with remove_cvref_t first.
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
// Only std::string keys fit; a map with another key type ends at the static_assert of WriteValue
// or ReadValue.
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// Declared ahead because WriteList and WriteMember call it and it calls them. For elements such as
// int64_t or std::string, argument-dependent lookup would not find it in this namespace.
template <class T>
void WriteValue(std::string& out, const T& v);

// Writes [] for an empty list. WriteValue comes here with an empty vector only when it is held by
// an optional or a pointer.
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

// The descriptor kinds are told apart by their members: a key means a named field, a member
// without a key an embedded record, neither a base class. The key has to be tested first, since a
// named field has a member too.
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
      // An absent embedded record adds nothing, not even null, because it has no key of its own to
      // write it under.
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
  // The comma fold runs from left to right, which gives the order of JsonFields(). `first` is
  // passed by reference through flattened records, so a field "a" followed by an embedded "b"
  // gives {"a":1,"b":2} with one comma.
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
    // Tested before the integers: bool is an integral type as well and would otherwise be written
    // as 0 or 1.
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    WriteInt(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    WriteUint(out, v);
  } else if constexpr (std::is_same_v<T, float>) {
    // Shortest form of the float itself: 96.3f as 96.3, not 96.30000305175781.
    if (!std::isfinite(v)) {
      out += "null";
    } else {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    }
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
      // Goes round the vector branch above, which would turn an empty list into null.
      WriteList(out, *v);
    } else {
      WriteValue(out, *v);
    }
  } else if constexpr (IsStringMap<T>::value) {
    // An empty map is written as {}, unlike an empty vector, which becomes null.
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
    // The condition depends on T, so it fails only when this branch is instantiated for an
    // unsupported type, not whenever the header is included.
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// ---- reading ---------------------------------------------------------------

struct ReadError {
  // Empty means that no error has been noted yet; SetError relies on this.
  std::string text;
};

std::string_view TypeName(Node::Type t);
void SetError(ReadError& err, std::string_view where, std::string text);

template <class T>
bool ReadValue(const Node& n, T& out, ReadError& err, std::string_view where);

// A `break` inside the switch leads to the shared "number out of range" at the end; the other
// outcomes return directly. `out` is written only after its range check.
template <class Int>
bool ReadInteger(const Node& n, Int& out, ReadError& err, std::string_view where) {
  using L = std::numeric_limits<Int>;
  switch (n.type) {
    case Node::Type::Int:
      if constexpr (std::is_signed_v<Int>) {
        if (n.i < static_cast<int64_t>(L::min()) || n.i > static_cast<int64_t>(L::max())) break;
      } else {
        // The sign is tested first, because the cast would turn -1 into a huge positive number.
        if (n.i < 0 || static_cast<uint64_t>(n.i) > static_cast<uint64_t>(L::max())) break;
      }
      out = static_cast<Int>(n.i);
      return true;
    case Node::Type::Uint:
      // From the tree reader, Uint means a value above the int64 range, so only a 64-bit unsigned
      // field can take it.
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

// Gives two answers: the return value says whether a field took the key, `ok` whether the value
// fitted. A misfit returns true with `ok` false, so that the search stops there instead of trying
// the next field.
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
        // Looking up the key and reading the value happen in one step on the probe. If no field
        // matches, the probe is dropped and the member stays absent.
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
  // The fold stops at the first descriptor that takes the key, so of two equal keys the one
  // earlier in JsonFields() gets the value.
  return std::apply([&](const auto&... d) { return (ReadKeyOne(rec, d, key, n, fold, err, ok) || ...); },
                    R::JsonFields());
}

template <class R>
bool ReadMembers(const Node& obj, R& rec, ReadError& err, std::string_view where) {
  // Null for a record is no error and changes none of its fields.
  if (obj.type == Node::Type::Null) return true;
  if (obj.type != Node::Type::Object) {
    SetError(err, where, std::string("cannot read ") + std::string(TypeName(obj.type)) + " as an object");
    return false;
  }
  for (size_t i = 0; i < obj.items.size(); ++i) {
    bool ok = true;
    // The exact pass covers all fields before the folding pass starts: with fields "id" and "ID",
    // the key "ID" reaches the second one. If neither pass takes the key, `ok` is still true and
    // the member is ignored.
    if (!ReadKey(rec, obj.keys[i], obj.items[i], false, err, ok)) ReadKey(rec, obj.keys[i], obj.items[i], true, err, ok);
    if (!ok) return false;
  }
  return true;
}

// `where` is the key of the nearest named field. List elements and map values pass on the key of
// their container, so an error names that field, not an index or a full path.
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
    // The elements are value-initialised, so a null element keeps its default: [1,null,3] read
    // into int64_t gives 1, 0, 3.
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
    // A value already present is read into, not replaced. When a key occurs twice, with {"x":1}
    // and then {"y":2}, an optional record ends up with both fields set.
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
      // Each entry starts from a fresh value, so a duplicate key replaces the earlier entry
      // without merging. Entries already in `out` under other keys stay, as the map is not cleared
      // first.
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
    // Checked before the cast, since converting a double beyond the target's range is undefined.
    // For a float field 1e39 is refused; for a double only the finite test matters.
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


// ---- one-pass reading ------------------------------------------------------
//
// Read<T> decodes the text straight into the record, with no tree. This reader
// only answers for texts it is sure of: on anything else (any error, a byte
// order mark, nesting deeper than kDirectDepth, a number beyond double range) it
// gives up and the tree reader above reads the text afresh, giving the result
// and the error text. What it accepts, and the values it stores, are the tree
// reader's; the tests compare the two on many texts.

inline constexpr int kDirectDepth = 64;

// The position in a text that the cursor does not own; the text must outlive it. There is no
// terminator to rely on, so `p` is compared with `end` before a byte is read.
struct Cursor {
  const char* p;
  const char* end;
  // Raised on entering an array or object and lowered at its closing bracket. A failed read leaves
  // it raised, which does no harm because the cursor is then given up.
  int depth = 0;
  // Holds one decoded string at a time. A key that views it is lost as soon as a nested key or a
  // skipped string is decoded.
  std::string scratch;  // escaped keys
};

// `type` tells which of the three values counts; the others keep their zeros.
struct Number {
  Node::Type type = Node::Type::Int;  // Int, Uint (above the int64 range) or Float
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

// These four are the only characters JSON allows as space; std::isspace would let vertical tabs
// and form feeds through too.
inline void SkipSpace(Cursor& c) {
  while (c.p < c.end && (*c.p == ' ' || *c.p == '\n' || *c.p == '\r' || *c.p == '\t')) ++c.p;
}

// Looks no further than the word itself: "nullx" passes here, and the leftover x is refused where
// a comma, a closing bracket or the end is expected.
inline bool ScanLiteral(Cursor& c, std::string_view word) {
  if (static_cast<size_t>(c.end - c.p) < word.size() || std::string_view(c.p, word.size()) != word) return false;
  c.p += word.size();
  return true;
}

inline bool StartsNumber(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// After the opening quote: the string's text, a view of the input when it holds
// no escape, else decoded into `buf`.
bool ScanString(Cursor& c, std::string& buf, std::string_view& text);
// A number at c.p.
bool ScanNumber(Cursor& c, Number& n);
// A whole value, built into `out` as the tree reader would, or only checked when
// `out` is null.
bool ScanValue(Cursor& c, Node* out);

template <class T>
bool DirectValue(Cursor& c, T& out);

template <class R>
bool KeyMatches(std::string_view key, bool fold);

// Overloads on the descriptor type make the choice that ReadKeyOne makes with `requires`. They
// look at types only, so an absent embedded record can be asked about without creating it.
template <class R, class M>
bool KeyMatchesOne(const FieldDesc<R, M>& desc, std::string_view key, bool fold) {
  return fold ? KeyFolds(key, desc.key) : key == desc.key;
}
template <class R, class M>
bool KeyMatchesOne(const EmbedDesc<R, M>&, std::string_view key, bool fold) {
  if constexpr (IsOptional<M>::value) {
    return KeyMatches<typename M::value_type>(key, fold);
  } else if constexpr (IsSharedPtr<M>::value) {
    return KeyMatches<typename M::element_type>(key, fold);
  } else {
    return KeyMatches<M>(key, fold);
  }
}
template <class B>
bool KeyMatchesOne(const BaseDesc<B>&, std::string_view key, bool fold) {
  return KeyMatches<B>(key, fold);
}

// Whether ReadKey would find a field for `key`: it does not depend on the values.
template <class R>
bool KeyMatches(std::string_view key, bool fold) {
  return std::apply([&](const auto&... d) { return (KeyMatchesOne(d, key, fold) || ...); }, R::JsonFields());
}

template <class R>
bool DirectKey(R& rec, std::string_view key, bool fold, Cursor& c, bool& ok);

// ReadKeyOne's choice of field, reading the value from the text.
template <class Rec, class R, class M>
bool DirectKeyOne(Rec& rec, const FieldDesc<R, M>& desc, std::string_view key, bool fold, Cursor& c, bool& ok) {
  if (fold ? !KeyFolds(key, desc.key) : key != desc.key) return false;
  // `key` may view the scratch buffer, which reading the value can overwrite, so it must not be
  // used after this call.
  ok = DirectValue(c, rec.*(desc.member));
  return true;
}
template <class Rec, class R, class M>
bool DirectKeyOne(Rec& rec, const EmbedDesc<R, M>& desc, std::string_view key, bool fold, Cursor& c, bool& ok) {
  auto& m = rec.*(desc.member);
  if constexpr (IsOptional<M>::value) {
    if (!m) {
      // The value can be read from the text only once, at its place, so the key is checked before
      // the embedded record is created. Otherwise an unrelated key would turn an absent record
      // into an empty one.
      if (!KeyMatches<typename M::value_type>(key, fold)) return false;
      m.emplace();
    }
    return DirectKey(*m, key, fold, c, ok);
  } else if constexpr (IsSharedPtr<M>::value) {
    if (!m) {
      if (!KeyMatches<typename M::element_type>(key, fold)) return false;
      m = std::make_shared<typename M::element_type>();
    }
    return DirectKey(*m, key, fold, c, ok);
  } else {
    return DirectKey(m, key, fold, c, ok);
  }
}
template <class Rec, class B>
bool DirectKeyOne(Rec& rec, const BaseDesc<B>&, std::string_view key, bool fold, Cursor& c, bool& ok) {
  return DirectKey(static_cast<B&>(rec), key, fold, c, ok);
}

template <class R>
bool DirectKey(R& rec, std::string_view key, bool fold, Cursor& c, bool& ok) {
  // Returning false means that no field took the key and that the cursor has not moved, which lets
  // the caller try the folding pass or skip the value.
  return std::apply([&](const auto&... d) { return (DirectKeyOne(rec, d, key, fold, c, ok) || ...); },
                    R::JsonFields());
}

// The members of an object at c.p ('{'), each handed to `member(key)`, which
// reads its value.
template <class F>
bool DirectObject(Cursor& c, F&& member) {
  // 64 open levels are accepted; the 65th hands the text to the tree reader, which allows more.
  if (++c.depth > kDirectDepth) return false;
  ++c.p;
  SkipSpace(c);
  if (c.p < c.end && *c.p == '}') {
    ++c.p;
    --c.depth;
    return true;
  }
  while (true) {
    // Also reached after a comma, so a trailing one as in {"a":1,} is refused here.
    if (c.p >= c.end || *c.p != '"') return false;
    ++c.p;
    std::string_view key;
    if (!ScanString(c, c.scratch, key)) return false;
    SkipSpace(c);
    if (c.p >= c.end || *c.p != ':') return false;
    ++c.p;
    // The callback must consume exactly one value, whatever the key, since a comma or the closing
    // brace is looked for next.
    if (!member(key)) return false;
    SkipSpace(c);
    if (c.p >= c.end) return false;
    if (*c.p == ',') {
      ++c.p;
      SkipSpace(c);
      continue;
    }
    if (*c.p != '}') return false;
    ++c.p;
    --c.depth;
    return true;
  }
}

// An array at `c` (on its '['): `element()` reads each element.
template <class F>
bool DirectArray(Cursor& c, F&& element) {
  // Arrays and objects share one count, so the limit holds for any mixture of the two.
  if (++c.depth > kDirectDepth) return false;
  ++c.p;
  SkipSpace(c);
  if (c.p < c.end && *c.p == ']') {
    ++c.p;
    --c.depth;
    return true;
  }
  while (true) {
    // Runs right after a comma too. The element reader skips leading space itself and refuses a
    // closing bracket, which rules out "[1,]".
    if (!element()) return false;
    SkipSpace(c);
    if (c.p >= c.end) return false;
    if (*c.p == ',') {
      ++c.p;
      continue;
    }
    if (*c.p != ']') return false;
    ++c.p;
    --c.depth;
    return true;
  }
}

// Applies the bounds of ReadInteger but reports nothing: on false the tree reader reads the text
// again and words the error. A Float is refused even when its value is whole.
template <class Int>
bool DirectInteger(const Number& n, Int& out) {
  using L = std::numeric_limits<Int>;
  if (n.type == Node::Type::Int) {
    if constexpr (std::is_signed_v<Int>) {
      if (n.i < static_cast<int64_t>(L::min()) || n.i > static_cast<int64_t>(L::max())) return false;
    } else {
      if (n.i < 0 || static_cast<uint64_t>(n.i) > static_cast<uint64_t>(L::max())) return false;
    }
    out = static_cast<Int>(n.i);
    return true;
  }
  if (n.type == Node::Type::Uint && n.u <= static_cast<uint64_t>(L::max())) {
    out = static_cast<Int>(n.u);
    return true;
  }
  return false;
}

template <class T>
bool DirectValue(Cursor& c, T& out) {
  SkipSpace(c);
  if (c.p >= c.end) return false;
  const char first = *c.p;
  // Null is settled here for all types. No other literal starts with n, so a failed match ends the
  // read.
  if (first == 'n') {
    if (!ScanLiteral(c, "null")) return false;
    if constexpr (std::is_same_v<T, Any>) {
      out = Any(nullptr);
    } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
      out.clear();
    } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
      out.reset();
    }
    return true;  // anything else stays as it is
  }
  if constexpr (Record<T>) {
    if (first != '{') return false;
    return DirectObject(c, [&](std::string_view key) {
      bool ok = true;
      // Exact match first, then folded. For an unknown key the value still has to be checked and
      // passed over, or the cursor would stand before it when the next comma is expected.
      if (!DirectKey(out, key, false, c, ok) && !DirectKey(out, key, true, c, ok)) ok = ScanValue(c, nullptr);
      return ok;
    });
  } else if constexpr (std::is_same_v<T, Any>) {
    // At most kDirectDepth levels deep, so this tree can be left to its recursive destructor,
    // where ParseAny has to take its own apart first.
    Node n;
    if (!ScanValue(c, &n)) return false;
    out = ToAny(n);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (first != '[') return false;
    out.clear();
    // The reference to the new element stays valid while it is read, because nested values grow
    // only their own lists. A null element keeps its default, as in the tree reader.
    return DirectArray(c, [&] { return DirectValue(c, out.emplace_back()); });
  } else if constexpr (IsOptional<T>::value) {
    // An existing value is kept and read into, so repeated keys merge just as they do in
    // ReadValue.
    if (!out) out.emplace();
    return DirectValue(c, *out);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!out) out = std::make_shared<typename T::element_type>();
    return DirectValue(c, *out);
  } else if constexpr (IsStringMap<T>::value) {
    if (first != '{') return false;
    return DirectObject(c, [&](std::string_view key) {
      std::string name(key);  // the value's own keys may reuse the scratch
      // Stored only once it has been read in full; a duplicate key then replaces the earlier
      // entry.
      typename T::mapped_type e{};
      if (!DirectValue(c, e)) return false;
      out.insert_or_assign(std::move(name), std::move(e));
      return true;
    });
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (first != '"') return false;
    ++c.p;
    std::string_view text;
    // `out` itself serves as the decoding buffer, so a string with escapes needs no second copy.
    // Without escapes `text` views the input and is copied on the next line.
    if (!ScanString(c, out, text)) return false;
    if (text.data() != out.data()) out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (first == 't' && ScanLiteral(c, "true")) {
      out = true;
      return true;
    }
    if (first == 'f' && ScanLiteral(c, "false")) {
      out = false;
      return true;
    }
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    Number n;
    return StartsNumber(first) && ScanNumber(c, n) && DirectInteger(n, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n;
    if (!StartsNumber(first) || !ScanNumber(c, n)) return false;
    // Integer literals are welcome in floating-point fields: 5 is stored as 5.0.
    const double d = n.type == Node::Type::Int ? static_cast<double>(n.i)
                     : n.type == Node::Type::Uint ? static_cast<double>(n.u)
                                                  : n.d;
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(d);
    return true;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Reads the whole text into `out`; false when the tree reader must read it.
template <class T>
bool ReadDirect(std::string_view text, T& out) {
  // The cursor may point into this string, so it has to live until the end of the function.
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  // A byte order mark is the tree reader's to judge.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return false;
  Cursor c{text.data(), text.data() + text.size(), 0, {}};
  if (!DirectValue(c, out)) return false;
  SkipSpace(c);
  // Anything but space after the value, as in "1 2", is left to the tree reader.
  return c.p == c.end;
}

}  // namespace detail

}  // namespace ordanix::json
