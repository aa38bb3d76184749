#include "corvane_bridge/dom/styles.hpp"

#include <array>
#include <utility>

#include "base/base64.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "corvane_bridge/cdp.hpp"
#include "corvane_bridge/dom/scripts.hpp"

namespace corvane_bridge::dom::styles {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::size_t kMaxPatches = 256;
constexpr std::size_t kMaxMedia = 4000;
constexpr std::size_t kMaxCss = 12 * 1024 * 1024;
constexpr std::uint64_t kMaxNode = 9007199254740991ULL;
constexpr std::size_t kMaxSheets = 256;
constexpr std::size_t kMaxSheet = 2 * 1024 * 1024;
constexpr std::size_t kMaxSheetsTotal = 12 * 1024 * 1024;
constexpr std::size_t kMaxResources = 4096;
constexpr std::size_t kMaxResource = 2 * 1024 * 1024;

}  // namespace

ReadResult<Header> Header::read(const Value& v) {
  Header h;
  auto r = record::StructReader("struct Header")
               .field("styleSheetId", record::into(h.styleSheetId, record::read_string))
               .field("frameId", record::into(h.frameId, record::read_string))
               .field("sourceURL", record::into(h.sourceURL, record::read_string))
               .field("isInline", record::into(h.isInline, record::read_bool))
               .read(v);
  if (!r) return std::unexpected(r.error());
  return h;
}

base::Result<bool> Styles::event(std::string_view method, const Value& params) {
  if (method == "CSS.styleSheetAdded") {
    const Value* found = params.find("header");
    auto header = found ? Header::read(*found)
                        : ReadResult<Header>(std::unexpected(
                              base::json::ReadError{record::missing_field("header"), {}}));
    if (!header) return std::unexpected(header.error().error(false));
    if (header->isInline || header->sourceURL.empty() || sheets_.size() >= kMaxSheets) return false;
    auto id = header->styleSheetId;
    sheets_.insert_or_assign(std::move(id), std::move(*header));
    return true;
  }
  const Value& id = params.member("styleSheetId");
  if (method == "CSS.styleSheetRemoved") return id.is_string() && sheets_.erase(id.as_string()) > 0;
  if (method == "CSS.styleSheetChanged") return id.is_string() && sheets_.contains(id.as_string());
  return method == "Page.loadEventFired";
}

base::Awaitable<base::Result<Value>> Styles::snapshot(cdp::Cdp& cdp) const {
  Sheets sheets;
  for (const auto& [id, header] : sheets_) {
    Value params = Value::object({{"styleSheetId", id}});
    BASE_CO_TRY(auto reply,
                co_await cdp.optional_resource("CSS.getStyleSheetText", std::move(params)));
    BASE_CO_CHECK(sheets.add(header, reply));
  }
  if (sheets.by_url.empty()) co_return Value::object({});
  const std::string s = sheets.to_json();
  auto listing = resources_expression(s);
  BASE_CO_TRY(auto listed, co_await cdp.evaluate(std::move(listing)));
  BASE_CO_TRY(auto resources, read_resources(listed));
  Embedded embedded;
  for (const auto& resource : resources) {
    if (!embedded.wanted(resource)) continue;
    Value params = Value::object({{"frameId", resource.frameId}, {"url", resource.url}});
    BASE_CO_TRY(auto reply,
                co_await cdp.optional_resource("Page.getResourceContent", std::move(params)));
    BASE_CO_CHECK(embedded.add(resource, reply));
  }
  auto compiling = compile_expression(s, embedded.to_json());
  BASE_CO_TRY(auto compiled, co_await cdp.evaluate(std::move(compiling)));
  co_return std::move(compiled);
}

base::Result<> Sheets::add(const Header& header, const Value& reply) {
  if (reply.is_null()) return {};
  const Value& found = reply.member("text");
  if (!found.is_string()) return base::fail("invalid stylesheet");
  const auto& text = found.as_string();
  total += text.size();
  if (text.size() > kMaxSheet || total > kMaxSheetsTotal)
    return base::fail("stylesheet limit exceeded");
  by_url.insert_or_assign(header.sourceURL, Sheet{text, header.frameId});
  return {};
}

std::string Sheets::to_json() const {
  Value j = Value::object({});
  for (const auto& [url, sheet] : by_url)
    j.add(url, Value::object({{"text", sheet.text}, {"frameId", sheet.frameId}}));
  return base::json::write_compact(j);
}

base::Result<std::vector<Resource>> read_resources(const Value& value) {
  auto read_one = [](const Value& v) -> ReadResult<Resource> {
    Resource r;
    auto ok = record::StructReader("struct Resource")
                  .field("url", record::into(r.url, record::read_string))
                  .field("frameId", record::into(r.frameId, record::read_string))
                  .unknown_keys(record::UnknownKeys::Refuse)
                  .allow_array(false)
                  .read(v);
    if (!ok) return std::unexpected(ok.error());
    return r;
  };
  auto list = record::read_vec(value, read_one);
  if (!list) return std::unexpected(list.error().error(false));
  if (list->size() > kMaxResources) return base::fail("too many CSS resources");
  return std::move(*list);
}

bool Embedded::wanted(const Resource& resource) const {
  return budget > 0 && mime(resource.url).has_value();
}

base::Result<> Embedded::add(const Resource& resource, const Value& reply) {
  auto type = mime(resource.url);
  if (reply.is_null() || !type) return {};
  const Value& content = reply.member("content");
  if (!content.is_string()) return base::fail("invalid resource content");
  const auto& text = content.as_string();
  // Over 2 MiB counts as over the budget: one large image or font must not fail the snapshot.
  if (text.size() > kMaxResource) return {};
  const Value& encoded = reply.member("base64Encoded");
  if (!encoded.is_bool()) return base::fail("invalid resource encoding");
  std::string payload = encoded.as_bool() ? text : base::base64::encode(std::string_view(text));
  if (payload.size() > budget) return {};
  budget -= payload.size();
  by_url.insert_or_assign(resource.url, "data:" + std::string(*type) + ";base64," + payload);
  return {};
}

std::string Embedded::to_json() const {
  Value j = Value::object({});
  for (const auto& [url, data] : by_url) j.add(url, data);
  return base::json::write_compact(j);
}

std::string resources_expression(std::string_view sheets_json) {
  std::string out = "(()=>{";
  out += scripts::styles();
  out += ";return CVStyles.resources(";
  out += sheets_json;
  out += ");})()";
  return out;
}

std::string compile_expression(std::string_view sheets_json, std::string_view resources_json) {
  std::string out = "(()=>{";
  out += scripts::styles();
  out += ";return CVStyles.compile(";
  out += sheets_json;
  out += ",";
  out += resources_json;
  out += ");})()";
  return out;
}

ReadResult<Patch> Patch::read(const Value& v) {
  Patch p;
  auto r = record::StructReader("struct Patch")
               .field("nodeId", record::into(p.nodeId, record::read_integer<std::uint64_t>))
               .field("css", record::into(p.css, record::read_string))
               .field("media", record::into(p.media, record::read_string))
               .field("disabled", record::into(p.disabled, record::read_bool))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return p;
}

base::Result<Value> patches(const Value& sheets) {
  auto list = record::read_vec(sheets, Patch::read);
  if (!list) return std::unexpected(list.error().error(false));
  if (list->size() > kMaxPatches) return base::fail("invalid styles");
  std::size_t css = 0;
  for (const auto& p : *list) {
    if (p.nodeId > kMaxNode || base::text::utf16_length(p.media) > kMaxMedia)
      return base::fail("invalid styles");
    css += base::text::utf16_length(p.css);
  }
  if (css > kMaxCss) return base::fail("invalid styles");
  Value out = Value::array({});
  for (auto& p : *list)
    out.push_back(Value::object({{"nodeId", p.nodeId},
                                 {"css", std::move(p.css)},
                                 {"media", std::move(p.media)},
                                 {"disabled", p.disabled}}));
  return out;
}

std::optional<std::string_view> mime(std::string_view url) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
  }};
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::nullopt;
  std::string_view path = parsed->path();
  std::string extension(
      path.substr(path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.') + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return std::nullopt;
}

}  // namespace corvane_bridge::dom::styles
