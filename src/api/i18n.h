// Translation of message keys: the message store built from the locale files
// compiled into the program, the request context that may carry a language or a
// translator of the caller's, and the small message template language.
//
//   auto& store = i18n::Default();
//   store.TWithLang("token.invalid", "en", {});   // "Invalid Token"
//   store.TWithLang("db", "en", {});              // "" (an object, not a text)
//
// The default store is built once, on first use, and only read afterwards, so
// request threads share it without a lock.
//
// Templates: actions in double braces. {{.}} the data, {{.a.b}} members,
// {{index x k...}} an element or member, {{len x}}, {{print x...}}, {{html x}},
// string/number/true/false literals, pipes (x | f), {{if p}}..{{else}}..{{end}},
// {{range p}}..{{else}}..{{end}}, {{with p}}..{{end}}, {{/* comments */}} and the
// {{- / -}} blank trims. Every substitution is HTML-escaped. A text that does not
// parse comes back unchanged; so does one whose execution fails (a member of a
// list, an index out of range), so that a broken message never ends a request.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ordanix::i18n {

// Template variables of one message.
using Vars = std::map<std::string, json::Any>;

// The key kind of this library. A context value stored under a contextKey is
// never found through a plain text key of the same spelling, nor the reverse.
struct contextKey {
  std::string name;
};

// The request context: values under plain text keys and under contextKeys.
class Context {
 public:
  Context& Set(std::string plainKey, std::any value);
  Context& Set(const contextKey& key, std::any value);
  // nullptr when absent.
  const std::any* Value(std::string_view plainKey) const;
  const std::any* Value(const contextKey& key) const;

 private:
  std::map<std::string, std::any, std::less<>> plain_;
  std::map<std::string, std::any, std::less<>> own_;
};

// What a caller may place under the plain key "translator" (as a
// std::shared_ptr<const Translator>); it then replaces the store.
class Translator {
 public:
  virtual ~Translator() = default;
  virtual std::string T(std::string_view key, const Vars& vars) const = 0;
  virtual std::string TWithLang(std::string_view key, std::string_view language, const Vars& vars) const = 0;
};

// Files under directories, read by name (the built-in locale files).
class ResourceTree {
 public:
  virtual ~ResourceTree() = default;
  // Entry names of `dir`, in listing order.
  virtual Result<std::vector<std::string>> ReadDir(std::string_view dir) const = 0;
  virtual Result<std::string> ReadFile(std::string_view path) const = 0;
};

// The locale files compiled into the program, under "locale".
const ResourceTree& BuiltinLocales();

class I18n {
 public:
  I18n() = default;

  // Chooses the language (the given one, else "zh-CN", else ""), looks the dotted
  // key up and expands the text with the variable maps; "" for no text.
  std::string TWithLang(std::string_view key, std::string_view language, std::span<const Vars> vars) const;

  // Stores a language's file (replacing an earlier one of that language).
  void Put(std::string language, std::string bytes);
  bool Has(std::string_view language) const;
  const std::string& locale() const { return locale_; }

 private:
  struct File {
    std::string bytes;
    json::Any tree;  // parsed once; null when the bytes are not JSON
  };
  std::string locale_ = "zh-CN";
  std::map<std::string, File, std::less<>> lang_;
};

// Loads a store from `dir` of `tree` ("" means "locale"). A file that cannot be
// read is reported on standard output and skipped.
Result<I18n> New(const ResourceTree& tree, std::string_view dir);

// The process-wide store of the built-in files (empty when they failed to load).
const I18n& Default();

// The member at `path` of the JSON document: a text as it is, a number as its
// integer in decimal, anything else (or nothing) "".
std::string GetFieldFromJson(std::span<const std::string> path, std::string_view bytes);
std::string GetFieldFromJson(std::span<const std::string> path, const json::Any& doc);

// Expands `text` as a template with `data`; see the file comment.
std::string ProcessString(std::string_view text, const json::Any& data);

// The language a context carries under contextKey "accept-language", else
// "language"; "" without one (or without a context).
std::string getLanguageFromContext(const Context* ctx);

}  // namespace ordanix::i18n
