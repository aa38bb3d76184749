// Remote context menus: the application's menu is shown to the viewer, whose choice is checked
// and handed back. Plain calls on the capture's task; the owner's maintenance enforces the
// deadline.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/uuid.hpp"

namespace corvane_bridge::menus {

struct Defaults {
  // How long a shown menu waits for the viewer.
  std::chrono::milliseconds menu_lifetime{std::chrono::seconds(60)};
};

inline constexpr std::size_t kMaxItems = 200;
// Texts in UTF-16 code units.
inline constexpr std::size_t kMaxId = 80;
inline constexpr std::size_t kMaxLabel = 1000;
inline constexpr std::size_t kMaxAccelerator = 100;

enum class Kind { Normal, Separator, Submenu, Checkbox, Radio };

struct Item {
  std::string id;
  std::string parent;
  std::string label;
  Kind type = Kind::Normal;
  bool enabled = false;
  bool checked = false;
  std::string accelerator;
  static base::json::ReadResult<Item> read(const base::json::Value& v);
  base::json::Value to_json() const;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Menu {
  base::Uuid id;
  std::vector<Item> items;
  static base::json::ReadResult<Menu> read(const base::json::Value& v);
  base::Result<> validate() const;
  base::json::Value to_json() const;
};

// The viewer's answer: "item" is required, null dismisses the menu.
struct Command {
  std::string type;
  base::Uuid stream;
  base::Uuid id;
  std::optional<std::string> item;
  static base::json::ReadResult<Command> read(const base::json::Value& v);
};

struct Choice {
  std::optional<std::string> item;
  base::json::Value message;  // closes the menu on the viewer
};

struct Pending {
  std::vector<Item> items;
  base::Uuid id;
  base::Uuid stream;
  std::chrono::steady_clock::time_point deadline;
};

// {"type": "native-menu", "stream", "menu": the menu or null}.
base::json::Value message(const base::Uuid& stream, base::json::Value menu);

class MenuSession {
 public:
  explicit MenuSession(Defaults defaults = {}) : defaults_(defaults) {}

  // Shows the menu, replacing a shown one without a message for it.
  base::Result<base::json::Value> request(const base::Uuid& stream, const Menu& menu);
  // None: the answer is ignored and the menu stays open.
  base::Result<std::optional<std::pair<Choice, base::Uuid>>> control(
      const base::json::Value& command);
  std::optional<std::pair<Choice, base::Uuid>> cancel();

  const std::optional<Pending>& pending() const { return pending_; }

 private:
  bool choosable(const std::string& item) const;

  Defaults defaults_;
  std::optional<Pending> pending_;
};

}  // namespace corvane_bridge::menus
