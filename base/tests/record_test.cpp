#include "base/record.hpp"

#include <gtest/gtest.h>

namespace base::record {
namespace {

struct Creds {
  std::string user;
  std::optional<std::string> token;
  std::uint32_t count = 0;
  bool flag = true;
};

StructReader creds_reader(Creds& c, UnknownKeys unknown = UnknownKeys::Ignore,
                          TooLong too_long = TooLong::Trailing) {
  StructReader r("struct Creds");
  r.field("user", into(c.user, read_string))
      .field("token", into(c.token, [](const Value& v) { return read_option(v, read_string); }),
             Presence::Optional)
      .field("count", into(c.count, [](const Value& v) { return read_int<std::uint32_t>(v); }))
      .field("flag", into(c.flag, read_bool), Presence::Default)
      .unknown_keys(unknown)
      .too_long(too_long);
  return r;
}

Result<Creds> read_creds(std::string_view text, UnknownKeys unknown = UnknownKeys::Ignore,
                         TooLong too_long = TooLong::Trailing) {
  return from_text<Creds>(text, [&](const Value& v) -> ReadResult<Creds> {
    Creds c;
    auto r = creds_reader(c, unknown, too_long).read(v);
    if (!r) return std::unexpected(r.error());
    return c;
  });
}

TEST(StructReader, ReadsObjectsAndArrays) {
  auto a = read_creds(R"({"count": 3, "user": "u", "other": [1]})");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->user, "u");
  EXPECT_EQ(a->count, 3u);
  EXPECT_FALSE(a->token);
  EXPECT_TRUE(a->flag);
  auto b = read_creds(R"(["u", "t", 4])");  // defaulted trailing field may be left off
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->token, "t");
  EXPECT_EQ(b->count, 4u);
  auto c = read_creds(R"(["u", null, 4, false])");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->flag);
}

TEST(StructReader, ErrorTextsAndPlaces) {
  struct Case {
    const char* text;
    UnknownKeys unknown;
    TooLong too_long;
    const char* error;
  };
  const auto I = UnknownKeys::Ignore, R = UnknownKeys::Refuse;
  const auto T = TooLong::Trailing, F = TooLong::FewerElements, S = TooLong::InSequence;
  const Case cases[] = {
      {R"({"user":"u"})", I, T, "missing field `count` at line 1 column 12"},
      {R"({"count":1})", I, T, "missing field `user` at line 1 column 11"},
      {R"({"user":"u","user":"v","count":1})", I, T, "duplicate field `user` at line 1 column 18"},
      {R"({"user":"u","x":1,"count":1})", R, T,
       "unknown field `x`, expected one of `user`, `token`, `count`, `flag` at line 1 column 15"},
      {R"({"user":5,"count":1})", I, T,
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"user":"u","count":-1})", I, T,
       "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"user":"u","count":4294967296})", I, T,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"user":"u","count":3.0})", I, T,
       "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
      {R"({"user":"u","count":3e1})", I, T,
       "invalid type: floating point `30.0`, expected u32 at line 1 column 23"},
      {R"({"user":"u","count":1,"flag":null})", I, T,
       "invalid type: null, expected a boolean at line 1 column 33"},
      {R"({"user":[1],"count":1})", I, T,
       "invalid type: sequence, expected a string at line 1 column 8"},
      {R"("x\"y")", I, T,
       R"(invalid type: string "x\"y", expected struct Creds at line 1 column 6)"},
      {"null", I, T, "invalid type: null, expected struct Creds at line 1 column 4"},
      {R"(["u"])", I, T,
       "invalid length 1, expected struct Creds with 4 elements at line 1 column 5"},
      {R"([])", I, T, "invalid length 0, expected struct Creds with 4 elements at line 1 column 2"},
      {R"(["u",null,1,true,9])", I, T, "trailing characters at line 1 column 18"},
      {R"(["u",null,1,true,9])", I, F,
       "invalid length 5, expected fewer elements in array at line 1 column 19"},
      {R"(["u",null,1,true,9])", I, S,
       "invalid length 5, expected 4 elements in sequence at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = read_creds(c.text, c.unknown, c.too_long);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(StructReader, FirstFaultInDocumentOrderWins) {
  // The type fault comes before the duplicate and before the missing field.
  auto r = read_creds(R"({"count":"x","user":"u","user":"v"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(invalid type: string "x", expected u32 at line 1 column 12)");
}

TEST(Messages, Forms) {
  std::vector<std::string_view> none, one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `a`");
  EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(unknown_field("x", none), "unknown field `x`, there are no fields");
  EXPECT_EQ(untagged_mismatch("Selection"),
            "data did not match any variant of untagged enum Selection");
  EXPECT_EQ(with_elements("struct variant E::F", 1), "struct variant E::F with 1 element");
  EXPECT_EQ(unexpected(Value::boolean(true)), "boolean `true`");
  EXPECT_EQ(unexpected(Value::floating(-0.5)), "floating point `-0.5`");
  EXPECT_EQ(unexpected(Value::string("a\nb\x01")), R"(string "a\nb\u{1}")");
  EXPECT_EQ(unexpected(Value::object({})), "map");
}

TEST(Tag, InternallyTaggedForms) {
  std::vector<std::string_view> variants{"start", "finish", "cancel"};
  struct Case {
    const char* text;
    const char* result;  // tag or error text
  };
  const Case cases[] = {
      {R"({"id":1,"type":"finish"})", "finish"},
      {R"(["cancel",7])", "cancel"},
      {R"({"id":1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"finish","type":"start"})", "duplicate field `type`"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type":"Start"})",
       "unknown variant `Start`, expected one of `start`, `finish`, `cancel`"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Control"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto tag = read_tag(*v, "type", "internally tagged enum Control", variants);
    EXPECT_EQ(tag ? *tag : tag.error().message, c.result) << c.text;
  }
}

TEST(Tag, VariantBodySkipsTheTag) {
  // A positional variant [tag, id] reads its fields after the tag.
  auto v = json::parse(R"(["finish", 7, 8])");
  ASSERT_TRUE(v);
  std::uint64_t id = 0;
  StructReader r("struct variant Control::Finish");
  r.field("id", into(id, [](const Value& x) { return read_int<std::uint64_t>(x); }))
      .skip_key("type")
      .skip_leading(1)
      .too_long(TooLong::InSequence);
  auto out = r.read(*v);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "invalid length 2, expected 1 element in sequence");
  auto ok = json::parse(R"({"type":"finish","id":9})");
  ASSERT_TRUE(r.unknown_keys(UnknownKeys::Refuse).read(*ok));
  EXPECT_EQ(id, 9u);
}

}  // namespace
}  // namespace base::record
