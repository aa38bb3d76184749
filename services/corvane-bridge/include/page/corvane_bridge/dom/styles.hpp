// The page's linked style sheets as the viewer gets them: the recorder's styles report and the
// resource types that are embedded into compiled sheets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace corvane_bridge::cdp {
class Cdp;
}

namespace corvane_bridge::dom::styles {

// What is kept of a DevTools style sheet header; all four keys required, others ignored.
struct Header {
  std::string styleSheetId;
  std::string frameId;
  std::string sourceURL;
  bool isInline = false;
  static base::json::ReadResult<Header> read(const base::json::Value& v);
};

// The page's linked style sheets, by "styleSheetId" (at most 256).
class Styles {
 public:
  // Follows the CSS domain's sheet events; true when the page's styles need a new snapshot.
  // Fails only when an added sheet's header cannot be read.
  base::Result<bool> event(std::string_view method, const base::json::Value& params);
  // The tracked sheets as self-contained CSS: {sheet URL: compiled text}, {} without sheets.
  // One call per sheet, two compiler runs, and one call per embedded resource.
  base::Awaitable<base::Result<base::json::Value>> snapshot(cdp::Cdp& cdp) const;
  const std::map<std::string, Header>& sheets() const { return sheets_; }

 private:
  std::map<std::string, Header> sheets_;
};

// ---- one snapshot, step by step (the page capture drives the DevTools calls) -------------------

// The sheets read so far, by source URL, with the running total of their text lengths.
struct Sheets {
  struct Sheet {
    std::string text;
    std::string frameId;
  };
  std::map<std::string, Sheet> by_url;
  std::size_t total = 0;

  // Takes the reply of "CSS.getStyleSheetText" for `header` (null: the page has it no more, and
  // the sheet is skipped). Fails with "invalid stylesheet" or "stylesheet limit exceeded".
  base::Result<> add(const Header& header, const base::json::Value& reply);
  // {url: {"text", "frameId"}} as compact JSON.
  std::string to_json() const;
};

// One resource the compiler found.
struct Resource {
  std::string url;
  std::string frameId;
};

// The compiler's resource list: strict entries, at most 4096 ("too many CSS resources").
base::Result<std::vector<Resource>> read_resources(const base::json::Value& value);

// The data URLs embedded into one snapshot, within the embedding budget.
struct Embedded {
  std::map<std::string, std::string> by_url;
  std::size_t budget = 8 * 1024 * 1024;

  // Whether the resource is worth a "Page.getResourceContent" call: a known type and budget left.
  bool wanted(const Resource& resource) const;
  // Takes the reply (null: unavailable, skipped). Fails with "invalid resource content" or
  // "invalid resource encoding"; content over 2 MiB, or a payload over what is left of the
  // budget, is skipped and keeps its absolute URL.
  base::Result<> add(const Resource& resource, const base::json::Value& reply);
  std::string to_json() const;
};

// The page expressions that run the styles compiler on S (and R), leaving nothing behind.
std::string resources_expression(std::string_view sheets_json);
std::string compile_expression(std::string_view sheets_json, std::string_view resources_json);

// One entry of the recorder's styles report; strict.
struct Patch {
  std::uint64_t nodeId = 0;
  std::string css;
  std::string media;
  bool disabled = false;
  static base::json::ReadResult<Patch> read(const base::json::Value& v);
};

// The report's "sheets" checked (at most 256, media up to 4000 and all css up to 12 MiB of UTF-16
// units, node ids up to 2^53-1; else "invalid styles") and written back with the four keys.
base::Result<base::json::Value> patches(const base::json::Value& sheets);

// The MIME type of a font or image URL by its path's extension, or none.
std::optional<std::string_view> mime(std::string_view url);

}  // namespace corvane_bridge::dom::styles
