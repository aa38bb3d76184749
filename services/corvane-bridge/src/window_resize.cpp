#include "corvane_bridge/window_resize.hpp"

#include "base/record.hpp"

namespace corvane_bridge::window_resize {

namespace record = base::record;

base::json::ReadResult<Request> Request::read(const base::json::Value& v) {
  Request r;
  auto ok = record::StructReader("struct Request")
                .field("stream", record::into(r.stream, record::read_uuid))
                .field("sequence", record::into(r.sequence, record::read_integer<std::uint64_t>))
                .field("width", record::into(r.width, record::read_integer<std::uint32_t>))
                .field("height", record::into(r.height, record::read_integer<std::uint32_t>))
                .read(v);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

base::Result<void> Request::validate() const {
  constexpr std::uint64_t kMaxSequence = (1ULL << 53) - 1;
  if (sequence < 1 || sequence > kMaxSequence) return base::fail("尺寸请求序号无效。");
  if (width < 160 || width > 8192 || height < 120 || height > 8192)
    return base::fail("尺寸请求超出范围。");
  return {};
}

nlohmann::json Outcome::to_json() const {
  if (const auto* r = std::get_if<Resized>(&value))
    return {{"status", "resized"}, {"width", r->width}, {"height", r->height}};
  return {{"status", "failed"}, {"message", std::get<Failed>(value).message}};
}

namespace native {

base::Awaitable<base::Result<Outcome>> Target::resize(std::uint32_t width,
                                                      std::uint32_t height) const {
  // A named job: g++ 12 destroys a capturing lambda twice when it is built inside co_await.
  auto job = [window = window_, width, height] { return window->resize(width, height); };
  co_return co_await base::run_blocking(std::move(job));
}

}  // namespace native

}  // namespace corvane_bridge::window_resize
