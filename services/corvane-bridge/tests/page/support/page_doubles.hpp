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
  base::Result<Outcome> control(const base::json::Value& command) override;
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

// What a NativeDouble saw and how it answers; shared with the test.
struct NativeLog {
  int contexts = 0;           // execution contexts observed
  bool fail_observe = false;  // observe_context fails
  int prepared = 0;
  int requests = 0;
  int main_closed = 0;
  bool has_main = false;
};

// A native relay that opens every request with two viewer messages and holds a main-process
// session that never yields anything.
class NativeDouble final : public corvane_bridge::dom::NativeDialogs {
 public:
  explicit NativeDouble(std::shared_ptr<NativeLog> log);
  ~NativeDouble() override;

  base::Awaitable<base::Result<>> observe_context(corvane_bridge::media::DevTools&,
                                                  const base::json::Value&) override;
  void reset() override {}
  base::Result<std::optional<corvane_bridge::dom::NativeRequest>> binding(
      const base::json::Value& params) override;
  base::Awaitable<base::Result<>> finish_external(corvane_bridge::media::DevTools&, std::uint64_t,
                                                  bool) override;
  bool owns(const base::json::Value&) const override { return false; }
  base::Awaitable<void> prepare_request(corvane_bridge::media::DevTools&,
                                        const corvane_bridge::dom::NativeRequest&, bool) override;
  base::Result<std::vector<corvane_bridge::dom::Message>> request(
      const corvane_bridge::dom::NativeRequest& request, const base::Uuid& stream) override;
  base::Awaitable<base::Result<std::vector<corvane_bridge::dom::Message>>> control(
      corvane_bridge::media::DevTools&, const base::json::Value&, const base::Uuid&) override;
  corvane_bridge::dom::MainSession* main() override;
  std::unique_ptr<corvane_bridge::dom::MainSession> take_main() override;
  void set_main(std::unique_ptr<corvane_bridge::dom::MainSession> session) override;
  base::Awaitable<void> close(corvane_bridge::media::DevTools&) override;

 private:
  std::shared_ptr<NativeLog> log_;
  std::unique_ptr<corvane_bridge::dom::MainSession> main_;
};

}  // namespace corvane_test
