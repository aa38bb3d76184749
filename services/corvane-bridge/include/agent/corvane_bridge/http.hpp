// The bridge's HTTP client is the shared one of base/: no redirects followed, one deadline from
// name resolution to the last body byte, the head judged before the body is taken under a limit.
#pragma once

#include "base/http.hpp"

namespace corvane_bridge::http {

using base::http::Client;
using base::http::Failure;
using base::http::Request;
using base::http::Response;
using base::http::Settings;
using base::http::Stage;
using base::http::valid_header_value;

}  // namespace corvane_bridge::http
