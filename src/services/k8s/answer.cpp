// The check of a Kubernetes answer: one JSON object, read by the JSON library's
// event reader so that no tree of it is built, then its blanks taken out in place.
#include "services/k8s/answer.h"

#include <nlohmann/json.hpp>

namespace ordanix::services::k8s {
namespace {

using Json = nlohmann::ordered_json;

// Events of the JSON reader with nothing kept: only the nesting and whether the
// text is one object are looked at.
struct CheckOnly {
  int depth = 0;
  bool first = true;
  bool object = false;
  bool open(bool isObject) {
    if (first) object = isObject;
    first = false;
    return ++depth <= kMaxAnswerDepth;
  }
  bool scalar() {
    first = false;
    return true;
  }
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
  bool number_float(Json::number_float_t, const std::string&) { return scalar(); }
  bool string(std::string&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string&) { return true; }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

bool CompactJsonObject(std::string& body) {
  CheckOnly check;
  if (!Json::sax_parse(body.begin(), body.end(), &check, Json::input_format_t::json, /*strict=*/true) ||
      !check.object)
    return false;
  // Valid JSON now: blanks outside strings are only between tokens.
  std::size_t w = 0;
  bool inString = false;
  for (std::size_t r = 0; r < body.size(); ++r) {
    const char c = body[r];
    if (inString) {
      body[w++] = c;
      if (c == '\\') {
        body[w++] = body[++r];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    body[w++] = c;
  }
  body.resize(w);
  return true;
}

}  // namespace ordanix::services::k8s
