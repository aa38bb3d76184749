// The page scripts, bundled from packages/ at build time and embedded here.
#pragma once

#include <string_view>

namespace corvane_bridge::dom::scripts {

// The page recorder: one classic script that runs at once when evaluated after the globals
// window.__cvStream, window.__cvStyles and window.__cvVideo.
std::string_view recorder();

// The styles compiler: "use strict" and `var CVStyles=(()=>{…})();`, meant to be placed inside
// a function body that then calls CVStyles.resources or CVStyles.compile.
std::string_view styles();

}  // namespace corvane_bridge::dom::scripts
