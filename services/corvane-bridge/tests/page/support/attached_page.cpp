#include "support/attached_page.hpp"

#include <stdexcept>

#include "corvane_bridge/dom/scripts.hpp"

namespace corvane_test {

using namespace std::chrono_literals;
using nlohmann::json;
using Message = nlohmann::json;  // a message as the viewer reads it

namespace {

std::string element_id(const json& node) {
  if (node.value("type", -1) != 2 || !node.contains("attributes")) return {};
  const auto& attributes = node["attributes"];
  auto id = attributes.find("id");
  return id != attributes.end() && id->is_string() ? id->get<std::string>() : std::string();
}

void walk(AttachedPage& out, const json& node, const std::string& parent) {
  std::string here = element_id(node);
  if (!here.empty())
    out.ids[here] = node["id"].get<std::uint64_t>();
  else
    here = parent;
  if (node.value("type", -1) == 3 && !parent.empty() && !out.texts.contains(parent))
    out.texts[parent] = node["id"].get<std::uint64_t>();
  if (node.contains("childNodes"))
    for (const auto& child : node["childNodes"]) walk(out, child, here);
}

}  // namespace

AttachedPage AttachedPage::attach(Browser& b, const std::string& fixture,
                                  const std::filesystem::path& folder,
                                  corvane_bridge::dom::Page::Options options,
                                  std::optional<std::string> stun) {
  using corvane_bridge::cdp::Cdp;
  using corvane_bridge::dom::Page;
  AttachedPage out;
  auto [target, first] = b.open(fixture);
  out.target = target;
  b.run(Cdp::close(std::move(first)));
  auto connected = b.run(Page::connect(b.chromium.page_url(target), std::move(options)));
  if (!connected) throw std::runtime_error("connect: " + connected.error().text());
  out.page.emplace(std::move(*connected));
  out.page->configure_files(folder);
  out.page->stun = std::move(stun);
  auto captured = b.run(out.page->capture(corvane_bridge::dom::scripts::recorder()));
  if (!captured) throw std::runtime_error("capture: " + captured.error().text());
  auto snapshot = out.pump(b, [](const Message& m) {
    return m["type"] == "event" && json::parse(m["event"].get<std::string>())["type"] == 2;
  });
  if (!snapshot) throw std::runtime_error("no full snapshot: " + out.last_error);
  walk(out, json::parse((*snapshot)["event"].get<std::string>())["data"]["node"], "");
  return out;
}

std::optional<Message> AttachedPage::pump(Browser& b,
                                          const std::function<bool(const Message&)>& wanted,
                                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto item = b.run(base::timeout(200ms, page->receive()));
    if (!item) continue;  // nothing within the slice
    if (!*item) {
      last_error = item->error().text();
      return std::nullopt;
    }
    auto message = b.run(page->process(std::move(**item)));
    if (!message) {
      last_error = message.error().text();
      return std::nullopt;
    }
    if (!*message) continue;
    json seen = (**message).to_json();
    messages.push_back(seen);
    if (wanted(seen)) return seen;
  }
  return std::nullopt;
}

json AttachedPage::input(json command) const {
  command["stream"] = page->stream.to_string();
  return command;
}

}  // namespace corvane_test
