// How a Kubernetes answer is taken and handed on: checked as one JSON object
// without a tree and its blanks taken out in place, the places of large answers,
// and the success answer written around the object byte for byte as the
// envelope's own writer would.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/errcode.h"
#include "services/k8s/client.h"
#include "services/k8s/handlers.h"

namespace ordanix::services::k8s {
namespace {

using namespace std::chrono_literals;

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(K8sAnswer, OneJsonObjectIsCheckedAndItsBlanksTakenOut) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"{ \"a\" : [ 1 , 2.50 ] ,\n\t\"b\":\"x y\" }\r\n", true, R"({"a":[1,2.50],"b":"x y"})"},
      {R"({"s":"\u00e9 \" \\ \/ { , :","n":-1E+2})", true, R"({"s":"\u00e9 \" \\ \/ { , :","n":-1E+2})"},
      {"{}", true, "{}"},
      {"{\"d\":" + nested(511) + "}", true, "{\"d\":" + nested(511) + "}"},
      {"{\"d\":" + nested(512) + "}", false, ""},
      {"[1,2]", false, ""},
      {"\"text\"", false, ""},
      {"{} x", false, ""},
      {"{\"a\":1}{}", false, ""},
      {"{\"a\":1,}", false, ""},
      {"{\"s\":\"\xff\"}", false, ""},
      {"", false, ""},
  };
  for (auto& c : cases) {
    std::string body = c.in;
    EXPECT_EQ(CompactJsonObject(body), c.ok) << c.in.substr(0, 80);
    EXPECT_EQ(body, c.ok ? c.out : c.in) << c.in.substr(0, 80);
  }
}

TEST(K8sAnswer, TheSuccessAnswerIsWhatTheEnvelopeWriterGives) {
  const std::string objects[] = {
      R"({"kind":"Service","metadata":{"name":"web","labels":{}},"spec":{"ports":[{"port":80},{"port":443}]}})",
      R"({"kind":"List","items":[],"s":"a [b] {c}, d: \"e\" \\","n":[[1,[2]],{"x":null}]})",
      "{}",
      "{\"d\":" + nested(300) + "}",
  };
  for (const auto& o : objects) {
    auto compact = errcode::SuccessWithContext(nullptr, errcode::Payload::Raw(o)).Json();
    ASSERT_TRUE(compact);
    auto body = SuccessBody(o, 1u << 20);
    ASSERT_TRUE(body) << body.error().Text();
    EXPECT_EQ(*body, errcode::IndentJson(*compact) + "\n") << o.substr(0, 80);
  }
  // Deep nesting makes the indented form many times the object: bounded.
  const std::string deep = "{\"d\":" + nested(500) + "}";  // 1 KB, some 250 KB indented
  auto big = SuccessBody(deep, 64u << 10);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("bytes once indented, more than 65536"), std::string::npos) << big.error().Text();
}

TEST(K8sAnswer, LargeAnswersTakeOneOfTheirPlaces) {
  ASSERT_EQ(kLargeAnswersAtOnce, 2);
  const auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
  const ClientState state;
  AnswerHold a = state.NewHold(), b = state.NewHold(), c = state.NewHold();
  ASSERT_TRUE(a.Acquire(soon()));
  ASSERT_TRUE(b.Acquire(soon()));
  EXPECT_EQ(state.LargeAnswersInFlight(), 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Acquire(soon())) << "a third waits for its deadline";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  {
    AnswerHold moved = std::move(a);  // the place goes with the hold
    EXPECT_FALSE(a.Held());
    EXPECT_EQ(state.LargeAnswersInFlight(), 2);
  }
  EXPECT_TRUE(c.Acquire(soon()));
  b.Release();
  c.Release();
  EXPECT_EQ(state.LargeAnswersInFlight(), 0);
}

}  // namespace
}  // namespace ordanix::services::k8s
