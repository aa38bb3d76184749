#include "corvane_bridge/files_page.hpp"

#include "corvane_bridge/files.hpp"

namespace corvane_bridge::files {

namespace {

class PageUploads final : public dom::FileUploads {
 public:
  PageUploads(std::filesystem::path root, Defaults defaults)
      : uploads_(std::move(root), defaults) {}

  base::Result<std::vector<dom::Message>> request(const base::Uuid& stream,
                                                  const Options& options) override {
    return uploads_.request(stream,
                            files::Options{.multiple = options.multiple, .accept = options.accept});
  }
  base::Result<Outcome> control(const base::json::Value& command) override {
    auto out = BASE_TRY(uploads_.control(command));
    return Outcome{.messages = std::move(out.messages), .paths = std::move(out.delivery)};
  }
  std::vector<dom::Message> finish_delivery(const base::Uuid& stream, const base::Uuid& id,
                                            std::uint64_t sequence, bool delivered) override {
    return uploads_.finish_delivery(stream, id, sequence, delivered);
  }
  std::vector<dom::Message> cancel() override { return uploads_.cancel(); }
  std::vector<dom::Message> expire(std::chrono::steady_clock::time_point now) override {
    const auto& pending = uploads_.pending();
    if (!pending || pending->deadline > now) return {};
    return uploads_.cancel();
  }

 private:
  files::FileUploads uploads_;
};

}  // namespace

dom::FileUploadsFactory page_uploads(Defaults defaults) {
  return [defaults](std::filesystem::path root) -> std::unique_ptr<dom::FileUploads> {
    return std::make_unique<PageUploads>(std::move(root), defaults);
  };
}

}  // namespace corvane_bridge::files
