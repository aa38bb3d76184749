#include "support/page_doubles.hpp"

#include <fstream>

namespace corvane_test {

using corvane_bridge::dom::Message;

base::Result<std::vector<Message>> UploadsDouble::request(const base::Uuid& stream,
                                                          const Options& options) {
  log_->requests.push_back(options);
  pending_ = base::Uuid::new_v4();
  stream_ = stream;
  Message open;
  open["type"] = "file-upload";
  open["stream"] = stream.to_string();
  open["event"] = "open";
  open["id"] = pending_->to_string();
  open["accept"] = options.accept;
  open["multiple"] = options.multiple;
  return std::vector<Message>{std::move(open)};
}

base::Result<UploadsDouble::Outcome> UploadsDouble::control(const nlohmann::json& command) {
  if (!pending_ || command.value("id", "") != pending_->to_string())
    return base::fail("no such upload");
  std::filesystem::create_directories(root_);
  auto path = root_ / "upload.txt";
  std::ofstream(path) << "hello from the viewer";
  Outcome out;
  Message ack;
  ack["type"] = "file-upload";
  ack["stream"] = stream_.to_string();
  ack["event"] = "ack";
  ack["id"] = pending_->to_string();
  out.messages.push_back(std::move(ack));
  out.paths = std::vector<std::string>{path.string()};
  return out;
}

std::vector<Message> UploadsDouble::finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                                    std::uint64_t, bool delivered) {
  log_->deliveries.push_back(delivered);
  pending_.reset();
  Message closed;
  closed["type"] = "file-upload";
  closed["stream"] = stream.to_string();
  closed["event"] = delivered ? "closed" : "failed";
  closed["id"] = id.to_string();
  return {std::move(closed)};
}

std::vector<Message> UploadsDouble::cancel() {
  ++log_->cancels;
  if (!pending_) return {};
  Message closed;
  closed["type"] = "file-upload";
  closed["stream"] = stream_.to_string();
  closed["event"] = "closed";
  closed["id"] = pending_->to_string();
  pending_.reset();
  return {std::move(closed)};
}

corvane_bridge::dom::FileUploadsFactory UploadsDouble::factory(std::shared_ptr<UploadsLog> log) {
  return [log](std::filesystem::path root) -> std::unique_ptr<corvane_bridge::dom::FileUploads> {
    return std::make_unique<UploadsDouble>(std::move(root), log);
  };
}

}  // namespace corvane_test
