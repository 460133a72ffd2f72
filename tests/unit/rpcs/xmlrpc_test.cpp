// The XML-RPC codec: the request body, reply values of every type, faults, and
// replies that must be refused without a crash.
#include "rpcs/xmlrpc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ordanix::rpcs::xmlrpc {
namespace {

std::string Reply(const std::string& value) {
  return "<?xml version=\"1.0\"?>\n<methodResponse><params><param>" + value + "</param></params></methodResponse>";
}

TEST(XmlRpcEncode, OneStringParameterEscaped) {
  EXPECT_EQ(EncodeCall("node.ping", R"({"a":"<&>"})"),
            "<?xml version=\"1.0\"?>\n<methodCall><methodName>node.ping</methodName><params><param><value><string>"
            "{\"a\":\"&lt;&amp;&gt;\"}</string></value></param></params></methodCall>");
  // Characters XML cannot carry become U+FFFD; a carriage return survives.
  const std::string body = EncodeCall("m", std::string("a\x01" "b\r\xFF", 5));
  EXPECT_NE(body.find("<string>a\xEF\xBF\xBD" "b&#xD;\xEF\xBF\xBD</string>"), std::string::npos) << body;
  // What we send, we read back.
  auto back = ParseResponse(Reply("<value><string>" + body.substr(body.find("<string>") + 8,
                                                                  body.find("</string>") - body.find("<string>") - 8) +
                                  "</string></value>"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text, "a\xEF\xBF\xBD" "b\r\xEF\xBF\xBD");
}

// Long runs are copied eight bytes at a time: a character that needs escaping
// must be seen wherever it sits in a run, and escape as it does alone.
TEST(XmlRpcEncode, EscapesTheSameAnywhereInALongText) {
  auto param = [](const std::string& body) {
    const size_t from = body.find("<string>") + 8;
    return body.substr(from, body.find("</string>") - from);
  };
  std::vector<std::string> pieces;
  for (int c = 0; c < 0x80; ++c) pieces.emplace_back(1, static_cast<char>(c));
  for (const char* multi : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBE", "\xFF", "\xC3"}) {
    pieces.emplace_back(multi);
  }
  std::string reused = EncodeCall("a much longer method name than any below", std::string(300, 'x'));
  for (const auto& piece : pieces) {
    const std::string alone = param(EncodeCall("m", piece));
    for (size_t at = 0; at < 17; ++at) {
      const std::string text = std::string(at, 'a') + piece + std::string(20, 'b');
      const std::string body = EncodeCall("m", text);
      EXPECT_EQ(param(body), std::string(at, 'a') + alone + std::string(20, 'b'))
          << "byte " << static_cast<int>(static_cast<unsigned char>(piece[0])) << " at " << at;
      EncodeCallInto(reused, "m", text);
      EXPECT_EQ(reused, body);
    }
  }
}

TEST(XmlRpcParse, ScalarTypes) {
  struct Case {
    std::string value;
    Value::Kind kind;
    std::string text;
    int64_t integer;
  } cases[] = {
      {"<value><string>hi</string></value>", Value::Kind::String, "hi", 0},
      {"<value>bare text</value>", Value::Kind::String, "bare text", 0},
      {"<value>  </value>", Value::Kind::String, "  ", 0},
      {"<value/>", Value::Kind::String, "", 0},
      {"<value><string/></value>", Value::Kind::String, "", 0},
      {"<value><string>a<![CDATA[<b>]]>c&amp;</string></value>", Value::Kind::String, "a<b>c&", 0},
      {"<value><int>42</int></value>", Value::Kind::Int, "", 42},
      {"<value><i4> -7 </i4></value>", Value::Kind::Int, "", -7},
      {"<value><i8>9223372036854775807</i8></value>", Value::Kind::Int, "", INT64_MAX},
      {"<value><int>+5</int></value>", Value::Kind::Int, "", 5},
      {"<value><boolean>1</boolean></value>", Value::Kind::Bool, "", 0},
      {"<value><base64>aGVs\n bG8=</base64></value>", Value::Kind::Base64, "aGVsbG8=", 0},
      {"<value><dateTime.iso8601>20240102T03:04:05</dateTime.iso8601></value>", Value::Kind::DateTime,
       "20240102T03:04:05", 0},
      {"<value><nil/></value>", Value::Kind::Nil, "", 0},
  };
  for (const auto& c : cases) {
    auto v = ParseResponse(Reply(c.value));
    ASSERT_TRUE(v) << c.value << ": " << v.error().Text();
    EXPECT_EQ(v->kind, c.kind) << c.value;
    EXPECT_EQ(v->text, c.text) << c.value;
    EXPECT_EQ(v->integer, c.integer) << c.value;
  }
  auto d = ParseResponse(Reply("<value><double>-1.25e2</double></value>"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->number, -125.0);
  auto b = ParseResponse(Reply("<value><boolean>0</boolean></value>"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->boolean);
}

TEST(XmlRpcParse, StructsAndArraysAsJson) {
  auto v = ParseResponse(Reply(
      "<value><struct>"
      "<member><name>z</name><value><array><data><value><int>1</int></value><value>s</value>"
      "<value><nil/></value></data></array></value></member>"
      "<member><name>a</name><value><boolean>1</boolean></value></member>"
      "<member><name>a</name><value><boolean>0</boolean></value></member>"
      "<member><name>b64</name><value><base64>AAE=</base64></value></member>"
      "<member><name>t</name><value><dateTime.iso8601>19980717T14:08:55</dateTime.iso8601></value></member>"
      "<member><name>d</name><value><double>0.5</double></value></member>"
      "</struct></value>"));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->kind, Value::Kind::Struct);
  ASSERT_EQ(v->members.size(), 6u);
  EXPECT_EQ(v->members[0].name, "z");
  auto text = ToJson(*v);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, R"({"a":false,"b64":"AAE=","d":0.5,"t":"19980717T14:08:55","z":[1,"s",null]})");
}

TEST(XmlRpcParse, NonFiniteDoubleCannotBecomeJson) {
  for (const char* d : {"nan", "inf", "-inf", "1e999"}) {
    auto v = ParseResponse(Reply(std::string("<value><double>") + d + "</double></value>"));
    if (!v) continue;  // refusing it already is fine too
    EXPECT_FALSE(ToJson(*v)) << d;
  }
}

TEST(XmlRpcParse, FaultsBecomeErrors) {
  auto v = ParseResponse(
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>4</int></value></member>"
      "<member><name>faultString</name><value><string>Too many parameters.</string></value></member>"
      "</struct></value></fault></methodResponse>");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "Fault(4): Too many parameters.");
}

TEST(XmlRpcParse, BadRepliesAreClearErrors) {
  struct Case {
    std::string body;
    std::string expect;  // part of the error text
  } cases[] = {
      {"", "malformed XML"},
      {"<methodResponse><params><param><value><string>x</string></value>", "malformed XML"},
      {"not xml at all", "malformed XML"},
      {"<methodCall/>", "methodResponse"},
      {"<methodResponse/>", "neither params nor fault"},
      {"<methodResponse><params></params></methodResponse>", "no value"},
      {Reply("<value><int>99999999999999999999</int></value>"), "out of range"},
      {Reply("<value><int>12abc</int></value>"), "invalid integer"},
      {Reply("<value><int></int></value>"), "invalid integer"},
      {Reply("<value><boolean>yes</boolean></value>"), "invalid boolean"},
      {Reply("<value><double>x1</double></value>"), "invalid double"},
      {Reply("<value><base64>a$b=</base64></value>"), "base64"},
      {Reply("<value><blob>1</blob></value>"), "unknown value type"},
      {Reply("<value><string><b>x</b></string></value>"), "unexpected element"},
      {Reply("<value><struct><member><value>1</value></member></struct></value>"), "without name"},
      {Reply("<value><array><value>1</value></array></value>"), "without data"},
      {Reply("<value><string>a\xFF</string></value>"), "UTF-8"},
      {Reply("<value><string>\xC0\xAF</string></value>"), "UTF-8"},
      {Reply("<value><string>a\x01</string></value>"), "not allowed"},
      {Reply(std::string("<value><string>a\0b</string></value>", 33)), "not allowed"},
  };
  for (const auto& c : cases) {
    auto v = ParseResponse(c.body);
    ASSERT_FALSE(v) << c.body;
    EXPECT_NE(v.error().Text().find(c.expect), std::string::npos) << c.body << " -> " << v.error().Text();
  }
}

std::string Nested(int levels) {
  std::string out;
  for (int i = 1; i < levels; ++i) out += "<value><array><data>";
  out += "<value><int>1</int></value>";
  for (int i = 1; i < levels; ++i) out += "</data></array></value>";
  return out;
}

TEST(XmlRpcParse, NestingIsBoundedAtOneHundredLevels) {
  EXPECT_TRUE(ParseResponse(Reply(Nested(100))));
  auto deep = ParseResponse(Reply(Nested(101)));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().Text().find("deeper than 100"), std::string::npos);
  // Far deeper input neither crashes the parser nor the conversion.
  EXPECT_FALSE(ParseResponse(Reply(Nested(200000))));
}

std::string Many(const std::string& item, size_t n) {
  std::string out = "<value><array><data>";
  for (size_t i = 0; i < n; ++i) out += item;
  return out + "</data></array></value>";
}

// What a reply costs to hold is bounded by a multiple of its size: replies
// whose many tiny parts would cost more are refused, replies of real members
// are not; a caller that wants one scalar refuses any long list.
TEST(XmlRpcParse, WhatAReplyCostsIsBoundedByItsSize) {
  const std::string member =
      "<member><name>task_uuid</name><value><string>2b9f6c1e-0d7a-4e55-9a6b-81c1e3c2f0aa</string></value></member>"
      "<member><name>time</name><value><int>1700000000</int></value></member>";
  std::string rules = "<value><array><data>";
  for (int i = 0; i < 20000; ++i) rules += "<value><struct>" + member + "</struct></value>";
  rules += "</data></array></value>";
  struct Case {
    const char* name;
    std::string body;
    bool scalarWanted;
    bool refused;
  } cases[] = {
      {"20000 rule states", Reply(rules), false, false},
      {"200000 empty values", Reply(Many("<value/>", 200000)), false, true},
      {"200000 integers", Reply(Many("<value><i4>1</i4></value>", 200000)), false, true},
      {"a long text", Reply("<value><string>" + std::string(4u << 20, 'x') + "</string></value>"), true, false},
      {"20000 integers for a scalar", Reply(Many("<value><i4>1</i4></value>", 20000)), true, true},
      {"a fault of 200000 members", "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>" +
                                        std::string(200000, ' ') + [] {
                                          std::string m;
                                          for (int i = 0; i < 100000; ++i) m += "<member><name/><value/></member>";
                                          return m;
                                        }() + "</struct></value></fault></methodResponse>",
       false, true},
  };
  for (auto& c : cases) {
    Value v;
    std::string body = c.body;
    auto st = ParseResponseInPlace(body, v, c.scalarWanted);
    if (c.refused) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Text().find("reply would take more than"), std::string::npos)
          << c.name << ": " << st.error().Text();
    } else {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    }
  }
  // Parsed in place or from a copy, a reply reads the same.
  std::string body = Reply(rules);
  Value inPlace;
  ASSERT_TRUE(ParseResponseInPlace(body, inPlace));
  auto copied = ParseResponse(Reply(rules));
  ASSERT_TRUE(copied);
  EXPECT_EQ(ToJson(inPlace).value(), ToJson(*copied).value());
}

}  // namespace
}  // namespace ordanix::rpcs::xmlrpc
