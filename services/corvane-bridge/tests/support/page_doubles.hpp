// Stand-ins for the native relay that the page capture talks to, until the real one is wired:
// an upload store that hands back a real file, and a relay that records what it was asked.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_bridge/dom/page_relay.hpp"

namespace corvane_test {

// What an UploadsDouble saw; shared with the test.
struct UploadsLog {
  std::vector<corvane_bridge::dom::FileUploads::Options> requests;
  int cancels = 0;
  std::vector<bool> deliveries;
};

// Opens an upload with a fresh id; any command for it completes the upload with one real file
// (<root>/"upload.txt", text "hello from the viewer").
class UploadsDouble final : public corvane_bridge::dom::FileUploads {
 public:
  UploadsDouble(std::filesystem::path root, std::shared_ptr<UploadsLog> log)
      : root_(std::move(root)), log_(std::move(log)) {}

  base::Result<std::vector<corvane_bridge::dom::Message>> request(const base::Uuid& stream,
                                                                  const Options& options) override;
  base::Result<Outcome> control(const nlohmann::json& command) override;
  std::vector<corvane_bridge::dom::Message> finish_delivery(const base::Uuid& stream,
                                                            const base::Uuid& id,
                                                            std::uint64_t sequence,
                                                            bool delivered) override;
  std::vector<corvane_bridge::dom::Message> cancel() override;

  static corvane_bridge::dom::FileUploadsFactory factory(std::shared_ptr<UploadsLog> log);

 private:
  std::filesystem::path root_;
  std::shared_ptr<UploadsLog> log_;
  std::optional<base::Uuid> pending_;
  base::Uuid stream_;
};

}  // namespace corvane_test
