// The page capture's upload store for its own file inputs: FileUploads behind the page's seam.
#pragma once

#include "corvane_bridge/dom/page_relay.hpp"
#include "corvane_bridge/files.hpp"

namespace corvane_bridge::files {

// Builds a FileUploads rooted at the folder the page gives (its "uploads" folder).
dom::FileUploadsFactory page_uploads(Defaults defaults = {});

}  // namespace corvane_bridge::files
