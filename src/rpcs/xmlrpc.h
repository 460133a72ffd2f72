// The XML-RPC codec: one methodCall with one string parameter out, one
// methodResponse (value or fault) in.
//
// Replies are checked before they are trusted: the body must be well-formed UTF-8
// XML (pugixml itself does not check the encoding), values may nest at most
// kMaxValueDepth levels, integers must fit in 64 bits, and what the parse
// builds is bounded by a multiple of the reply's size (ParseBounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ordanix::rpcs::xmlrpc {

inline constexpr int kMaxValueDepth = 100;

struct Member;

struct Value {
  enum class Kind : uint8_t { Nil, String, Int, Bool, Double, Base64, DateTime, Struct, Array };
  Kind kind = Kind::Nil;
  std::string text;  // String; Base64 as sent (whitespace removed); DateTime as sent
  int64_t integer = 0;
  bool boolean = false;
  double number = 0;
  std::vector<Member> members;  // Struct, in reply order
  std::vector<Value> items;     // Array
};

struct Member {
  std::string name;
  Value value;
};

std::string_view KindName(Value::Kind kind);

// The request body.
std::string EncodeCall(std::string_view method, std::string_view stringParam);
// The same written into `out`, whose room is reused.
void EncodeCallInto(std::string& out, std::string_view method, std::string_view stringParam);

// What parsing a reply of n bytes may cost at most: pugixml's document, and the
// Values built from it (records and texts). A reply past either is refused.
struct ParseBounds {
  size_t documentBytes;
  size_t valueBytes;
};
inline constexpr size_t kAnyDocumentFactor = 6;
inline constexpr size_t kAnyValueFactor = 4;
// `scalarWanted`: the caller takes only a string or an integer, so the reply
// can legitimately hold only a few elements.
ParseBounds BoundsFor(size_t replyBytes, bool scalarWanted);

// The value of a methodResponse; a fault is an error "Fault(<code>): <text>".
Result<Value> ParseResponse(std::string_view body);
// The same into `out`, reset first but keeping the room of its text (what is
// left in it after an error is unspecified).
Status ParseResponseInto(std::string_view body, Value& out);
// The same parsing in the body's own bytes, which it overwrites: the reply is
// not copied first.
Status ParseResponseInPlace(std::string& body, Value& out, bool scalarWanted = false);

// The value as compact JSON text: struct members as object members (keys
// ascending, a repeated name keeps its last value), base64 and dateTime as their
// texts, nil as null; a NaN or infinite double is an error.
Result<std::string> ToJson(const Value& value);

}  // namespace ordanix::rpcs::xmlrpc
