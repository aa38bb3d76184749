#include "files_page.hpp"

#include "corvane_bridge/files.hpp"

namespace corvane_bridge::files {

namespace {

std::vector<dom::Message> written(std::vector<nlohmann::json> messages) {
  std::vector<dom::Message> out;
  out.reserve(messages.size());
  // Sorted keys stay sorted in the page's ordered form.
  for (auto& m : messages) out.push_back(base::json::Value::from_json(m).to_ordered());
  return out;
}

class PageUploads final : public dom::FileUploads {
 public:
  explicit PageUploads(std::filesystem::path root) : uploads_(std::move(root)) {}

  base::Result<std::vector<dom::Message>> request(const base::Uuid& stream,
                                                  const Options& options) override {
    auto messages = BASE_TRY(uploads_.request(
        stream, files::Options{.multiple = options.multiple, .accept = options.accept}));
    return written(std::move(messages));
  }
  base::Result<Outcome> control(const nlohmann::json& command) override {
    auto out = BASE_TRY(uploads_.control(base::json::Value::from_json(command)));
    return Outcome{.messages = written(std::move(out.messages)), .paths = std::move(out.delivery)};
  }
  std::vector<dom::Message> finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                            std::uint64_t sequence, bool delivered) override {
    return written(uploads_.finish_delivery(stream, id, sequence, delivered));
  }
  std::vector<dom::Message> cancel() override { return written(uploads_.cancel()); }

 private:
  files::FileUploads uploads_;
};

}  // namespace

dom::FileUploadsFactory page_uploads() {
  return [](std::filesystem::path root) -> std::unique_ptr<dom::FileUploads> {
    return std::make_unique<PageUploads>(std::move(root));
  };
}

}  // namespace corvane_bridge::files
