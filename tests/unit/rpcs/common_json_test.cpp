// The one JSON helper: writing in field order, flattening, nulls, map order;
// reading without regard to key case, type checks and bounded nesting.
#include "common/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordanix::json {
namespace {

struct Inner {
  int64_t N = 0;
  std::string S;
  // Pairs each key with its member. The order of this tuple is the order in which the keys are
  // written.
  static constexpr auto JsonFields() { return std::tuple{Field("n", &Inner::N), Field("s", &Inner::S)}; }
};

struct Head {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() { return std::tuple{Field("code", &Head::Code), Field("message", &Head::Message)}; }
};

struct Sample : Head {
  std::optional<Inner> Flat;  // flattened when present
  std::string Name;
  std::optional<Inner> Ref;
  std::vector<std::string> List;
  // Tells an absent list, written as null, from one that is present but empty, written as []. The
  // plain vector above has no such difference and writes null when empty.
  std::optional<std::vector<int>> Explicit;
  std::map<std::string, int> Map;
  double Ratio = 0;
  bool Flag = false;
  int32_t Small = 0;
  uint16_t Unsigned = 0;
  Any Free;
  static constexpr auto JsonFields() {
    // The base record comes first, so its keys are written ahead of Sample's own, on the same
    // level.
    return std::tuple{Base<Head>(),
                      Embed(&Sample::Flat),
                      Field("name", &Sample::Name),
                      Field("ref", &Sample::Ref),
                      Field("list", &Sample::List),
                      Field("explicit", &Sample::Explicit),
                      Field("map", &Sample::Map),
                      Field("ratio", &Sample::Ratio),
                      Field("flag", &Sample::Flag),
                      Field("small", &Sample::Small),
                      Field("unsigned", &Sample::Unsigned),
                      Field("free", &Sample::Free)};
  }
};

TEST(JsonWrite, CompactInFieldOrderWithNullsForAbsentReferencesAndLists) {
  Sample s;
  EXPECT_EQ(Write(s),
            R"({"code":0,"message":"","name":"","ref":null,"list":null,"explicit":null,"map":{},"ratio":0,)"
            R"("flag":false,"small":0,"unsigned":0,"free":null})");
}

TEST(JsonWrite, FlattensEmbeddedRecordsAndSortsMapKeys) {
  Sample s;
  s.Code = -3;
  s.Flat = Inner{7, "x"};
  s.Ref = Inner{1, "r"};
  s.List = {"a", "b"};
  s.Explicit = std::vector<int>{};
  // Keys sort by byte value, which puts the capital "B" before "a".
  s.Map = {{"b", 2}, {"a", 1}, {"B", 3}};
  s.Ratio = 0.5;
  // The free value loses its order of input too: "z" is given first but written after "a".
  s.Free = Any::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(Write(s),
            R"({"code":-3,"message":"","n":7,"s":"x","name":"","ref":{"n":1,"s":"r"},"list":["a","b"],)"
            R"("explicit":[],"map":{"B":3,"a":1,"b":2},"ratio":0.5,"flag":false,"small":0,"unsigned":0,)"
            R"("free":{"a":[true,null],"z":1}})");
}

// Valid UTF-8 passes through unchanged. Each invalid byte becomes one U+FFFD, so the three bytes
// of an encoded surrogate give three of them.
TEST(JsonWrite, EscapesAndRepairsTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.out) << c.in;
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
  // JSON has no notation for infinity or NaN, so null keeps the text readable.
  EXPECT_EQ(Write(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(Write(std::nan("")), "null");
  EXPECT_EQ(Write(1e21), "1e+21");
}

TEST(JsonRead, KeysMatchWithoutRegardToCaseAndTheLastWins) {
  auto s = Read<Sample>(R"({"CODE":1,"Message":"m","NAME":"a","name":"b","Ref":{"N":5},"unknown":[1,2]})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Code, 1);
  EXPECT_EQ(s->Message, "m");
  EXPECT_EQ(s->Name, "b");
  ASSERT_TRUE(s->Ref);
  EXPECT_EQ(s->Ref->N, 5);

  // The four spellings name one field, and the last in the text wins even though an exact match
  // came earlier.
  auto last = Read<Head>(R"({"code":1,"CODE":2,"code":3,"Code":4})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code, 4);
  // The Kelvin sign and the long s fold like Go's reader does.
  auto folded = Read<Sample>("{\"\xE2\x84\xAA\":0,\"\xC5\xBFmall\":9}");
  ASSERT_TRUE(folded);
  // The long s folds to "s", so that key sets Small. The Kelvin sign folds to "k", which names no
  // field here, and is passed over like any unknown key.
  EXPECT_EQ(folded->Small, 9);
  // Map keys are data, not field names: kept as they are.
  auto m = Read<Sample>(R"({"map":{"A":1,"a":2}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Map, (std::map<std::string, int>{{"A", 1}, {"a", 2}}));
}

TEST(JsonRead, NullLeavesFieldsEmptyAndEmbeddedRecordsAppearOnlyWhenNamed) {
  auto s = Read<Sample>(R"({"code":null,"name":null,"ref":null,"list":null,"free":null,"map":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Code, 0);
  EXPECT_FALSE(s->Ref);
  EXPECT_TRUE(s->Free.is_null());
  EXPECT_FALSE(s->Flat);
  // "S" is a key of Inner, and meeting it creates the embedded record. Above, no key of Inner was
  // present, so Flat stayed absent.
  auto flat = Read<Sample>(R"({"S":"inner"})");
  ASSERT_TRUE(flat);
  ASSERT_TRUE(flat->Flat);
  EXPECT_EQ(flat->Flat->S, "inner");
  // A null for the whole record reads as a default one and is not an error.
  auto top = Read<Sample>("null");
  EXPECT_TRUE(top);
}

TEST(JsonRead, WrongTypesFractionsAndRangeMakeTheTextUnreadable) {
  // Integers must be written as plain integers: 1e2 and 1.0 are refused although their values are
  // whole. 2147483648 and 65536 are each one above what their field holds, and 1e400 is beyond a
  // double.
  const char* bad[] = {
      R"({"code":"1"})",          R"({"code":1.5})",      R"({"code":1e2})",
      R"({"code":1.0})",          R"({"code":true})",     R"({"code":99999999999999999999})",
      R"({"small":2147483648})",  R"({"unsigned":-1})",   R"({"unsigned":65536})",
      R"({"name":5})",            R"({"flag":"true"})",   R"({"list":"a"})",
      R"({"list":[1]})",          R"({"ref":[]})",        R"({"ratio":"1"})",
      R"({"ratio":1e400})",       R"({"map":[]})",        R"([1,2])",
      R"("text")",                "",                     "{",
      R"({"code":1} x)",          R"({"code":01})",       "not json",
  };
  for (const char* text : bad) EXPECT_FALSE(Read<Sample>(text)) << text;
  // Boundaries that still fit.
  auto ok = Read<Sample>(R"({"code":-9223372036854775808,"small":-2147483648,"unsigned":65535,"ratio":5})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Code, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ok->Unsigned, 65535);
  EXPECT_EQ(ok->Ratio, 5.0);
}

TEST(JsonRead, InvalidUtf8ReadsAsReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb" would
  // be read as one escape.
  auto s = Read<Sample>("{\"name\":\"a\xFF" "b\"}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "a\xEF\xBF\xBD" "b");
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
  // Brackets that are never closed would be a syntax error as well; asking for "nesting" in the
  // message shows that the depth limit stopped the reader first.
  std::string deep(200000, '[');
  auto r = Read<Sample>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nesting"), std::string::npos) << r.error().Text();
  // The enclosing object takes one level, so kMaxDepth - 1 arrays inside it reach the limit
  // exactly. The line after goes one level over.
  std::string okDepth = "{\"free\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(Read<Sample>(okDepth));
  EXPECT_FALSE(ParseAny(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
}

TEST(JsonDump, GuardsDepthAndInvalidUtf8) {
  Any deep = Any::array();
  Any* cur = &deep;
  // Deeper than the cap, but shallow enough for the library's recursive copy and
  // destruction on a sanitizer build's larger frames.
  for (int i = 0; i < 1500; ++i) {
    cur->push_back(Any::array());
    // Steps into the array just added. Each array gets a single element, so no later push_back
    // moves the one that cur points to.
    cur = &(*cur)[0];
  }
  EXPECT_FALSE(Dump(deep));
  Sample s;
  s.Free = std::move(deep);
  // Where Dump reports failure, Write puts null for the value that is too deep and keeps the rest
  // of the record.
  EXPECT_NE(Write(s).find("\"free\":null"), std::string::npos);

  auto text = Dump(Any("bad\xFF"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "\"bad\xEF\xBF\xBD\"");
}

TEST(JsonRoundTrip, WrittenRecordsReadBack) {
  Sample s;
  s.Code = 42;
  s.Name = "n";
  s.Ref = Inner{3, "t"};
  s.List = {"x"};
  s.Map = {{"k", 1}};
  s.Free = Any::parse(R"({"a":1})");
  auto back = Read<Sample>(Write(s));
  ASSERT_TRUE(back) << back.error().Text();
  // Sample has no equality operator, so the texts are compared. The fixed field order and the
  // sorted map keys make equal records give equal text.
  EXPECT_EQ(Write(*back), Write(s));
}

}  // namespace
}  // namespace ordanix::json
