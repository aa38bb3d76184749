#include "corvane_bridge/files.hpp"
#include "corvane_bridge/files_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "corvane_test/files.hpp"
#include "support/json_value.hpp"

namespace {

namespace fs = std::filesystem;
using base::json::Value;
using corvane_bridge::files::FileUploads;
using corvane_bridge::files::Options;
using corvane_test::patched;
using namespace std::chrono_literals;

constexpr std::string_view kFailed = corvane_bridge::files::kFailed;
const base::Uuid kStream = *base::Uuid::parse("6a0ab4b1-6b1d-4c4e-9d52-9a4c36a0f1a7");

Value action_begin(const std::string& name, std::uint64_t size) {
  return Value::object({{"kind", "begin"}, {"name", name}, {"size", size}});
}
Value action_chunk(std::uint64_t offset, const std::string& data) {
  return Value::object({{"kind", "chunk"}, {"offset", offset}, {"data", data}});
}
Value action(const char* kind) { return Value::object({{"kind", kind}}); }

// One open request and the commands that drive it.
struct Fixture {
  corvane_test::TempDir dir;
  fs::path root = dir.path() / "work" / "uploads";
  FileUploads uploads{root};
  base::Uuid id;
  std::uint64_t sequence = 0;

  explicit Fixture(bool multiple = true) { open(multiple); }

  std::vector<Value> open(bool multiple) {
    auto m = uploads.request(kStream, Options{.multiple = multiple, .accept = ".txt"});
    EXPECT_TRUE(m.has_value()) << m.error().text();
    id = *base::Uuid::parse(m->back().member("id").as_string());
    sequence = 0;
    return *m;
  }
  corvane_bridge::files::Outcome send(const Value& act, std::optional<std::uint64_t> seq = {}) {
    const std::uint64_t s = seq ? *seq : sequence + 1;
    sequence = s;
    auto r = uploads.control(Value::object({{"type", "file-upload"},
                                            {"stream", kStream.to_string()},
                                            {"id", id.to_string()},
                                            {"sequence", s},
                                            {"action", act}}));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : corvane_bridge::files::Outcome{};
  }
  // Sends one command; true when the answer was the one successful "ack".
  bool accepted(const Value& act) {
    auto out = send(act);
    return out.messages == std::vector{ok()} && !out.delivery;
  }
  Value ok() const { return corvane_bridge::files::ack(kStream, id, sequence, true, ""); }
  Value failed() const { return corvane_bridge::files::ack(kStream, id, sequence, false, kFailed); }
  Value closed() const {
    return Value::object({{"event", "closed"},
                          {"id", id.to_string()},
                          {"stream", kStream.to_string()},
                          {"type", "file-upload"}});
  }
  // Sends one file whole; true when every step was acknowledged.
  bool upload(const std::string& name, const std::string& content) {
    if (!accepted(action_begin(name, content.size()))) return false;
    for (std::size_t at = 0; at < content.size(); at += 24576) {
      const std::string piece = content.substr(at, 24576);
      if (!accepted(action_chunk(at, base::base64::encode(piece)))) return false;
    }
    return accepted(action("end"));
  }
  fs::path batch() const { return uploads.pending() ? uploads.pending()->batch : fs::path(); }
  // The failure answer: the request is cancelled, its folder gone, the chooser answered empty.
  void expect_failed(const corvane_bridge::files::Outcome& out, const fs::path& folder) {
    EXPECT_EQ(out.messages, (std::vector{closed(), failed()}));
    EXPECT_EQ(out.delivery, std::vector<std::string>{});
    EXPECT_FALSE(uploads.pending().has_value());
    EXPECT_FALSE(fs::exists(folder));
  }
};

TEST(FileUploads, UploadAndDelivery) {
  Fixture f;
  const fs::path batch = f.batch();
  EXPECT_EQ(batch.parent_path(), fs::canonical(f.root));
  EXPECT_EQ(corvane_test::file_mode(f.root), 0700u);
  EXPECT_EQ(corvane_test::file_mode(batch), 0700u);

  const std::string big(60000, 'x');
  ASSERT_TRUE(f.upload("报告 one.txt", big));
  ASSERT_TRUE(f.upload("empty", ""));
  auto done = f.send(action("complete"));
  EXPECT_TRUE(done.messages.empty());
  const std::vector<std::string> paths = {(batch / "0" / "报告 one.txt").string(),
                                          (batch / "1" / "empty").string()};
  EXPECT_EQ(done.delivery, paths);
  EXPECT_EQ(corvane_test::read_file(paths[0]), big);
  EXPECT_EQ(corvane_test::file_mode(batch / "0"), 0700u);
  EXPECT_EQ(corvane_test::file_mode(paths[0]), 0600u);
  EXPECT_EQ(corvane_test::file_mode(paths[1]), 0600u);
  EXPECT_EQ(f.uploads.pending()->total, big.size());

  // Another sequence names no completed request.
  EXPECT_TRUE(f.uploads.finish_delivery(kStream, f.id, f.sequence + 1, true).empty());
  EXPECT_EQ(f.uploads.finish_delivery(kStream, f.id, f.sequence, true),
            (std::vector{f.closed(), f.ok()}));
  EXPECT_FALSE(f.uploads.pending().has_value());
  EXPECT_TRUE(fs::exists(paths[0])) << "the application owns delivered files";
}

TEST(FileUploads, RefusedDeliveryRemovesTheFiles) {
  Fixture f;
  const fs::path batch = f.batch();
  ASSERT_TRUE(f.upload("a.txt", "abc"));
  ASSERT_TRUE(f.send(action("complete")).delivery.has_value());
  EXPECT_EQ(f.uploads.finish_delivery(kStream, f.id, f.sequence, false),
            (std::vector{f.closed(), corvane_bridge::files::ack(kStream, f.id, f.sequence, false,
                                                                corvane_bridge::files::kRefused)}));
  EXPECT_FALSE(fs::exists(batch));
}

TEST(FileUploads, NewRequestClosesTheOpenOne) {
  Fixture f;
  const fs::path first = f.batch();
  const Value first_closed = f.closed();
  const auto messages = f.open(false);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], first_closed);
  EXPECT_EQ(messages[1],
            Value::object({{"event", "open"},
                           {"id", f.id.to_string()},
                           {"options", Value::object({{"accept", ".txt"}, {"multiple", false}})},
                           {"stream", kStream.to_string()},
                           {"type", "file-upload"}}))
      << "keys are built sorted";
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::is_directory(f.batch()));
  EXPECT_EQ(f.id.version(), 4);

  // An accept text over 2000 units changes nothing; an emoji counts two.
  std::string accept(1998, 'a');
  accept += "😀";
  EXPECT_TRUE(f.uploads.request(kStream, {.multiple = false, .accept = accept}).has_value());
  accept += "a";
  auto refused = f.uploads.request(kStream, {.multiple = false, .accept = accept});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "invalid file options");
  EXPECT_TRUE(f.uploads.pending().has_value());
}

TEST(FileUploads, DroppingCancels) {
  corvane_test::TempDir dir;
  fs::path batch;
  {
    FileUploads uploads(dir.path() / "uploads");
    ASSERT_TRUE(uploads.request(kStream, {.multiple = false, .accept = ""}).has_value());
    batch = uploads.pending()->batch;
    EXPECT_TRUE(fs::exists(batch));
  }
  EXPECT_FALSE(fs::exists(batch));
  EXPECT_TRUE(FileUploads(dir.path()).cancel().empty());
}

TEST(FileUploads, LinkedRootRefused) {
  corvane_test::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "uploads");
  FileUploads uploads(dir.path() / "uploads");
  auto r = uploads.request(kStream, {.multiple = false, .accept = ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "附件目录不能是链接。");
  EXPECT_TRUE(fs::is_empty(dir.path() / "real"));
}

TEST(FileUploads, SweepRemovesOnlyOldBatchFolders) {
  corvane_test::TempDir dir;
  const fs::path root = dir.path() / "uploads";
  fs::create_directory(root);
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool folder;
    bool kept;
  };
  const std::string u = "0b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d";
  const std::vector<Entry> entries = {
      {"batch-" + u, 86399s, true, true},
      {"batch-" + u + "x", 86401s, true, true},  // not a UUID
      {"batch-1b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d", 86401s, true, false},
      {"batch-2B5E1A2C3D4F4A6B8C9D0E1F2A3B4C5D", 90000s, true, false},
      {"batch-{3b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d}", 90000s, true, false},
      {"batch-urn:uuid:4b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d", 90000s, true, false},
      {"batch-5b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d", 90000s, false, true},  // a plain file
      {"batch-6b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d", -3600s, true, true},   // in the future
      {"keep-7b5e1a2c-3d4f-4a6b-8c9d-0e1f2a3b4c5d", 90000s, true, true},
  };
  for (const auto& e : entries) {
    const fs::path p = root / e.name;
    if (e.folder) {
      fs::create_directory(p);
      std::ofstream(p / "inside") << "x";
    } else {
      std::ofstream(p) << "x";
    }
    fs::last_write_time(p, now - e.age);
  }
  FileUploads uploads(root);
  ASSERT_TRUE(uploads.request(kStream, {.multiple = false, .accept = ""}).has_value());
  for (const auto& e : entries) EXPECT_EQ(fs::exists(root / e.name), e.kept) << e.name;
}

TEST(FileUploads, FileNames) {
  struct Case {
    std::string name;
    bool taken;
  };
  const std::string emoji = "😀";
  const std::vector<Case> cases = {
      {"con.txt", false},
      {"Lpt9", false},
      {"aux", false},
      {"NUL.tar.gz", false},
      {"com1", false},
      {"COM0", true},
      {"COM10", true},
      {"com", true},
      {"console.txt", true},
      {"my.con", true},
      {"ends.", false},
      {"ends ", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"tab\tname", false},
      {"", false},
      {"..", false},
      {".hidden", true},
      {std::string(240, 'a'), true},
      {std::string(241, 'a'), false},
      {std::string(238, 'a') + emoji, true},
      {std::string(239, 'a') + emoji, false},
      {"名字 (1).png", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    const fs::path batch = f.batch();
    auto out = f.send(action_begin(c.name, 1));
    if (c.taken) {
      EXPECT_EQ(out.messages, std::vector{f.ok()}) << c.name;
      EXPECT_TRUE(fs::exists(batch / "0" / c.name)) << c.name;
    } else {
      f.expect_failed(out, batch);
    }
  }
}

TEST(FileUploads, ChunksMustBeCanonicalAndInOrder) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::vector<Value> chunks;  // the last one is refused
  };
  const std::vector<Case> cases = {
      {"url-safe minus", 3, {action_chunk(0, "-_-_")}},
      {"missing padding", 2, {action_chunk(0, "YWI")}},
      {"stray bits", 1, {action_chunk(0, "YR==")}},
      {"too short", 1, {action_chunk(0, "YQ=")}},
      {"white space", 3, {action_chunk(0, "YWJj\n")}},
      {"skipped offset", 6, {action_chunk(1, "YWJj")}},
      {"repeated offset", 6, {action_chunk(0, "YWJj"), action_chunk(0, "YWJj")}},
      {"past the size", 2, {action_chunk(0, "YWJj")}},
      {"empty file takes no chunk", 0, {action_chunk(0, "====")}},
      {"decoded over 24 KiB",
       30000,
       {action_chunk(0, base::base64::encode(std::string(24577, 'a')))}},
      {"text over 32768", 30000, {action_chunk(0, std::string(32772, 'A'))}},
  };
  for (const auto& c : cases) {
    Fixture f;
    const fs::path batch = f.batch();
    ASSERT_TRUE(f.accepted(action_begin("f.bin", c.size)));
    for (std::size_t i = 0; i + 1 < c.chunks.size(); ++i)
      ASSERT_TRUE(f.accepted(c.chunks[i])) << c.name;
    SCOPED_TRACE(c.name);
    f.expect_failed(f.send(c.chunks.back()), batch);
  }
  // The largest chunk passes.
  Fixture f;
  ASSERT_TRUE(f.accepted(action_begin("f.bin", 24576)));
  EXPECT_TRUE(f.accepted(action_chunk(0, base::base64::encode(std::string(24576, 'z')))));
}

TEST(FileUploads, OrderAndStateChecks) {
  struct Case {
    const char* name;
    std::vector<Value> accepted;
    Value refused;
  };
  const std::vector<Case> cases = {
      {"end without a file", {}, action("end")},
      {"end before all bytes", {action_begin("a", 3), action_chunk(0, "YQ==")}, action("end")},
      {"begin while receiving", {action_begin("a", 3)}, action_begin("b", 1)},
      {"complete while receiving", {action_begin("a", 3)}, action("complete")},
      {"complete without files", {}, action("complete")},
      {"file over 20 MiB", {}, action_begin("a", 20971521)},
  };
  for (const auto& c : cases) {
    Fixture f;
    const fs::path batch = f.batch();
    for (const auto& a : c.accepted) ASSERT_TRUE(f.accepted(a)) << c.name;
    SCOPED_TRACE(c.name);
    f.expect_failed(f.send(c.refused), batch);
  }

  {  // First sequence 2, and a repeated sequence.
    Fixture f;
    const fs::path first = f.batch();
    f.expect_failed(f.send(action_begin("a", 1), 2), first);
    Fixture g;
    const fs::path batch = g.batch();
    ASSERT_TRUE(g.accepted(action_begin("a", 1)));
    g.expect_failed(g.send(action("end"), 1), batch);
  }
  {  // After "complete" every further command fails.
    Fixture f;
    const fs::path batch = f.batch();
    ASSERT_TRUE(f.upload("a", "x"));
    ASSERT_TRUE(f.send(action("complete")).delivery.has_value());
    f.expect_failed(f.send(action("complete")), batch);
  }
  {  // One file for a single chooser, ten for a multiple one.
    Fixture single(false);
    ASSERT_TRUE(single.upload("a", "x"));
    const fs::path one = single.batch();
    single.expect_failed(single.send(action_begin("b", 1)), one);
    Fixture multiple(true);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(multiple.upload("f" + std::to_string(i), "x"));
    const fs::path ten = multiple.batch();
    multiple.expect_failed(multiple.send(action_begin("g", 1)), ten);
  }
  {  // "cancel" closes first, then acknowledges.
    Fixture f;
    const fs::path batch = f.batch();
    ASSERT_TRUE(f.accepted(action_begin("a", 5)));
    auto out = f.send(action("cancel"));
    EXPECT_EQ(out.messages, (std::vector{f.closed(), f.ok()}));
    EXPECT_EQ(out.delivery, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(batch));
  }
}

TEST(FileUploads, TotalOfOneRequest) {
  // The total counts declared sizes of finished files; a lower limit keeps the files small.
  Fixture f;
  f.uploads = FileUploads(f.dir.path() / "small", {.max_total = 10});
  f.open(true);
  ASSERT_TRUE(f.upload("a", "12345"));
  ASSERT_TRUE(f.upload("b", "1234"));
  ASSERT_TRUE(f.accepted(action_begin("c", 1)));
  ASSERT_TRUE(f.accepted(action_chunk(0, "eA==")));
  ASSERT_TRUE(f.accepted(action("end")));
  EXPECT_EQ(f.uploads.pending()->total, 10u);
  const fs::path batch = f.batch();
  f.expect_failed(f.send(action_begin("d", 1)), batch);
}

TEST(FileUploads, UnreadableAndStaleCommands) {
  Fixture f;
  const fs::path batch = f.batch();
  auto raw = [&](const Value& command) { return f.uploads.control(command); };
  const Value good = Value::object({{"type", "file-upload"},
                                    {"stream", kStream.to_string()},
                                    {"id", f.id.to_string()},
                                    {"sequence", 1},
                                    {"action", action_begin("a", 1)}});
  struct Case {
    const char* name;
    Value patch;
    std::string error;  // empty: any reader error
  };
  const std::vector<Case> cases = {
      {"sequence 0", Value::object({{"sequence", 0}}), "invalid file command"},
      {"sequence 2^53", Value::object({{"sequence", 9007199254740992ULL}}), "invalid file command"},
      {"other type", Value::object({{"type", "native-menu"}}), "invalid file command"},
      {"negative sequence", Value::object({{"sequence", -1}}), ""},
      {"sequence as text", Value::object({{"sequence", "1"}}), ""},
      {"unknown key", Value::object({{"extra", 1}}), ""},
      {"bad uuid", Value::object({{"id", "nope"}}), ""},
      {"unknown kind", Value::object({{"action", action("pause")}}), ""},
      {"begin with an extra key",
       Value::object({{"action", patched(action_begin("a", 1), Value::object({{"x", 1}}))}}), ""},
  };
  for (const auto& c : cases) {
    auto r = raw(patched(good, c.patch));
    ASSERT_FALSE(r.has_value()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(f.uploads.pending()->sequence, 0u) << "nothing changed";

  // A command for another request gets one failed ack of its own; the open one stays.
  const base::Uuid other = base::Uuid::new_v4();
  auto r = raw(patched(good, Value::object({{"id", other.simple()}, {"sequence", 7}})));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->messages,
            std::vector{corvane_bridge::files::ack(kStream, other, 7, false, kFailed)});
  EXPECT_FALSE(r->delivery.has_value());
  EXPECT_TRUE(fs::exists(batch));
  EXPECT_TRUE(f.accepted(action_begin("a", 1)));
}

TEST(FileUploads, ExpiredRequestFailsItsNextCommand) {
  corvane_test::TempDir dir;
  Fixture f;
  f.uploads = FileUploads(dir.path() / "uploads", {.request_lifetime = 0ms});
  f.open(false);
  const fs::path batch = f.batch();
  f.expect_failed(f.send(action_begin("a", 1)), batch);
}

}  // namespace

namespace {

// The page's own file inputs use the same store through the page's seam.
TEST(FileUploads, BehindThePageSeam) {
  corvane_test::TempDir dir;
  auto uploads = corvane_bridge::files::page_uploads()(dir.path() / "uploads");
  auto open = uploads->request(kStream, {.accept = "image/*", .multiple = true});
  ASSERT_TRUE(open.has_value()) << open.error().text();
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].dump().find("\"event\":\"open\""), 1u) << "sorted keys stay sorted";
  const std::string id = (*open)[0].member("id").as_string();
  auto command = [&](std::uint64_t sequence, Value act) {
    return uploads->control(Value::object({{"type", "file-upload"},
                                           {"stream", kStream.to_string()},
                                           {"id", id},
                                           {"sequence", sequence},
                                           {"action", std::move(act)}}));
  };
  ASSERT_TRUE(command(1, action_begin("a.png", 3)));
  ASSERT_TRUE(command(2, action_chunk(0, "YWJj")));
  ASSERT_TRUE(command(3, action("end")));
  auto done = command(4, action("complete"));
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->paths.has_value());
  ASSERT_EQ(done->paths->size(), 1u);
  EXPECT_EQ(corvane_test::read_file(done->paths->front()), "abc");
  auto finished = uploads->finish_delivery(kStream, *base::Uuid::parse(id), 4, true);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_TRUE(finished[1].member("ok").is_true());
  EXPECT_TRUE(uploads->cancel().empty());
}

// The page's maintenance expires an upload only once its deadline has passed.
TEST(FileUploads, BehindThePageSeamExpireAtTheDeadline) {
  corvane_test::TempDir dir;
  auto uploads =
      corvane_bridge::files::page_uploads({.request_lifetime = 1h})(dir.path() / "uploads");
  auto open = uploads->request(kStream, {.accept = "", .multiple = false});
  ASSERT_TRUE(open.has_value()) << open.error().text();
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(uploads->expire(now).empty());
  auto expired = uploads->expire(now + 1h + 1s);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(expired[0].member("event").is_text("closed"));
  EXPECT_EQ(expired[0].member("id"), (*open)[0].member("id"));
  EXPECT_TRUE(uploads->expire(now + 2h).empty()) << "nothing is left to expire";
}

}  // namespace
