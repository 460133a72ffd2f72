// Envelopes, the error value, the message store and the message templates.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/errcode.h"
#include "api/i18n.h"
#include "services/base.h"
#include "services/errs.h"

namespace ordanix {
namespace {

using errcode::ApiResponse;
using errcode::Payload;
using i18n::Context;
using i18n::contextKey;

std::string indented(const ApiResponse& r) {
  auto t = r.IndentedJson();
  EXPECT_TRUE(t.has_value());
  return t ? *t : "";
}

TEST(Envelope, SuccessAndFailuresByteForByte) {
  EXPECT_EQ(indented(errcode::SuccessWithContext(nullptr)),
            "{\n \"id\": \"\",\n \"code\": 0,\n \"message\": \"成功\"\n}\n");
  EXPECT_EQ(indented(errs::badRequest.FailedWithContext(nullptr).ToJsonForm()),
            "{\n \"id\": \"\",\n \"code\": 1033330102,\n \"message\": \"请求参数错误\"\n}\n");
  // A key without a text gives "" and the cause comes in "error", before "code".
  EXPECT_EQ(indented(errs::k8s::getSvcInfoFailed.FailedWithContext(nullptr, Error("services \"x\" not found"),
                                                                   Error("ignored"))
                         .ToJsonForm()),
            "{\n \"id\": \"\",\n \"error\": \"services \\\"x\\\" not found\",\n \"code\": 1033330303,\n"
            " \"message\": \"\"\n}\n");
  // Nested data: one blank per level, empty containers kept compact.
  json::Any data = {{"a", json::Any::array({1, 2})}, {"b", json::Any::object()}, {"c", json::Any::array()}};
  EXPECT_EQ(indented(errcode::SuccessWithContext(nullptr, Payload::FromAny(data))),
            "{\n \"id\": \"\",\n \"code\": 0,\n \"message\": \"成功\",\n \"data\": {\n  \"a\": [\n   1,\n   2\n  ],\n"
            "  \"b\": {},\n  \"c\": []\n }\n}\n");
  EXPECT_EQ(indented(errcode::SuccessWithContext(nullptr, Payload::Of(services::Uptime{1.5}))),
            "{\n \"id\": \"\",\n \"code\": 0,\n \"message\": \"成功\",\n \"data\": {\n  \"uptime\": 1.5\n }\n}\n");
}

TEST(Envelope, UnsetIdIsLeftOutAndTextsWithBracesSurviveIndenting) {
  ApiResponse r;
  r.Code = 7;
  r.Message = "a,{b}:[c]";
  EXPECT_EQ(indented(r), "{\n \"code\": 7,\n \"message\": \"a,{b}:[c]\"\n}\n");
  auto xml = r.Xml();
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, "<ApiResponse><code>7</code><message>a,{b}:[c]</message></ApiResponse>");
  r.Error = "<&>";
  EXPECT_EQ(*r.Xml(), "<ApiResponse><error>&lt;&amp;&gt;</error><code>7</code><message>a,{b}:[c]</message></ApiResponse>");
}

TEST(ErrorValue, StringFormsAndOptions) {
  auto e = errs::badRequest.New({errcode::WithCause(Error("boom")), errcode::WithData(Payload::Raw("[1]"))});
  e.WithID("t-1");
  EXPECT_EQ(e.ToString(nullptr),
            "{\"id\":\"t-1\",\"error\":\"boom\",\"code\":1033330102,\"message\":\"请求参数错误\",\"data\":[1]}");
  EXPECT_EQ(e.Error(), "Err - traceId t-1, code: 1033330102, message: 请求参数错误, error: boom");
  EXPECT_EQ(errs::badRequest.New().Error(), "Err - traceId , code: 1033330102, message: 请求参数错误, error: ");
  ASSERT_TRUE(errs::badRequest.New().GetVars().has_value());
  EXPECT_TRUE(errs::badRequest.New().GetVars()->empty());

  // A tree nested past the writer's bound cannot be encoded: the fixed text stands in.
  json::Any deep = json::Any::array();
  json::Any* cur = &deep;
  for (int i = 0; i < json::kMaxDepth + 5; ++i) {
    cur->push_back(json::Any::array());
    cur = &(*cur)[0];
  }
  auto bad = errs::badRequest.New({errcode::WithData(Payload::FromAny(deep))});
  EXPECT_EQ(bad.ToString(nullptr), "{\"code\": 1033330102, \"message\": \"JSON marshal error\"}");

  i18n::Vars a{{"x", 1}, {"y", "old"}};
  i18n::Vars b{{"y", "new"}};
  e.WithVars(a).WithVars(b);
  EXPECT_EQ(e.GetVars()->at("x"), 1);
  EXPECT_EQ(e.GetVars()->at("y"), "new");
}

class EchoTranslator : public i18n::Translator {
 public:
  std::string T(std::string_view key, const i18n::Vars&) const override { return "T:" + std::string(key); }
  std::string TWithLang(std::string_view, std::string_view, const i18n::Vars&) const override { return "unused"; }
};

TEST(Translate, ContextChoosesTranslatorOrLanguage) {
  auto ctxWith = [](auto fill) {
    auto c = std::make_shared<Context>();
    fill(*c);
    return c;
  };
  struct Case {
    const char* name;
    std::shared_ptr<Context> ctx;
    const char* want;
  };
  std::vector<Case> cases = {
      {"no context", nullptr, "请求参数错误"},
      {"en", ctxWith([](Context& c) { c.Set(contextKey{"accept-language"}, std::string("en")); }),
       "Request parameter error"},
      {"unknown language falls back", ctxWith([](Context& c) { c.Set(contextKey{"accept-language"}, std::string("fr")); }),
       "请求参数错误"},
      {"language key", ctxWith([](Context& c) { c.Set(contextKey{"language"}, std::string("en")); }),
       "Request parameter error"},
      // An empty accept-language is taken (and means the default), "language" is not consulted.
      {"empty accept-language wins", ctxWith([](Context& c) {
         c.Set(contextKey{"accept-language"}, std::string(""));
         c.Set(contextKey{"language"}, std::string("en"));
       }),
       "请求参数错误"},
      {"plain key of the same spelling does not match",
       ctxWith([](Context& c) { c.Set("accept-language", std::string("en")); }), "请求参数错误"},
      {"a non-text language is ignored", ctxWith([](Context& c) { c.Set(contextKey{"accept-language"}, 42); }),
       "请求参数错误"},
      {"translator bypasses the store",
       ctxWith([](Context& c) {
         c.Set("translator", std::shared_ptr<const i18n::Translator>(std::make_shared<EchoTranslator>()));
         c.Set(contextKey{"accept-language"}, std::string("en"));
       }),
       "T:badRequest"},
      {"a translator under our own key kind is not looked at", ctxWith([](Context& c) {
         c.Set(contextKey{"translator"}, std::shared_ptr<const i18n::Translator>(std::make_shared<EchoTranslator>()));
       }),
       "请求参数错误"},
      {"a value that is no translator is ignored", ctxWith([](Context& c) { c.Set("translator", std::string("x")); }),
       "请求参数错误"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errs::badRequest.New().Translate(c.ctx.get()), c.want) << c.name;
  }
  // The value's own context comes before the given one.
  auto e = errs::badRequest.New();
  e.WithContext(cases[1].ctx);
  EXPECT_EQ(e.Translate(nullptr), "Request parameter error");
  EXPECT_EQ(e.ToJsonForm().Message, "Request parameter error");
  EXPECT_EQ(i18n::getLanguageFromContext(nullptr), "");
}

TEST(MessageStore, BuiltInTextsAndLookups) {
  const auto& s = i18n::Default();
  struct Case {
    const char* key;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {"token.invalid", "en", "Invalid Token"},
      {"token.invalid", "zh-CN", "Token无效"},
      {"token", "en", ""},                 // an object
      {"db.error.more", "en", ""},         // below a text
      {"db.error", "de", "数据库错误"},     // unknown language: zh-CN
      {"success", "en", "success"},
      {"callHttpFailed", "zh-CN", "调用第三方HTTP接口失败"},
      {"sysInfo.processOpFailed", "zh-CN", ""},
      {"", "en", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(s.TWithLang(c.key, c.lang, {}), c.want) << c.key << " " << c.lang;

  const std::string doc = R"({"n": 42, "f": -3.9, "b": true, "z": null, "s": {"t": "x"}, "a": [1]})";
  auto get = [&](std::vector<std::string> path) { return i18n::GetFieldFromJson(path, std::string_view(doc)); };
  EXPECT_EQ(get({"n"}), "42");
  EXPECT_EQ(get({"f"}), "-3");
  EXPECT_EQ(get({"b"}), "");
  EXPECT_EQ(get({"z"}), "");
  EXPECT_EQ(get({"a"}), "");
  EXPECT_EQ(get({"s", "t"}), "x");
  EXPECT_EQ(get({"s", "t", "u"}), "");
  EXPECT_EQ(i18n::GetFieldFromJson(std::vector<std::string>{"n"}, std::string_view("not json")), "");
}

class FakeTree : public i18n::ResourceTree {
 public:
  std::map<std::string, std::string> files;  // path -> bytes; "!" marks an unreadable one
  std::vector<std::string> listing;
  bool dirFails = false;
  Result<std::vector<std::string>> ReadDir(std::string_view) const override {
    if (dirFails) return Fail("permission denied");
    return listing;
  }
  Result<std::string> ReadFile(std::string_view path) const override {
    auto it = files.find(std::string(path));
    if (it == files.end() || it->second == "!") return Fail("no such file");
    return it->second;
  }
};

TEST(MessageStore, LoadingFromATree) {
  FakeTree t;
  t.listing = {"en.json", "en.old.json", "broken.json", "xx.json"};
  t.files = {{"msgs/en.json", R"({"k":"first"})"},
             {"msgs/en.old.json", R"({"k":"second {{.}}"})"},  // same language, later: replaces
             {"msgs/broken.json", "!"},
             {"msgs/xx.json", R"({"k":"xx"})"}};
  ::testing::internal::CaptureStdout();
  auto s = i18n::New(t, "msgs");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(out, "i18n init err, load file  msgs / broken.json failed.  no such file\n");
  EXPECT_FALSE(s->Has("broken"));
  EXPECT_EQ(s->locale(), "zh-CN");
  std::vector<i18n::Vars> vars = {{{"a", "<b>"}}};
  // The variables come as a list of maps; the substitution is HTML-escaped.
  EXPECT_EQ(s->TWithLang("k", "en", vars), "second [{&#34;a&#34;:&#34;&lt;b&gt;&#34;}]");
  // No zh-CN file and an unknown language: nothing to fall back to.
  EXPECT_EQ(s->TWithLang("k", "fr", {}), "");
  EXPECT_EQ(s->TWithLang("k", "xx", {}), "xx");

  t.dirFails = true;
  auto failed = i18n::New(t, "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "i18n init err, read dir locale failed: permission denied");
}

TEST(Templates, ProcessString) {
  json::Any data = json::Any::parse(R"([{"name":"<zq>","n":3,"list":["a","b"],"empty":[]}])");
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"成功", "成功"},
      {"hi {{(index . 0).name}}!", "hi &lt;zq&gt;!"},
      {"{{index . 0 \"n\"}}", "3"},
      {"{{with index . 0}}{{.name | html}}{{end}}", "&amp;lt;zq&amp;gt;"},
      {"{{range (index . 0).list}}[{{.}}]{{end}}", "[a][b]"},
      {"{{range (index . 0).empty}}x{{else}}none{{end}}", "none"},
      {"{{if (index . 0).n}}yes{{else}}no{{end}}", "yes"},
      {"{{if eq (index . 0).n 4}}yes{{else}}no{{end}}", "no"},
      {"{{len .}} {{print \"a\" 1}}", "1 a1"},
      {"a  {{- /* note */ -}}  b", "ab"},
      {"{{`raw {{`}}", "raw {{"},
      {"{{(index . 0).missing}}|", "|"},
      // Does not parse: unchanged.
      {"{{", "{{"},
      {"{{.name", "{{.name"},
      {"{{if .}}open", "{{if .}}open"},
      {"{{end}}", "{{end}}"},
      {"{{nosuchfunc 1}}", "{{nosuchfunc 1}}"},
      {"{{.a b}}", "{{.a b}}"},
      {"{{((index . 0}}", "{{((index . 0}}"},  // unbalanced: the parser must not read past its tokens
      {"{{(index . 0))}}", "{{(index . 0))}}"},
      // Fails while running: unchanged, never a crash.
      {"x{{.name}}", "x{{.name}}"},          // a member of a list
      {"{{index . 5}}", "{{index . 5}}"},    // out of range
      {"{{len 3}}", "{{len 3}}"},
      {"{{1 | 2}}", "{{1 | 2}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::ProcessString(c.text, data), c.want) << c.text;

  // Deep nesting is refused rather than recursing without bound.
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "{{if 1}}";
  EXPECT_EQ(i18n::ProcessString(deep, data), deep);
  std::string parens = "{{" + std::string(5000, '(') + "1" + std::string(5000, ')') + "}}";
  EXPECT_EQ(i18n::ProcessString(parens, data), parens);
}

TEST(WrapError, JsonForms) {
  struct Case {
    const char* in;
    bool ok;
    bool cause;
    const char* out;
  };
  const Case cases[] = {
      {"\"\"", true, false, "null"}, {"null", true, false, "null"}, {"\"disk full\"", true, true, "\"disk full\""},
      {"5", false, false, ""},       {"{}", false, false, ""},      {"[\"a\"]", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto w = errcode::WrapError::FromJson(c.in);
    ASSERT_EQ(w.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(w->HasCause(), c.cause) << c.in;
    EXPECT_EQ(w->Json(), c.out) << c.in;
  }
  EXPECT_EQ(errcode::WrapError::FromJson("\"disk full\"")->Text(), "disk full");
}

TEST(ErrorValue, WithSubRsGathersABatch) {
  auto batch = errcode::Success.New();
  auto ok = errs::badRequest.New();
  ok.WithID("one");
  auto failed = errs::sysInfo::serviceOpFailed.New({errcode::WithCause(Error("unit failed"))});
  failed.WithVars({{"unit", "zq-a"}});
  batch.WithSubRs(ok, true).WithSubRs(failed, false);

  auto text = batch.ToString(nullptr);
  EXPECT_EQ(text,
            "{\"id\":\"\",\"error\":\"unit failed\",\"code\":1033330402,\"message\":\"\",\"data\":{"
            "\"all_list\":[{\"id\":\"one\",\"code\":1033330102,\"message\":\"请求参数错误\"},"
            "{\"id\":\"\",\"error\":\"unit failed\",\"code\":1033330402,\"message\":\"\"}],"
            "\"fail_list\":[{\"id\":\"\",\"error\":\"unit failed\",\"code\":1033330402,\"message\":\"\"}],"
            "\"success_list\":[{\"id\":\"one\",\"code\":1033330102,\"message\":\"请求参数错误\"}]}}");
  EXPECT_EQ(batch.GetVars()->at("unit"), "zq-a");
  EXPECT_EQ(batch.GetMessageKey(), "sysInfo.serviceOpFailed");

  // Data that is not a map stays as it is.
  auto other = errcode::Success.New({errcode::WithData(Payload::Raw("[1]"))});
  other.WithSubRs(failed, false);
  EXPECT_EQ(other.Code, 0);
  EXPECT_EQ(other.ToString(nullptr), "{\"id\":\"\",\"code\":0,\"message\":\"成功\",\"data\":[1]}");
}

}  // namespace
}  // namespace ordanix
