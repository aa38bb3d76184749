#include "support/page_doubles.hpp"

#include <fstream>

namespace corvane_test {

using base::json::Value;
using PageMessage =
    corvane_bridge::dom::Message;  // apart from the viewer-side Message of a unity batch

base::Result<std::vector<PageMessage>> UploadsDouble::request(const base::Uuid& stream,
                                                              const Options& options) {
  log_->requests.push_back(options);
  pending_ = base::Uuid::new_v4();
  stream_ = stream;
  return std::vector<PageMessage>{Value::object({{"type", "file-upload"},
                                                 {"stream", stream.to_string()},
                                                 {"event", "open"},
                                                 {"id", pending_->to_string()},
                                                 {"accept", options.accept},
                                                 {"multiple", options.multiple}})};
}

base::Result<UploadsDouble::Outcome> UploadsDouble::control(const base::json::Value& command) {
  const auto* id = command.is_object() ? command.find("id") : nullptr;
  if (!pending_ || !id || !id->is_string() || id->as_string() != pending_->to_string())
    return base::fail("no such upload");
  std::filesystem::create_directories(root_);
  auto path = root_ / "upload.txt";
  std::ofstream(path) << "hello from the viewer";
  Outcome out;
  out.messages.push_back(Value::object({{"type", "file-upload"},
                                        {"stream", stream_.to_string()},
                                        {"event", "ack"},
                                        {"id", pending_->to_string()}}));
  out.paths = std::vector<std::string>{path.string()};
  return out;
}

std::vector<PageMessage> UploadsDouble::finish_delivery(const base::Uuid& stream,
                                                        const base::Uuid& id, std::uint64_t,
                                                        bool delivered) {
  log_->deliveries.push_back(delivered);
  pending_.reset();
  return {Value::object({{"type", "file-upload"},
                         {"stream", stream.to_string()},
                         {"event", delivered ? "closed" : "failed"},
                         {"id", id.to_string()}})};
}

std::vector<PageMessage> UploadsDouble::cancel() {
  ++log_->cancels;
  if (!pending_) return {};
  PageMessage closed = Value::object({{"type", "file-upload"},
                                      {"stream", stream_.to_string()},
                                      {"event", "closed"},
                                      {"id", pending_->to_string()}});
  pending_.reset();
  return {std::move(closed)};
}

corvane_bridge::dom::FileUploadsFactory UploadsDouble::factory(std::shared_ptr<UploadsLog> log) {
  return [log](std::filesystem::path root) -> std::unique_ptr<corvane_bridge::dom::FileUploads> {
    return std::make_unique<UploadsDouble>(std::move(root), log);
  };
}

namespace {

class QuietMain final : public corvane_bridge::dom::MainSession {
 public:
  explicit QuietMain(std::shared_ptr<NativeLog> log) : log_(std::move(log)) {}
  base::Awaitable<base::Result<corvane_bridge::dom::NativeRequest>> next() override {
    co_await base::sleep(std::chrono::hours(1));
    co_return base::fail("main inspector closed");
  }
  base::Awaitable<void> dispose() override {
    ++log_->main_closed;
    co_return;
  }
  base::Awaitable<base::Result<>> renew() override { co_return base::Result<>{}; }
  base::Awaitable<base::Result<>> finish(base::Uuid, corvane_bridge::dom::NativeKind,
                                         base::json::Value) override {
    co_return base::Result<>{};
  }

 private:
  std::shared_ptr<NativeLog> log_;
};

}  // namespace

NativeDouble::NativeDouble(std::shared_ptr<NativeLog> log) : log_(std::move(log)) {
  if (log_->has_main) main_ = std::make_unique<QuietMain>(log_);
}
NativeDouble::~NativeDouble() = default;

base::Awaitable<base::Result<>> NativeDouble::observe_context(corvane_bridge::media::DevTools&,
                                                              const base::json::Value&) {
  if (log_->fail_observe) co_return base::fail("hook install failed");
  ++log_->contexts;
  co_return base::Result<>{};
}

base::Result<std::optional<corvane_bridge::dom::NativeRequest>> NativeDouble::binding(
    const base::json::Value& params) {
  if (!params.member("name").is_text("__cvNativeFileRequest"))
    return std::optional<corvane_bridge::dom::NativeRequest>{};
  return std::optional<corvane_bridge::dom::NativeRequest>(
      corvane_bridge::dom::NativeRequest{corvane_bridge::dom::NativeKind::File, params});
}

base::Awaitable<base::Result<>> NativeDouble::finish_external(corvane_bridge::media::DevTools&,
                                                              std::uint64_t, bool) {
  co_return base::Result<>{};
}

base::Awaitable<void> NativeDouble::prepare_request(corvane_bridge::media::DevTools&,
                                                    const corvane_bridge::dom::NativeRequest&,
                                                    bool) {
  ++log_->prepared;
  co_return;
}

base::Result<std::vector<PageMessage>> NativeDouble::request(
    const corvane_bridge::dom::NativeRequest&, const base::Uuid& stream) {
  ++log_->requests;
  std::vector<PageMessage> out;
  for (const char* event : {"open", "progress"}) {
    out.push_back(
        Value::object({{"type", "file-upload"}, {"stream", stream.to_string()}, {"event", event}}));
  }
  return out;
}

base::Awaitable<base::Result<std::vector<PageMessage>>> NativeDouble::control(
    corvane_bridge::media::DevTools&, const base::json::Value&, const base::Uuid&) {
  co_return std::vector<PageMessage>{};
}

corvane_bridge::dom::MainSession* NativeDouble::main() { return main_.get(); }

std::unique_ptr<corvane_bridge::dom::MainSession> NativeDouble::take_main() {
  return std::move(main_);
}

void NativeDouble::set_main(std::unique_ptr<corvane_bridge::dom::MainSession> session) {
  main_ = std::move(session);
}

base::Awaitable<void> NativeDouble::close(corvane_bridge::media::DevTools&) { co_return; }

}  // namespace corvane_test
