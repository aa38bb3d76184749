#include "rtc/api.hpp"

#include <charconv>

#include "core.hpp"
#include "sdp.hpp"

namespace rtc {

std::string_view to_string(SdpType type) {
  switch (type) {
    case SdpType::Offer:
      return "offer";
    case SdpType::Answer:
      return "answer";
    case SdpType::Pranswer:
      return "pranswer";
    case SdpType::Rollback:
      return "rollback";
  }
  return "offer";
}

base::Result<SessionDescription> SessionDescription::parse(SdpType type, std::string sdp) {
  BASE_TRY(sdp::parse(sdp));
  return SessionDescription{type, std::move(sdp)};
}

base::Result<IceCandidate> IceCandidate::parse(std::string line, std::string mid,
                                               uint16_t mline_index, std::string ufrag) {
  std::string_view body = line;
  if (body.starts_with("a=")) body.remove_prefix(2);
  if (!body.starts_with("candidate:"))
    return base::fail("ice candidate: missing \"candidate:\" prefix");
  body.remove_prefix(10);
  std::vector<std::string_view> parts;
  for (size_t i = 0; i < body.size();) {
    size_t j = body.find(' ', i);
    if (j == std::string_view::npos) j = body.size();
    if (j > i) parts.push_back(body.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 8 || parts[6] != "typ")
    return base::fail("ice candidate: malformed candidate line");
  IceCandidate c;
  c.line_ = "candidate:" + std::string(body);
  c.foundation_ = parts[0];
  for (char ch : parts[2])
    c.protocol_ += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto num = [](std::string_view s, auto& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(parts[3], c.priority_) || !num(parts[5], c.port_))
    return base::fail("ice candidate: malformed number");
  c.address_ = parts[4];
  c.type_ = parts[7];
  c.mid_ = std::move(mid);
  c.mline_index_ = mline_index;
  c.ufrag_ = std::move(ufrag);
  return c;
}

base::Result<IceCandidateInit> IceCandidate::to_init() const {
  if (line_.empty()) return base::fail("ice candidate: empty");
  return IceCandidateInit{line_, mid_, mline_index_,
                          ufrag_.empty() ? std::nullopt : std::optional(ufrag_)};
}

base::Result<void> register_default_interceptors(MediaEngine&, InterceptorRegistry& registry) {
  add_default_interceptors(registry);
  return {};
}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(
    boost::asio::any_io_executor executor, Configuration configuration) const {
  auto certificate = BASE_TRY(Certificate::generate());
  auto core = std::make_shared<detail::Core>(executor, settings_, std::move(configuration),
                                             std::move(certificate));
  BASE_TRY(core->init());
  core->init_media(media_, interceptors_);
  return std::make_shared<PeerConnection>(std::move(core));
}

}  // namespace rtc
