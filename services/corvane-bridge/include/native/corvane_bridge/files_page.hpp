// The page capture's upload store for its own file inputs: FileUploads behind the page's seam.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_bridge/dom/page_relay.hpp"
#include "corvane_bridge/files.hpp"

namespace corvane_bridge::files {

// Builds a FileUploads rooted at the folder the page gives (its "uploads" folder).
dom::FileUploadsFactory page_uploads(Defaults defaults = {});

// Session messages (keys sorted) in the page's message form; the order of keys is kept.
std::vector<dom::Message> page_messages(std::vector<nlohmann::json> messages);

}  // namespace corvane_bridge::files
