#include "corvane_bridge/menus.hpp"

#include <array>
#include <unordered_set>

#include "base/record.hpp"
#include "base/text.hpp"

namespace corvane_bridge::menus {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

constexpr std::array<std::string_view, 5> kKindNames = {"normal", "separator", "submenu",
                                                        "checkbox", "radio"};

ReadResult<Kind> read_kind(const Value& v) {
  auto text = record::read_string(v);
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (*text == kKindNames[i]) return static_cast<Kind>(i);
  return std::unexpected(record::error_at(v, record::unknown_variant(*text, kKindNames)));
}

bool longer(std::string_view text, std::size_t units) {
  return base::text::utf16_length(text) > units;
}

}  // namespace

ReadResult<Item> Item::read(const Value& v) {
  Item i;
  auto r = record::StructReader("struct Item")
               .field("id", record::into(i.id, record::read_string))
               .field("parent", record::into(i.parent, record::read_string))
               .field("label", record::into(i.label, record::read_string))
               .field("type", record::into(i.type, read_kind))
               .field("enabled", record::into(i.enabled, record::read_bool))
               .field("checked", record::into(i.checked, record::read_bool))
               .field("accelerator", record::into(i.accelerator, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return i;
}

// Keys in sorted order, the order the viewer's texts are written in.
Value Item::to_json() const {
  return Value::object({{"accelerator", accelerator},
                        {"checked", checked},
                        {"enabled", enabled},
                        {"id", id},
                        {"label", label},
                        {"parent", parent},
                        {"type", kKindNames[static_cast<std::size_t>(type)]}});
}

ReadResult<Menu> Menu::read(const Value& v) {
  Menu m;
  auto r = record::StructReader("struct Menu")
               .field("id", record::into(m.id, record::read_uuid))
               .field("items", record::into(m.items,
                                            [](const Value& items) {
                                              return record::read_vec(items, Item::read);
                                            }))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return m;
}

base::Result<> Menu::validate() const {
  if (items.size() > kMaxItems) return base::fail("too many menu items");
  std::unordered_set<std::string_view> seen;
  for (const Item& i : items) {
    if (longer(i.id, kMaxId) || longer(i.parent, kMaxId) || longer(i.label, kMaxLabel) ||
        longer(i.accelerator, kMaxAccelerator) || !seen.insert(i.id).second)
      return base::fail("invalid menu item");
  }
  return {};
}

Value Menu::to_json() const {
  Value list = Value::array({});
  for (const Item& i : items) list.push_back(i.to_json());
  return Value::object({{"id", id.to_string()}, {"items", std::move(list)}});
}

ReadResult<Command> Command::read(const Value& v) {
  Command c;
  auto r = record::StructReader("struct Command")
               .field("type", record::into(c.type, record::read_string))
               .field("stream", record::into(c.stream, record::read_uuid))
               .field("id", record::into(c.id, record::read_uuid))
               .field("item", record::into(c.item,
                                           [](const Value& item) {
                                             return record::read_option(item, record::read_string);
                                           }))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return c;
}

Value message(const base::Uuid& stream, Value menu) {
  return Value::object(
      {{"menu", std::move(menu)}, {"stream", stream.to_string()}, {"type", "native-menu"}});
}

base::Result<Value> MenuSession::request(const base::Uuid& stream, const Menu& menu) {
  BASE_TRY(menu.validate());
  pending_ = Pending{.items = menu.items,
                     .id = menu.id,
                     .stream = stream,
                     .deadline = std::chrono::steady_clock::now() + defaults_.menu_lifetime};
  return message(stream, menu.to_json());
}

base::Result<std::optional<std::pair<Choice, base::Uuid>>> MenuSession::control(
    const Value& value) {
  auto command = Command::read(value);
  if (!command) return base::fail(command.error().error(false));
  const Command& c = *command;
  if (c.type != "native-menu" || (c.item && longer(*c.item, kMaxId)))
    return base::fail("invalid menu command");
  if (!pending_ || pending_->stream != c.stream || pending_->id != c.id) return std::nullopt;
  if (std::chrono::steady_clock::now() >= pending_->deadline || !c.item) return cancel();
  if (!choosable(*c.item)) return std::nullopt;
  auto closed = cancel();
  closed->first.item = c.item;
  return closed;
}

// An enabled, plain item whose ancestors are all enabled and form no cycle.
bool MenuSession::choosable(const std::string& id) const {
  const auto& items = pending_->items;
  auto find = [&](const std::string& key) -> const Item* {
    for (const Item& i : items)
      if (i.id == key) return &i;
    return nullptr;
  };
  const Item* current = find(id);
  if (current == nullptr || current->type == Kind::Separator || current->type == Kind::Submenu ||
      !current->enabled)
    return false;
  std::unordered_set<std::string_view> visited;
  for (;;) {
    if (!visited.insert(current->id).second) return false;
    if (current->parent.empty()) return true;
    current = find(current->parent);
    if (current == nullptr || !current->enabled) return false;
  }
}

std::optional<std::pair<Choice, base::Uuid>> MenuSession::cancel() {
  if (!pending_) return std::nullopt;
  Pending p = std::move(*pending_);
  pending_.reset();
  return std::pair{Choice{.item = std::nullopt, .message = message(p.stream, nullptr)}, p.id};
}

}  // namespace corvane_bridge::menus
