// Entry point of the WebRTC stack.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "base/error.hpp"
#include "rtc/configuration.hpp"
#include "rtc/data_channel.hpp"
#include "rtc/ice_candidate.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/session_description.hpp"

namespace rtc {

// Adds the stack's default interceptors for the engine's codecs (none while it has no codecs).
base::Result<void> register_default_interceptors(MediaEngine& media, InterceptorRegistry& registry);

class Api {
 public:
  explicit Api(SettingEngine settings = {}, MediaEngine media = {},
               InterceptorRegistry interceptors = {})
      : settings_(std::move(settings)),
        media_(std::move(media)),
        interceptors_(std::move(interceptors)) {}

  // Callbacks of the connection run on `executor`.
  base::Result<std::shared_ptr<PeerConnection>> new_peer_connection(
      boost::asio::any_io_executor executor, Configuration configuration) const;

 private:
  SettingEngine settings_;
  MediaEngine media_;
  InterceptorRegistry interceptors_;
};

}  // namespace rtc
