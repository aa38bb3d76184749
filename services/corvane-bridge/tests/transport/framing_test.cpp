#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "corvane_bridge/connection.hpp"

namespace framing_test {

using namespace corvane_bridge::connection;
using base::json::Value;
using nlohmann::json;

namespace {

const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kCjk = "\xE4\xB8\xAD";         // U+4E2D, one unit, three bytes

std::vector<std::size_t> unit_sizes(const std::vector<std::string_view>& chunks) {
  std::vector<std::size_t> out;
  for (auto c : chunks) out.push_back(base::text::utf16_length(c));
  return out;
}

std::string frame(std::uint64_t id, std::uint64_t index, std::uint64_t count,
                  std::string_view chunk) {
  return text_frame(id, index, count, chunk);
}

}  // namespace

TEST(SplitMessage, ChunksByUtf16Units) {
  struct Case {
    std::string text;
    std::vector<std::size_t> units;
  };
  const std::vector<Case> cases{
      {"", {0}},
      {std::string(8000, 'a'), {8000}},
      {std::string(8001, 'a'), {8000, 1}},
      // The astral character would straddle the boundary: it opens the next chunk.
      {std::string(7999, 'a') + kAstral + "b", {7999, 3}},
      {std::string(7998, 'a') + kAstral, {8000}},
  };
  for (const auto& c : cases) {
    auto chunks = split_message(c.text);
    ASSERT_TRUE(chunks.has_value());
    EXPECT_EQ(unit_sizes(*chunks), c.units) << c.text.size();
    std::string joined;
    for (auto ch : *chunks) joined += ch;
    EXPECT_EQ(joined, c.text);
  }
  std::string cjk;
  for (int i = 0; i < 8001; ++i) cjk += kCjk;
  EXPECT_EQ(unit_sizes(*split_message(cjk)), (std::vector<std::size_t>{8000, 1}));

  const std::string big(kOutboundMessageLimit, 'x');
  EXPECT_EQ(split_message(big)->size(), 4195u);
  auto over = split_message(big + "x");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "outbound message size");
}

TEST(TextFrame, CompactWithJsonEscapes) {
  EXPECT_EQ(text_frame(1, 0, 1, ""), R"([1,0,1,""])");
  EXPECT_EQ(text_frame(18446744073709551615ull, 2, 3, "a\"b\\c\n\x01/" + kCjk),
            "[18446744073709551615,2,3,\"a\\\"b\\\\c\\n\\u0001/" + kCjk + "\"]");
  // What the frame says is what a JSON reader reads back.
  const std::string text = "x\t\x1f\"" + kAstral;
  EXPECT_EQ(json::parse(text_frame(0, 0, 1, text))[3], text);
}

TEST(FramesAccept, ReassemblesAndRefusesTable) {
  struct Step {
    std::string frame;
    std::string error;      // empty: accepted
    std::string completes;  // the compact message completed, if any
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::string half1 = R"({"type":)";
  const std::string half2 = R"("hello"})";
  const std::vector<Case> cases{
      {"single frame", {{frame(0, 0, 1, R"({"a":1})"), "", R"({"a":1})"}}},
      {"two frames",
       {{frame(3, 0, 2, half1), "", ""}, {frame(3, 1, 2, half2), "", R"({"type":"hello"})"}}},
      {"count zero", {{frame(0, 0, 0, "1"), "invalid frame", ""}}},
      {"count too large", {{frame(0, 0, 8193, "1"), "invalid frame", ""}}},
      {"largest count", {{frame(0, 0, 8192, "1"), "", ""}}},
      {"missing first", {{frame(0, 1, 2, "1"), "missing frame", ""}}},
      {"interleaved",
       {{frame(0, 0, 2, "[1"), "", ""}, {frame(1, 0, 2, "[1"), "interleaved frame", ""}}},
      {"repeated index",
       {{frame(0, 0, 3, "[1"), "", ""}, {frame(0, 0, 3, "[1"), "interleaved frame", ""}}},
      {"index repeated later",
       {{frame(0, 0, 3, "[1"), "", ""},
        {frame(0, 1, 3, ",2"), "", ""},
        {frame(0, 1, 3, ",2"), "frame order", ""}}},
      {"other id", {{frame(0, 0, 2, "[1"), "", ""}, {frame(1, 1, 2, "]"), "frame order", ""}}},
      {"other count", {{frame(0, 0, 2, "[1"), "", ""}, {frame(0, 1, 3, "]"), "frame order", ""}}},
      {"chunk at the limit", {{frame(0, 0, 2, std::string(8000, ' ')), "", ""}}},
      {"chunk over the limit", {{frame(0, 0, 2, std::string(8001, ' ')), "invalid frame", ""}}},
      {"not json text", {{frame(0, 0, 1, "{"), "?", ""}}},
      {"not a frame", {{R"([0,0,1])", "invalid type: expected an array of 4 elements", ""}}},
      {"negative id", {{R"([-1,0,1,"1"])", "invalid type: expected u64 at element 0", ""}}},
      {"fractional index", {{R"([0,0.5,1,"1"])", "invalid type: expected u64 at element 1", ""}}},
      {"chunk not a string",
       {{R"([0,0,1,1])", "invalid type: expected a string at element 3", ""}}},
      {"trailing characters",
       {{R"([0,0,1,"1"] x)", "trailing characters at line 1 column 13", ""}}},
      {"white space is fine", {{" [ 0 , 0 , 1 , \"2\" ]\n", "", "2"}}},
      // Where one pass over the frame could part from the JSON reader: escapes, white space,
      // numbers at the edges of u64, and faults found before the frame's shape is judged.
      {"unicode escape", {{R"([0,0,1,"\"\u00e9\""])", "", "\"\xC3\xA9\""}}},
      {"surrogate pair", {{R"([0,0,1,"\"\ud83d\ude00\""])", "", "\"" + kAstral + "\""}}},
      {"lone leading surrogate",
       {{R"([0,0,1,"\ud83d"])", "unexpected end of hex escape at line 1 column 14", ""}}},
      {"lone trailing surrogate",
       {{R"([0,0,1,"\ude00"])", "lone leading surrogate in hex escape at line 1 column 14", ""}}},
      {"unknown escape", {{R"([0,0,1,"\x"])", "invalid escape at line 1 column 10", ""}}},
      {"control character in the chunk",
       {{"[0,0,1,\"a\x01\"]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10",
         ""}}},
      {"chunk not UTF-8",
       {{"[0,0,1,\"\xC3\"]", "invalid unicode code point at line 1 column 9", ""}}},
      {"white space of every kind", {{"\t[\r\n0 ,\n0,1\t, \"2\"\n]\r\n", "", "2"}}},
      {"place after a line break",
       {{"[0,\n0,1,\"2\"] x", "trailing characters at line 2 column 10", ""}}},
      {"largest u64", {{R"([18446744073709551615,0,1,"1"])", "", "1"}}},
      {"past u64",
       {{R"([18446744073709551616,0,1,"1"])", "invalid type: expected u64 at element 0", ""}}},
      {"count written as a float",
       {{R"([0,0,1.0,"1"])", "invalid type: expected u64 at element 2", ""}}},
      {"count with an exponent",
       {{R"([0,0,1e0,"1"])", "invalid type: expected u64 at element 2", ""}}},
      {"minus zero is zero", {{R"([-0,0,1,"1"])", "", "1"}}},
      {"leading zero", {{R"([01,0,1,"1"])", "invalid number at line 1 column 3", ""}}},
      {"five elements",
       {{R"([0,0,1,"1",2])", "invalid type: expected an array of 4 elements", ""}}},
      {"an object", {{R"({"id":0})", "invalid type: expected an array of 4 elements", ""}}},
      {"syntax before shape", {{R"([0.5,0,1,"1",])", "trailing comma at line 1 column 14", ""}}},
      {"shape before element types",
       {{R"(["a",0,1])", "invalid type: expected an array of 4 elements", ""}}},
      {"unterminated chunk",
       {{R"([0,0,1,"1)", "EOF while parsing a string at line 1 column 9", ""}}},
      {"unterminated frame",
       {{R"([0,0,1,"1")", "EOF while parsing a list at line 1 column 10", ""}}},
      {"empty frame", {{"", "EOF while parsing a value at line 1 column 0", ""}}},
      // Refused by the reader itself, not handed to a second one.
      {"frame nested too deep",
       {{"[0,0,1," + std::string(50'000, '[') + std::string(50'001, ']'),
         "recursion limit exceeded at line 1 column 135", ""}}},
      {"byte order mark", {{"\xEF\xBB\xBF[0,0,1,\"2\"]", "expected value at line 1 column 1", ""}}},
  };
  for (const auto& c : cases) {
    Frames frames;
    for (const auto& s : c.steps) {
      auto r = frames.accept(s.frame);
      if (s.error.empty()) {
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
        if (s.completes.empty())
          EXPECT_FALSE(r->has_value()) << c.name;
        else
          EXPECT_EQ(r->value_or(Value()).dump(), s.completes) << c.name;
      } else {
        ASSERT_FALSE(r.has_value()) << c.name;
        if (s.error != "?") {
          EXPECT_EQ(r.error().text(), s.error) << c.name;
        }
      }
    }
  }
}

// Frames are read without building a JSON value; whatever a frame holds, the outcome is the
// JSON reader's: the same chunk bytes taken, or an error.
TEST(FramesAccept, ReadsFramesAsTheJsonReaderDoes) {
  const std::vector<std::string> frames{
      R"([0,0,2,"plain"])",
      "[0,0,2,\"" + kCjk + kAstral + "\"]",
      R"([0,0,2,"a\"b\\c\/d\b\f\n\r\t"])",
      R"([0,0,2,"\u00e9\ud83d\ude00"])",
      R"([0,0,2,"\ud83d"])",
      R"([0,0,2,"\x"])",
      R"([0,0,2,"\"])",
      "[0,0,2,\"a\x01\"]",
      "[0,0,2,\"\xC3\"]",
      "[0,0,2,\"\xED\xA0\x80\"]",
      R"([18446744073709551615,0,2,"1"])",
      R"([18446744073709551616,0,2,"1"])",
      R"([01,0,2,"1"])",
      R"([0,0,2e0,"1"])",
      R"([0,0,2.0,"1"])",
      R"([0,0,2,"1",])",
      R"([0,0,2,"1"]])",
      "\t[0 ,0,\r\n2, \"1\"] ",
      R"([0,0,2,"1")",
      R"([0,0,2)",
      R"([0,0,2,'1'])",
  };
  for (const auto& f : frames) {
    std::optional<std::string> expected;
    try {
      const json j = json::parse(f);
      if (j.is_array() && j.size() == 4 && j[0].is_number_unsigned() && j[1].is_number_unsigned() &&
          j[2].is_number_unsigned() && j[3].is_string())
        expected = j[3].get<std::string>();
    } catch (const json::exception&) {
    }
    Frames frames;
    auto r = frames.accept(f);
    ASSERT_EQ(r.has_value(), expected.has_value()) << f;
    if (expected) {
      ASSERT_TRUE(frames.partial.has_value()) << f;
      EXPECT_EQ(frames.partial->bytes, *expected) << f;
    }
  }
}

// A message put together is our reader's value of its text, kinds included, and the tree
// nlohmann's reader makes of it (but for "-0", an unsigned zero to ours), or our reader's error:
// nothing it refuses is taken by another reader.
TEST(FramesAccept, MessagesReadAsTheJsonReaderDoes) {
  const std::string run(7990, 'r');  // escapes fall on frame boundaries
  // The viewer message that once ran the bridge's stack out: 100 KB, far under the size limit.
  const std::string deep_input =
      R"({"type":"application-input","id":"0b5e2d4c-8f1a-4e6b-9c3d-2a7f1e0d5b6c",)"
      R"("command":{"type":"sync","x":)" +
      std::string(50'000, '[') + std::string(50'000, ']') + "}}";
  struct Case {
    std::string text;
    std::string error;  // empty: read as nlohmann reads it
  };
  const std::vector<Case> messages{
      {R"({"a":-0,"b":[0,-0,-1.5e3,18446744073709551615,true,null],"a":{"c":-0}})", ""},
      {"[\"" + run + "\\\"\\u00e9\\ud83d\\ude00" + kCjk + run + kAstral + run + "\\n\"]", ""},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {deep_input, "recursion limit exceeded at line 1 column 228"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"(["\ud83d"])", "unexpected end of hex escape at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, error] : messages) {
    const auto chunks = split_message(text).value();
    Frames frames;
    base::Result<std::optional<Value>> r = std::optional<Value>{};
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      r = frames.accept(frame(5, k, chunks.size(), chunks[k]));
      if (k + 1 < chunks.size()) {
        ASSERT_TRUE(r.has_value() && !r->has_value()) << text.substr(0, 60);
      }
    }
    if (!error.empty()) {
      ASSERT_FALSE(r.has_value()) << text.substr(0, 60);
      EXPECT_EQ(r.error().text(), error);
      EXPECT_FALSE(frames.partial.has_value());
      continue;
    }
    const auto expected = json::parse(text);
    ASSERT_TRUE(r.has_value() && r->has_value()) << text.substr(0, 60);
    EXPECT_EQ(**r, *base::json::parse(text, {.collapse_duplicates = true})) << text.substr(0, 60);
    const json got = (*r)->to_json();
    EXPECT_EQ(got, expected) << text.substr(0, 60);
    const auto leaves = got.flatten(), wanted = expected.flatten();
    for (auto it = wanted.begin(); it != wanted.end(); ++it) {
      if (it->is_number_integer() && *it == 0) continue;  // "-0"
      EXPECT_EQ(leaves.at(it.key()).type(), it->type()) << text.substr(0, 60) << " " << it.key();
    }
  }
}

TEST(FramesAccept, MessageSizeLimit) {
  // 65 chunks of 8,000 bytes, then 4,000 and 288 reach 524,288 exactly; one byte more crosses.
  Frames frames;
  const std::string chunk(8000, ' ');
  std::uint64_t i = 0;
  for (; i < 65; ++i) ASSERT_TRUE(frames.accept(frame(9, i, 100, chunk)).has_value());
  ASSERT_TRUE(frames.accept(frame(9, i++, 100, std::string(4000, ' '))).has_value());
  ASSERT_TRUE(frames.accept(frame(9, i++, 100, std::string(288, ' '))).has_value());
  auto over = frames.accept(frame(9, i, 100, std::string(1, ' ')));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "message size");

  // Exactly at the limit completes.
  Frames exact;
  std::string body = "\"" + std::string(kInboundMessageLimit - 2, 'y') + "\"";
  auto chunks = split_message(body).value();
  std::optional<Value> done;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto r = exact.accept(frame(1, k, chunks.size(), chunks[k]));
    ASSERT_TRUE(r.has_value()) << k;
    if (*r) done = **r;
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->as_string().size(), kInboundMessageLimit - 2);

  // A completed message that is not one JSON text is the reader's error.
  Frames bad;
  ASSERT_TRUE(bad.accept(frame(0, 0, 2, "{")).has_value());
  EXPECT_FALSE(bad.accept(frame(0, 1, 2, "")).has_value());
  EXPECT_FALSE(bad.partial.has_value());
}

TEST(ConnectionTimes, DefaultsAreTheDocumentedLimits) {
  const corvane_bridge::connection::Times t;
  EXPECT_EQ(t.relay_wait, std::chrono::seconds(2));
  EXPECT_EQ(t.poll, std::chrono::milliseconds(5));
  EXPECT_EQ(t.frame, std::chrono::seconds(5));
  EXPECT_EQ(t.message, std::chrono::seconds(10));
  EXPECT_EQ(kBackPressure, 262'144u);
  EXPECT_EQ(kEventCapacity, 64u);
  EXPECT_EQ(kWriterValues, 8u);
  EXPECT_EQ(kWriterPackets, 2u);
}

}  // namespace framing_test
