#include "base/json.hpp"
#include "base/json_ascii.hpp"
#include "base/json_nlohmann.hpp"

#include <gtest/gtest.h>

namespace base::json {
namespace {

constexpr std::size_t kMaxDepth = ParseOptions{}.max_depth;

TEST(JsonParse, ValuesKeepKindsOrderAndDuplicates) {
  auto v = parse(R"( {"b": [1, -2, 3.5, 1e2, 18446744073709551615, 18446744073709551616],
                      "a": {"x": null, "x": true}, "s": "\u00e9\ud83d\ude00\n"} )");
  ASSERT_TRUE(v) << v.error().text(true);
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[0].key, "b");  // document order, not sorted
  const auto& b = v->members()[0].value.items();
  EXPECT_EQ(b[0].kind(), Value::Kind::kUInt);
  EXPECT_EQ(b[1].kind(), Value::Kind::kInt);
  EXPECT_EQ(b[1].as_int(), -2);
  EXPECT_EQ(b[2].kind(), Value::Kind::kFloat);
  EXPECT_EQ(b[3].kind(), Value::Kind::kFloat);  // exponent makes a float
  EXPECT_EQ(b[4].as_uint(), 18446744073709551615ull);
  EXPECT_EQ(b[5].kind(), Value::Kind::kFloat);            // past 64 bits
  EXPECT_EQ(v->members()[1].value.members().size(), 2u);  // duplicate kept
  EXPECT_EQ(v->find("s")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonParse, CollapsedDuplicatesKeepLastValueAtFirstPlace) {
  auto v = parse(R"({"x": 1, "y": 2, "x": 3})", ParseOptions{.collapse_duplicates = true});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 2u);
  EXPECT_EQ(v->members()[0].key, "x");
  EXPECT_EQ(v->members()[0].value.as_uint(), 3u);
}

TEST(JsonValue, CollapsedAndSetKeepOneMemberPerKey) {
  const char* text = R"({"x": 1, "y": [{"a": 1, "a": {"b": 1, "b": 2}}], "x": 3})";
  auto kept = parse(text);
  auto collapsed = parse(text, ParseOptions{.collapse_duplicates = true});
  ASSERT_TRUE(kept && collapsed);
  EXPECT_EQ(kept->members().size(), 3u);
  EXPECT_EQ(kept->collapsed(), *collapsed);
  EXPECT_EQ(kept->collapsed().dump(), R"({"x":3,"y":[{"a":{"b":2}}]})");

  Value v = *collapsed;
  v.set("y", Value::string("s"));
  v.set("z", Value::null());
  EXPECT_EQ(v.dump(), R"({"x":3,"y":"s","z":null})");
}

TEST(JsonValue, MemberReadsAbsentAsNullAndChains) {
  auto v = parse(R"({"a": {"b": [1], "b": 2}, "n": null, "s": "x"})");
  ASSERT_TRUE(v) << v.error().text(true);
  EXPECT_EQ(v->member("a").member("b"), Value::array({Value::integer(1)})) << "the first of a key";
  EXPECT_TRUE(v->member("n").is_null());
  for (const char* absent : {"missing", "A", ""}) EXPECT_TRUE(v->member(absent).is_null());
  // Not an object: every lookup is null, as is a lookup through null.
  EXPECT_TRUE(v->member("s").member("length").is_null());
  EXPECT_TRUE(v->member("a").member("b").member("0").is_null());
  EXPECT_TRUE(v->member("missing").member("deeper").is_null());

  EXPECT_TRUE(v->member("s").is_text("x"));
  for (const char* other : {"missing", "n", "a"}) EXPECT_FALSE(v->member(other).is_text("x"));
  EXPECT_TRUE(Value::boolean(true).is_true());
  for (const Value& other : {Value::boolean(false), Value::string("true"), Value::integer(1)})
    EXPECT_FALSE(other.is_true());

  Value moved = *v;
  Value inner = std::move(*moved.find("a"));
  EXPECT_EQ(inner.members().size(), 2u);
  EXPECT_EQ(moved.find("missing"), nullptr);
}

TEST(JsonValue, CompactTextAndSizeAreNlohmanns) {
  for (const char* text : {
           "null",
           "true",
           "false",
           "0",
           "-0",
           "-9223372036854775808",
           "18446744073709551615",
           "1.5",
           "1e300",
           "-2.5e-8",
           "0.1",
           "\"\"",
           R"("a\"b\\c\/d")",
           R"("\b\f\n\r\t\u0001\u001f\u007f é 😀")",
           "[]",
           "{}",
           "[[],{}]",
           R"({"k\n": [1, -2, 3.25, "x"], "o": {"p": null, "q": [true, false]}})",
       }) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(write_compact(*v), v->to_ordered().dump()) << text;
    EXPECT_EQ(v->compact_size(), v->dump().size()) << text;
    EXPECT_EQ(write_compact(*v, KeyOrder::kSorted), v->to_json().dump()) << text;
  }
  // Sorted: by bytes at every depth, one member per key with the last value, as nlohmann's map.
  auto mixed = parse(R"({"b":1,"é":2,"B":{"z":[{"y":1,"x":2}],"a":0},"a":3,"b":4,"":5,"a":{}})");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(write_compact(*mixed, KeyOrder::kSorted), mixed->to_json().dump());
  EXPECT_EQ(write_compact(*mixed, KeyOrder::kSorted),
            R"({"":5,"B":{"a":0,"z":[{"x":2,"y":1}]},"a":{},"b":4,"é":2})");
  // A value built in code may hold bytes that are not UTF-8: replaced, as nlohmann's writer does.
  const Value odd = Value::array({Value::string("a\xff\"b"), Value::string("\xc3")});
  EXPECT_EQ(write_compact(odd), write_compact(odd.to_ordered()));
  EXPECT_EQ(odd.dump(), write_compact(odd)) << "dump writes what nlohmann's dump threw on";
  // Repeated keys are written, and counted, once each.
  auto repeated = parse(R"({"a": 1, "a": 22})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(write_compact(*repeated), R"({"a":1,"a":22})");
  EXPECT_EQ(repeated->compact_size(), std::string(R"({"a":1,"a":22})").size());
  // The bare string writer leaves every byte but the escaped ones as it is.
  std::string quoted;
  append_quoted(quoted, "a\xff\"\\\n\x01é");
  EXPECT_EQ(quoted, "\"a\xff\\\"\\\\\\n\\u0001é\"");
}

// Text for a script's source: everything past ASCII escaped, byte for byte as nlohmann writes it
// with ensure_ascii (surrogate pairs above U+FFFF, replacement characters for bytes that are not
// UTF-8), members as built.
TEST(JsonWrite, AsciiEscapesAsNlohmannDoes) {
  const std::vector<Value> values = {
      Value("plain"),
      Value("é中\u2028😀\"\\\n\x01\x7f"),
      Value::array({Value("/tmp/\"]);x();//\u2028"), Value(), Value(true), Value(-3), Value(2.5)}),
      Value::object({{"z", "ü"}, {"a", Value::array_of(std::vector<std::string>{"𝄞", "x"})}}),
      Value::object({{"ключ", 1}}),
      Value::array(
          {Value::string("a\xff\"b"), Value::string("\xc3"), Value::string("\xed\xa0\x80")}),
  };
  for (const auto& v : values) {
    const std::string expected =
        v.to_ordered().dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    const std::string got = write_compact_ascii(v);
    EXPECT_EQ(got, expected);
    for (const char c : got) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << got;
  }
  EXPECT_EQ(write_compact_ascii(Value("é😀")), R"("\u00e9\ud83d\ude00")");
}

TEST(JsonParse, SyntaxErrorsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\n\n  nul", "EOF while parsing a value at line 3 column 5"},
      {"[01]", "invalid number at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"1e999", "number out of range at line 1 column 5"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(true), c.error) << c.text;
  }
}

TEST(JsonParse, LongStringsDecodeLikeShortOnes) {
  // Escapes and multi-byte characters at the start, end and middle of long plain runs.
  const std::string run(200, 'a');
  const std::string pieces[] = {
      R"(\")",
      R"(\\)",
      R"(\n)",
      R"(\u2028)",
      "\u2028",
      R"(\ud83d\ude00)",
      "\xF0\x9F\x98\x80",
      "\xC3\xA9",
      R"(\u0000)",
      R"(\/)",
  };
  for (const auto& piece : pieces) {
    for (const std::string& body : {piece + run, run + piece, run + piece + run, piece + piece}) {
      const std::string text = "\"" + body + "\"";
      auto v = parse(text);
      ASSERT_TRUE(v) << text << ": " << v.error().text(true);
      EXPECT_EQ(v->as_string(), nlohmann::json::parse(text).get<std::string>()) << text;
    }
  }
  const std::string unterminated = "\"" + run + R"(\")";
  auto v = parse(unterminated);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(true), "EOF while parsing a string at line 1 column 203");
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The deepest value of a level: its arrays and objects counted, the outermost as 1.
std::size_t depth_of(const Value& v) {
  std::size_t d = 0;
  for (const Value* at = &v; at->is_array() || at->is_object();) {
    ++d;
    if (at->is_array() && !at->items().empty())
      at = &at->items().front();
    else if (at->is_object() && !at->members().empty())
      at = &at->members().front().value;
    else
      break;
  }
  return d;
}

TEST(JsonParse, DepthIsBounded) {
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  EXPECT_TRUE(parse(nested(kMaxDepth - 1, R"({"a":1})")));
  // The refusal points at the bracket one level too deep.
  const std::pair<std::string, int> refused[] = {
      {std::string(1000, '['), 129},
      {nested(kMaxDepth + 1), 129},
      {nested(kMaxDepth, "{}"), 129},
      {nested(50'000), 129},
      {nested(kMaxDepth - 1, R"({"a":[]})"), 133},
  };
  for (const auto& [text, column] : refused) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text.size();
    EXPECT_EQ(v.error().text(true),
              "recursion limit exceeded at line 1 column " + std::to_string(column))
        << text.size();
  }
}

// Values made outside our reader (nlohmann's own, or built in code) may be nested any depth; the
// conversion keeps what a reader would take and stops there instead of running the stack out.
TEST(JsonValue, FromJsonStopsAtTheReadersDepth) {
  const auto deep = [](std::size_t depth) {
    nlohmann::json j = 1;
    for (std::size_t k = 0; k < depth; ++k) j = nlohmann::json::array({std::move(j)});
    return j;
  };
  const auto kept = Value::from_json(deep(kMaxDepth));
  EXPECT_EQ(depth_of(kept), kMaxDepth);
  EXPECT_EQ(kept, *parse(nested(kMaxDepth)));

  for (std::size_t depth : {kMaxDepth + 1, std::size_t{50'000}}) {
    const auto cut = Value::from_json(deep(depth));
    EXPECT_EQ(depth_of(cut), kMaxDepth) << depth;
    EXPECT_EQ(cut.dump(), nested(kMaxDepth, "null")) << depth;
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (int k = 0; k < 50'000; ++k) object = nlohmann::ordered_json{{"x", std::move(object)}};
  EXPECT_EQ(depth_of(Value::from_json(object)), kMaxDepth);
}

TEST(JsonWrite, KeysInInsertionOrderAndTwoSpacePretty) {
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = nullptr;
  j["m"] = "é";
  EXPECT_EQ(write_compact(j), R"({"z":1,"a":null,"m":"é"})");
  EXPECT_EQ(write_pretty(j), "{\n  \"z\": 1,\n  \"a\": null,\n  \"m\": \"é\"\n}");
  EXPECT_EQ(write_pretty(nlohmann::ordered_json::object()), "{}");
}

TEST(JsonBuild, BuiltValuesWriteAsNlohmannsDoInTheirOwnOrder) {
  const std::optional<std::string> some = "s";
  const std::optional<std::uint64_t> none;
  std::string big(100, 'x');
  Value list = Value::array({});
  list.push_back(1);
  list.push_back(Value::object({}));
  Value v = Value::object({{"z", -3},
                           {"a", 7u},
                           {"u", std::uint64_t{18446744073709551615ull}},
                           {"f", 2.5},
                           {"half", 0.5f},
                           {"t", true},
                           {"n", nullptr},
                           {"s", std::string_view("é\n")},
                           {"c", "lit"},
                           {"big", std::move(big)},
                           {"some", some},
                           {"none", none},
                           {"list", std::move(list)},
                           {"inner", Value::object({{"k", Value::array({1, "two"})}})}});
  EXPECT_TRUE(big.empty()) << "a field's value moves in";
  nlohmann::ordered_json expected = {{"z", -3},
                                     {"a", 7u},
                                     {"u", 18446744073709551615ull},
                                     {"f", 2.5},
                                     {"half", 0.5f},
                                     {"t", true},
                                     {"n", nullptr},
                                     {"s", "é\n"},
                                     {"c", "lit"},
                                     {"big", std::string(100, 'x')},
                                     {"some", "s"},
                                     {"none", nullptr},
                                     {"list", {1, nlohmann::ordered_json::object()}},
                                     {"inner", {{"k", {1, "two"}}}}};
  EXPECT_EQ(write_compact(v), expected.dump());
  EXPECT_EQ(v, Value::from_json(expected)) << "kinds as the reader gives them";
  EXPECT_EQ(v.member("z").kind(), Value::Kind::kInt);
  EXPECT_EQ(v.member("a").kind(), Value::Kind::kUInt);

  // set replaces a key's value in place; add appends without looking.
  v.set("z", false);
  v.add("z", 1);
  EXPECT_EQ(v.members().front().value, Value(false));
  EXPECT_EQ(v.members().back().key, "z");
  EXPECT_EQ(write_compact(Value::object({})), "{}");
  EXPECT_EQ(write_compact(Value::array({})), "[]");
}

TEST(JsonBuild, CheckedWriterRefusesWhatIsNotUtf8AsNlohmannDoes) {
  const Value good = Value::object({{"k", "é"}, {"a", Value::array({"x\n", 1})}});
  ASSERT_TRUE(write_compact_checked(good));
  EXPECT_EQ(*write_compact_checked(good), write_compact(good));
  for (const Value& bad : {Value("a\xff"), Value::object({{"k\xc3", 1}}),
                           Value::array({"ok", Value::object({{"v", "\xe4\xb8"}})})}) {
    std::string refused;
    try {
      (void)bad.to_json().dump();
    } catch (const nlohmann::json::exception& e) {
      refused = e.what();
    }
    ASSERT_FALSE(refused.empty());
    auto written = write_compact_checked(bad);
    ASSERT_FALSE(written) << write_compact(bad);
    EXPECT_EQ(written.error().text(), refused);
  }
}

TEST(JsonValue, RoundTripsThroughNlohmann) {
  auto v = parse(R"({"b":[1,-2,2.5,"x",false,null],"a":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"b":[1,-2,2.5,"x",false,null],"a":{}})");
  EXPECT_EQ(Value::from_json(v->to_ordered()), *v);
}

TEST(JsonParseNlohmann, GivesNlohmannsTreeOrLeavesTheTextToIt) {
  const std::string run(3000, 'r');
  const std::string same[] = {
      // Kinds matter: nlohmann keeps "-0" signed, and a repeated key's last value.
      R"({"a":-0,"b":[0,-0,-0.0,-1,18446744073709551615],"a":{"c":-0}})",
      "{\"p\":\"" + run + "\\\"" + run + "\\u00e9\\n\xE4\xB8\xAD" + run + "\"}",
      "\n[1,\n -0 ,\"x\"]\n",
  };
  for (const auto& text : same) {
    auto read = parse_nlohmann(text);
    ASSERT_TRUE(read.has_value()) << text;
    const auto expected = nlohmann::json::parse(text);
    EXPECT_EQ(*read, expected) << text;
    // Numbers of different kinds compare equal: the kinds leaf by leaf.
    const auto leaves = read->flatten(), wanted = expected.flatten();
    for (auto it = wanted.begin(); it != wanted.end(); ++it)
      EXPECT_EQ(leaves.at(it.key()).type(), it->type()) << text << " at " << it.key();
  }
  // Our reader's refusal is the answer, with its error: no other reader takes the text over.
  const std::pair<std::string, std::string> refused[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {nested(300, ""), "recursion limit exceeded at line 1 column 129"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
  };
  for (const auto& [text, error] : refused) {
    auto read = parse_nlohmann(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().text(true), error);
  }
}
}  // namespace
}  // namespace base::json
