#include <gtest/gtest.h>

#include "quenby_proto/datachannel.hpp"

namespace quenby_proto::datachannel {
namespace {

using Control = ImageTransferClientControl;
using Reply = ImageTransferServerControl;

TEST(ClientControl, ReadsVariants) {
  auto a = Control::from_text(
      R"({"id":"a1","size":1024,"type":"start","mime":"image/png","sessionId":"s1"})");
  auto b = Control::from_text(
      R"({"type":"start","id":"a1","sessionId":"s1","size":1024,"mime":"image/png","name":"x"})");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(std::get<Control::Start>(a->value), (Control::Start{"a1", "s1", 1024, "image/png"}));

  auto positional = Control::from_text(R"(["start",7,"s1",1024,"image/jpeg"])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(std::get<Control::Start>(positional->value),
            (Control::Start{"7", "s1", 1024, "image/jpeg"}));

  const std::pair<const char*, const char*> ids[] = {
      {R"({"type":"finish","id":12})", "12"},
      {R"({"type":"finish","id":null})", ""},
      {R"({"type":"finish","id":1.5})", "1.5"},
      {R"( ["finish","x"] )", "x"},
  };
  for (auto [text, id] : ids) {
    auto r = Control::from_text(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(std::get<Control::Finish>(r->value).id, id);
  }
  auto cancel = Control::from_text(R"({"id":{},"type":"cancel"})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<Control::Cancel>(cancel->value).id, "");
}

TEST(ClientControl, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"type":"finish"})", "missing field `id`"},
      {R"({"type":"start","id":1,"size":1,"mime":"m"})", "missing field `sessionId`"},
      {R"({"type":"start","id":1,"sessionId":"s","mime":"m"})", "missing field `size`"},
      {R"({"type":"start","id":1,"sessionId":"s","size":1})", "missing field `mime`"},
      {R"({"type":"start","id":1,"sessionId":"s","size":1.0,"mime":"m"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"start","id":1,"sessionId":"s","size":-1,"mime":"m"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"start","id":1,"sessionId":2,"size":1,"mime":"m"})",
       "invalid type: integer `2`, expected a string"},
      {R"({"type":"start","id":1,"sessionId":"s","size":1,"mime":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"finish","id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":1})", "missing field `type` at line 1 column 8"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"finish","type":"finish","id":1})", "duplicate field `type` at line 1 column 23"},
      {R"({"type":"Start","id":1})",
       "unknown variant `Start`, expected one of `start`, `finish`, `cancel` at line 1 column 15"},
      {R"({"type":0,"id":1})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"("start")",
       R"(invalid type: string "start", expected internally tagged enum ImageTransferClientControl at line 1 column 7)"},
      {R"(["start",7,"s1",1024])",
       "invalid length 3, expected struct variant ImageTransferClientControl::Start with 4 "
       "elements"},
      {R"(["start",7,"s1",1024,"m","x"])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["finish"])",
       "invalid length 0, expected struct variant ImageTransferClientControl::Finish with 1 "
       "element"},
      {R"(["cancel",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"cancel","id":1} x)", "trailing characters at line 1 column 26"},
      {R"({"type":"cancel",)", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = Control::from_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(ServerControl, WritesTypeFirst) {
  EXPECT_EQ((Reply{Reply::Ready{"a1"}}.to_text()), R"({"type":"ready","id":"a1"})");
  EXPECT_EQ((Reply{Reply::Uploaded{"a1"}}.to_text()), R"({"type":"uploaded","id":"a1"})");
  EXPECT_EQ((Reply{Reply::Done{"7"}}.to_text()), R"({"type":"done","id":"7"})");
  EXPECT_EQ((Reply{Reply::Error{std::nullopt, "图片太大"}}.to_text()),
            R"({"type":"error","message":"图片太大"})");
  EXPECT_EQ((Reply{Reply::Error{"a\"1", "m"}}.to_text()),
            R"({"type":"error","id":"a\"1","message":"m"})");
}

}  // namespace
}  // namespace quenby_proto::datachannel
