// The one JSON helper: writing in field order, flattening, nulls, map order;
// reading without regard to key case, type checks and bounded nesting.
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ordanix::json {
namespace {

// Used in two roles: nested under a key of its own, as in Ref, and flattened, with n and s placed
// among the fields of the outer record.
struct Inner {
  int64_t N = 0;
  std::string S;
  static constexpr auto JsonFields() { return std::tuple{Field("n", &Inner::N), Field("s", &Inner::S)}; }
};

struct Head {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto JsonFields() { return std::tuple{Field("code", &Head::Code), Field("message", &Head::Message)}; }
};

// The order of the JsonFields tuple is the order of the output, and the write tests compare whole
// strings. Base<Head>() comes first, so code and message lead; moving or adding a field changes
// those expected strings.
struct Sample : Head {
  std::optional<Inner> Flat;  // flattened when present
  std::string Name;
  std::optional<Inner> Ref;
  std::vector<std::string> List;
  // Tells an absent list from an empty one: absent is written as null, empty as []. The plain
  // vector List has no such choice and is written as null when empty.
  std::optional<std::vector<int>> Explicit;
  std::map<std::string, int> Map;
  double Ratio = 0;
  bool Flag = false;
  int32_t Small = 0;
  uint16_t Unsigned = 0;
  Any Free;
  static constexpr auto JsonFields() {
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
  // The absent Flat leaves no trace in the output, while the absent Ref is written as null. An
  // empty map is {} and not null.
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
  // Keys come out in byte order, so "B" (0x42) precedes "a" (0x61). The free value is sorted too:
  // z then a goes in, a then z comes out.
  s.Map = {{"b", 2}, {"a", 1}, {"B", 3}};
  s.Ratio = 0.5;
  s.Free = Any::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(Write(s),
            R"({"code":-3,"message":"","n":7,"s":"x","name":"","ref":{"n":1,"s":"r"},"list":["a","b"],)"
            R"("explicit":[],"map":{"B":3,"a":1,"b":2},"ratio":0.5,"flag":false,"small":0,"unsigned":0,)"
            R"("free":{"a":[true,null],"z":1}})");
}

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
  // Each bad byte is replaced separately: a lone FF becomes one replacement character, EF BF BD,
  // and the three bytes ED A0 80 become three of them.
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.out) << c.in;
}

TEST(JsonWrite, NonFiniteDoublesAreNull) {
  // JSON has no spelling for infinity or NaN, so null keeps the output parseable.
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

  // An exact spelling gets no preference. The third key matches "code" exactly with 3, yet the
  // later "Code" overrides it with 4.
  auto last = Read<Head>(R"({"code":1,"CODE":2,"code":3,"Code":4})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code, 4);
  // The Kelvin sign and the long s fold to k and s, as Unicode simple case folding has it.
  auto folded = Read<Sample>("{\"\xE2\x84\xAA\":0,\"\xC5\xBFmall\":9}");
  ASSERT_TRUE(folded);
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
  // S matches a field of the flattened Inner, and that match is what creates Flat. The text above
  // names neither n nor s, so Flat stayed absent there.
  auto flat = Read<Sample>(R"({"S":"inner"})");
  ASSERT_TRUE(flat);
  ASSERT_TRUE(flat->Flat);
  EXPECT_EQ(flat->Flat->S, "inner");
  auto top = Read<Sample>("null");
  EXPECT_TRUE(top);
}

TEST(JsonRead, WrongTypesFractionsAndRangeMakeTheTextUnreadable) {
  // An integer field goes by the spelling as well as the value: 1e2 and 1.0 are whole numbers but
  // are refused. 2147483648 and 65536 are one past the int32_t and uint16_t maximum, and 1e400 is
  // too large for a double.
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
  // A whole number is accepted for a double field, though 1.0 is refused for an integer one.
  EXPECT_EQ(ok->Ratio, 5.0);
}

TEST(JsonRead, InvalidUtf8ReadsAsReplacementCharacter) {
  // The literal is split after \xFF because b is a hex digit and would otherwise be taken into the
  // escape.
  auto s = Read<Sample>("{\"name\":\"a\xFF" "b\"}");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "a\xEF\xBF\xBD" "b");
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
  std::string deep(200000, '[');
  auto r = Read<Sample>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("nesting"), std::string::npos) << r.error().Text();
  // The outer object takes one level, so kMaxDepth - 1 arrays inside it reach the limit exactly
  // and must still be read.
  std::string okDepth = "{\"free\":" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(Read<Sample>(okDepth));
  EXPECT_FALSE(ParseAny(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
}

// Read decodes in one pass where it can and leaves every other text to the
// tree reader that ReadInto always uses: for any text the two must give the same
// answer, the same values and the same error text.
struct Holder {
  std::shared_ptr<Inner> Shared;  // flattened when present
  std::vector<Inner> Items;
  std::map<std::string, std::vector<int64_t>> Lists;
  std::shared_ptr<Inner> Ptr;
  float Narrow = 0;
  uint64_t Big = 0;
  int8_t Tiny = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Embed(&Holder::Shared), Field("items", &Holder::Items), Field("lists", &Holder::Lists),
                      Field("ptr", &Holder::Ptr),  Field("narrow", &Holder::Narrow), Field("big", &Holder::Big),
                      Field("tiny", &Holder::Tiny)};
  }
};

// Reads the text through Read and through ReadInto and compares first the outcome, then either the
// error texts or the values. The records define no equality, so values are compared in their
// written form. ReadDirect is then tried alone; it may decline a readable text, so a false result
// is no failure.
template <class T>
void ExpectSameAsTree(const std::string& text) {
  auto direct = Read<T>(text);
  T tree{};
  auto st = ReadInto(text, tree);
  // A fatal assertion returns from this helper but not from the calling test, so the loops there
  // go on to the next text.
  ASSERT_EQ(direct.has_value(), st.has_value()) << text;
  if (!st) {
    EXPECT_EQ(direct.error().Text(), st.error().Text()) << text;
  } else {
    EXPECT_EQ(Write(*direct), Write(tree)) << text;
  }
  // The one-pass reader alone never takes a text the tree reader refuses.
  T alone{};
  if (detail::ReadDirect(text, alone)) {
    EXPECT_TRUE(st) << text;
    if (st) {
      EXPECT_EQ(Write(alone), Write(tree)) << text;
    }
  }
}

// OrdinaryTextsAreReadInOnePass picks entries by index, so new texts belong at the end. The first
// entry spans two lines, as adjacent literals join into one.
const char* const kSampleTexts[] = {
    R"({"code":1,"message":"m","name":"a","ref":{"n":5,"s":"t"},"list":["x","y"],"explicit":[1,2],)"
    R"("map":{"k":1,"K":2},"ratio":-0.25,"flag":true,"small":-7,"unsigned":9,"free":{"b":[1,2.5,"s",null,false]}})",
    R"( { "CODE" : -0 , "Message":"a\"b\\c\/d\b\f\n\r\t" , "NAME":"\u00e9\u20ac\ud83d\ude00" , "list" : [ ] } )",
    R"({"code":1,"CODE":2,"n":3,"S":"flat","free":[[[]]],"explicit":[],"map":{},"ratio":1e-5,"small":2147483647})",
    "{\"\xE2\x84\xAA\":0,\"\xC5\xBFmall\":9,\"name\":\"caf\xC3\xA9\",\"unknown\":{\"a\":[1,{\"b\":\"\\u0000\"}]}}",
    R"({"code":null,"name":null,"ref":null,"list":null,"explicit":null,"map":null,"free":null,"flag":null})",
    R"({"ratio":12345678901234567890,"free":18446744073709551615,"code":-9223372036854775808,"unsigned":65535})",
    R"({"ratio":1.7976931348623157e308,"free":-12.5E+3,"code":9223372036854775807,"ref":{"N":1,"n":2}})",
    R"({"list":["a\u0041","\uD83D\uDE00"],"ratio":5,"free":"text","small":-2147483648,"flag":false})",
    "null", "[]", "{}", R"("s")", "1", "",
};

// The second text sits on the edges of the narrow types, with the largest float and 127 for
// int8_t. The third goes past them with 1e39, -1 for an unsigned field and 128, so there the two
// readers must agree on the error.
const char* const kHolderTexts[] = {
    R"({"n":1,"s":"shared","items":[{"n":2},{"s":"x"},null,{}],"lists":{"a":[1,2],"b":null,"a":[3]},)"
    R"("ptr":{"n":4},"narrow":3.5,"big":18446744073709551615,"tiny":-128})",
    R"({"ITEMS":null,"Lists":{},"PTR":null,"narrow":3.4028234663852886e38,"big":0,"tiny":127})",
    R"({"items":[],"narrow":1e39,"big":-1,"tiny":128,"lists":{"x":[1.5]}})",
};

TEST(JsonRead, OnePassReaderAgreesWithTheTreeReader) {
  for (const char* text : kSampleTexts) ExpectSameAsTree<Sample>(text);
  for (const char* text : kHolderTexts) ExpectSameAsTree<Holder>(text);
  // Every text cut short, with one byte replaced or one byte taken out.
  const std::string replacements = "\"\\{}[],:0-.eEn ut\x01\x7f\xff\xc3";
  // For a seed of n bytes this makes n + 1 prefixes, n texts with a byte removed and 21
  // replacements at each position. The two bytes of "{}" thus give 3 + 2 + 42 = 47 texts, so a
  // longer seed adds noticeably to the run time.
  auto variants = [&](const std::string& seed, auto check) {
    for (size_t i = 0; i <= seed.size(); ++i) {
      check(seed.substr(0, i));
      // The last prefix is the whole seed, and past its end there is no byte to remove or replace.
      if (i == seed.size()) break;
      check(seed.substr(0, i) + seed.substr(i + 1));
      for (char r : replacements) {
        std::string v = seed;
        v[i] = r;
        check(v);
      }
    }
  };
  for (const char* seed : kSampleTexts) variants(seed, [](const std::string& v) { ExpectSameAsTree<Sample>(v); });
  for (const char* seed : kHolderTexts) variants(seed, [](const std::string& v) { ExpectSameAsTree<Holder>(v); });
  // Numbers at and past the edges of each kind.
  for (const char* n : {"0", "-0", "-", "01", "1.", ".5", "1e", "1e+", "-1e-400", "1e400", "1E2", "0.0",
                        "9223372036854775807", "9223372036854775808", "-9223372036854775808",
                        "-9223372036854775809", "18446744073709551615", "18446744073709551616",
                        "4.9e-324", "2.2250738585072014e-308", "123456789012345678901234567890"}) {
    // The same number meets different rules in each field: 1E2 is refused for code because of its
    // exponent but is a valid ratio.
    for (const char* field : {"code", "unsigned", "ratio", "free", "small"}) {
      ExpectSameAsTree<Sample>(std::string("{\"") + field + "\":" + n + "}");
    }
    for (const char* field : {"big", "narrow", "tiny"}) ExpectSameAsTree<Holder>(std::string("{\"") + field + "\":" + n + "}");
  }
  // Escapes, surrogates and raw bytes in texts and keys.
  for (const char* s : {R"(\u)", R"(\u12)", R"(\u12g4)", R"(\uD800)", R"(\uD800\u0041)", R"(\uDC00)",
                        R"(\uDBFF\uDFFF)", R"(\ud800\udc00)", R"(\x)", R"(\')", "\x1f", "\x7f", "\xff\xfe",
                        "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    // Each fragment is tried as a value, as a record key and as a map key. In the key case a valid
    // code field follows, so a reader that loses its place after the odd key shows up there.
    ExpectSameAsTree<Sample>(std::string("{\"name\":\"") + s + "\"}");
    ExpectSameAsTree<Sample>(std::string("{\"") + s + "\":1,\"code\":2}");
    ExpectSameAsTree<Sample>(std::string("{\"map\":{\"") + s + "\":1}}");
  }
  // A byte order mark, and nesting around the one-pass reader's own bound.
  ExpectSameAsTree<Sample>("\xEF\xBB\xBF{\"code\":1}");
  ExpectSameAsTree<Sample>("\xEF\xBB{\"code\":1}");
  // The enclosing object adds a level, so kDirectDepth - 1 arrays make kDirectDepth levels in all.
  // The key "other" names no field, which puts the same nesting inside a value that is skipped.
  for (int depth : {detail::kDirectDepth - 1, detail::kDirectDepth, detail::kDirectDepth + 1, kMaxDepth + 1}) {
    ExpectSameAsTree<Sample>("{\"free\":" + std::string(static_cast<size_t>(depth), '[') +
                             std::string(static_cast<size_t>(depth), ']') + "}");
    ExpectSameAsTree<Sample>("{\"other\":" + std::string(static_cast<size_t>(depth), '[') +
                             std::string(static_cast<size_t>(depth), ']') + "}");
  }
}

// Ordinary texts take the one-pass path: it is not a second reader that always
// gives up.
TEST(JsonRead, OrdinaryTextsAreReadInOnePass) {
  for (const char* text : {kSampleTexts[0], kSampleTexts[1], kSampleTexts[2], kSampleTexts[3], kSampleTexts[4],
                           kSampleTexts[7], "null", "{}"}) {
    Sample s;
    EXPECT_TRUE(detail::ReadDirect(text, s)) << text;
  }
  Holder h;
  EXPECT_TRUE(detail::ReadDirect(kHolderTexts[0], h));
  // The null inside the array still counts as an element, so {"n":2}, {"s":"x"}, null and {} make
  // four.
  EXPECT_EQ(h.Items.size(), 4u);
  ASSERT_TRUE(h.Shared);
  EXPECT_EQ(h.Shared->S, "shared");
  // A repeated map key replaces the earlier list and does not extend it: "a" ends as {3}, not {1,
  // 2, 3}. A null list is kept as an empty entry.
  EXPECT_EQ(h.Lists, (std::map<std::string, std::vector<int64_t>>{{"a", {3}}, {"b", {}}}));
  EXPECT_EQ(h.Big, std::numeric_limits<uint64_t>::max());
  Sample sample;
  ASSERT_TRUE(detail::ReadDirect(kSampleTexts[1], sample));
  EXPECT_EQ(sample.Message, "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(sample.Name, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonDump, GuardsDepthAndInvalidUtf8) {
  Any deep = Any::array();
  // Points at the innermost array. Each array receives just one child, so it does not grow again
  // after cur has moved into it, and the pointer stays valid.
  Any* cur = &deep;
  // Deeper than the cap, but shallow enough for the library's recursive copy and
  // destruction on a sanitizer build's larger frames.
  for (int i = 0; i < 1500; ++i) {
    cur->push_back(Any::array());
    cur = &(*cur)[0];
  }
  EXPECT_FALSE(Dump(deep));
  Sample s;
  s.Free = std::move(deep);
  // Dump reports the excess depth as an error, but Write returns plain text, so the field that is
  // too deep is written as null and the rest of the record is kept.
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
  // Flat was never set and so wrote no keys; had reading created it, n and s would appear in the
  // second text and break the match.
  EXPECT_EQ(Write(*back), Write(s));
}

}  // namespace
}  // namespace ordanix::json
