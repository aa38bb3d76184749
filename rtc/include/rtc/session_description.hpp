#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rtc {

enum class SdpType { Offer, Answer, Pranswer, Rollback };

std::string_view to_string(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  // Checks that the text is a session description; the error says which line is wrong.
  static base::Result<SessionDescription> parse(SdpType type, std::string sdp);
};

}  // namespace rtc
