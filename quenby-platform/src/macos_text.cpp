// The text field under a click, read through Accessibility, and the command line typed at a
// terminal prompt.
#include <array>

#include "base/text.hpp"
#include "quenby_platform/macos.hpp"

namespace quenby_platform {

namespace {

using base::text::trim;
using base::text::trim_end;
using base::text::trim_start;

bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// A marker whose last occurrence lies after the first byte, with "@", ":" or "~" before it.
std::optional<std::size_t> shell_marker(std::string_view s, std::string_view marker) {
  std::size_t i = s.rfind(marker);
  if (i == std::string_view::npos || i < 1) return std::nullopt;
  if (!contains_any(s.substr(0, i), {"@", ":", "~"})) return std::nullopt;
  return i;
}

// A shell prompt with nothing typed: ends with "$", "#" or "%" after "@", ":" or "~".
bool bare_shell_prompt(std::string_view e) {
  if (e.size() < 2) return false;
  char last = e.back();
  if (last != '$' && last != '#' && last != '%') return false;
  return contains_any(e.substr(0, e.size() - 1), {"@", ":", "~"});
}

bool is_prompt_line(std::string_view line) {
  std::string_view s = trim_start(line);
  std::string_view e = trim_end(line);
  for (std::string_view m : {"$ ", "# ", "% "})
    if (shell_marker(s, m)) return true;
  if (bare_shell_prompt(e)) return true;
  if (s.starts_with("›") || s.starts_with("❯") || s.starts_with("PS ") || s.starts_with(">>> ") ||
      (s.starts_with(">") && !s.starts_with(">>")))
    return true;
  if (line.find(":\\") != std::string_view::npos && line.find('>') != std::string_view::npos)
    return true;
  return s.starts_with("$ ") || s.starts_with("# ") || s.starts_with("% ");
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::string strip_terminal_prompt(std::string_view line) {
  std::string_view t = line;
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n'))
    t.remove_suffix(1);
  if (t.size() > 2) {
    for (std::string_view mark : {"›", "❯"})
      if (t.starts_with(mark)) return std::string(trim_start(t.substr(mark.size())));
  }
  if (t.starts_with('>')) {
    std::size_t i = t.find_first_not_of('>');
    return std::string(trim_start(i == std::string_view::npos ? std::string_view() : t.substr(i)));
  }
  if (t.size() > 2 && t.starts_with("PS ") && t.find('>') != std::string_view::npos)
    return std::string(trim_start(t.substr(t.find('>') + 1)));
  if (std::size_t pair = t.find(":\\"); pair != std::string_view::npos) {
    if (std::size_t gt = t.find('>', pair + 2); gt != std::string_view::npos)
      return std::string(trim_start(t.substr(gt + 1)));
  }
  for (std::string_view m : {"$ ", "# ", "% "})
    if (auto i = shell_marker(t, m)) return std::string(t.substr(*i + m.size()));
  if (bare_shell_prompt(t)) return "";
  if (t.starts_with("$ ") || t.starts_with("# ") || t.starts_with("% "))
    return std::string(t.substr(2));
  return std::string(t);
}

TerminalPrompt extract_terminal_prompt_text(std::string_view text) {
  auto lines = split_lines(text);
  std::size_t at = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (is_prompt_line(lines[i])) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return {};
  std::string first = strip_terminal_prompt(lines[at]);
  std::string_view shown = trim(first);
  if (shown.starts_with("Ask Codex") || shown.starts_with("Ask Claude") ||
      shown == "Ask anything" || shown == "Type a command")
    return {};
  std::vector<std::string> entries{first};
  for (std::size_t i = at + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = trim(line);
    if (t.empty()) break;
    if (contains_any(t, {"·", "for shortcuts", "Working (", "Worked for", "deepseek", "claude",
                         "anthropic", "gpt-", "warning", "to view", "esc to interrupt"}) ||
        t.starts_with('?'))
      break;
    if (is_prompt_line(line)) break;
    bool continued = line.starts_with("  ") || line.starts_with('\t') ||
                     (line.size() >= 4 && line.starts_with("... "));
    if (!continued) break;
    entries.emplace_back(t);
  }
  while (entries.size() >= 2 && entries.back().empty()) entries.pop_back();
  TerminalPrompt out;
  out.is_multi_line = entries.size() >= 2;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.text += '\n';
    out.text += entries[i];
  }
  return out;
}

namespace macos {

bool is_terminal_app_name(std::string_view name) {
  std::string n = base::text::ascii_lower(trim(name));
  if (n.find("terminal") != std::string::npos || n == "终端") return true;
  for (std::string_view k :
       {"iterm", "warp", "wezterm", "alacritty", "kitty", "ghostty", "hyper", "tabby"})
    if (n.find(k) != std::string::npos) return true;
  return false;
}

std::optional<mac::CfValue> frontmost_normal_window_entry(Host& host) {
  namespace wk = mac::window_key;
  auto list = host.sys.windows->copy_window_info(
      mac::kWindowListOptionOnScreenOnly | mac::kWindowListExcludeDesktopElements, 0);
  if (!list) return std::nullopt;
  for (const mac::CfValue& e : *list) {
    if (!e.as_dictionary()) continue;
    if (cf_dict_get_i64(e, wk::kLayer) != 0) continue;
    if (auto alpha = cf_dict_get_f64(e); alpha && !(*alpha > 0.01)) continue;
    auto r = cf_dict_get_rect(e);
    if (!r || !(r->origin.y >= -10) || !(r->size.width >= 80) || !(r->size.height >= 60)) continue;
    auto pid = cf_dict_get_i64(e, wk::kOwnerPid);
    if (!pid || *pid <= 0) continue;
    if (!is_regular_application(host, *pid)) continue;
    if (is_ignored_macos_system_owner(cf_dict_get_string(e, wk::kOwnerName).value_or(""),
                                      cf_dict_get_string(e, wk::kName).value_or("")))
      continue;
    return e;
  }
  return std::nullopt;
}

bool is_foreground_window_terminal(Host& host) {
  auto e = frontmost_normal_window_entry(host);
  if (!e) return false;
  return is_terminal_app_name(cf_dict_get_string(*e, mac::window_key::kOwnerName).value_or("")) ||
         is_terminal_app_name(cf_dict_get_string(*e, mac::window_key::kName).value_or(""));
}

std::optional<TextSyncInfo> extract_ax_element_text(Host& host, mac::AxElement element,
                                                    bool in_terminal) {
  if (!element) return std::nullopt;
  auto role = ax_get_string(host, element, "AXRole");
  auto subrole = ax_get_string(host, element, "AXSubrole");
  if (role == "AXSecureTextField" || subrole == "AXSecureTextField")
    return TextSyncInfo{"", true, false, false};
  if (in_terminal) {
    auto selected = ax_get_string(host, element, "AXSelectedText");
    if (selected && !base::text::is_blank(*selected)) {
      bool multi = has_line_break(*selected);
      return TextSyncInfo{std::move(*selected), false, multi, false};
    }
    if (auto value = ax_get_string(host, element, "AXValue")) {
      TerminalPrompt p = extract_terminal_prompt_text(*value);
      return TextSyncInfo{std::move(p.text), false, p.is_multi_line, false};
    }
  }
  static const std::array<std::string_view, 5> kRoles = {"AXWebArea", "AXTextArea", "AXComboBox",
                                                         "AXTextField", "AXSearchField"};
  if (!role || std::find(kRoles.begin(), kRoles.end(), *role) == kRoles.end()) return std::nullopt;
  auto value = ax_get_string(host, element, "AXValue");
  if (!value) return std::nullopt;
  bool multi = *role == "AXTextArea" || has_line_break(*value);
  return TextSyncInfo{std::move(*value), false, multi, false};
}

std::optional<TextSyncInfo> search_ax_tree_for_text(Host& host, mac::AxElement element,
                                                    bool in_terminal) {
  mac::Accessibility& ax = *host.sys.accessibility;
  if (auto found = extract_ax_element_text(host, element, in_terminal)) return found;
  if (auto children = ax.copy_attribute_value(element, "AXChildren");
      children && children->as_array()) {
    std::size_t n = 0;
    for (const mac::CfValue& c : *children->as_array()) {
      if (n++ >= 16) break;
      if (!c.as_element()) continue;
      (void)ax.set_messaging_timeout(*c.as_element(), kAxTimeoutText);
      if (auto found = extract_ax_element_text(host, *c.as_element(), in_terminal)) return found;
    }
  }
  mac::AxElement current = element;
  for (int level = 0; level < 5; ++level) {
    auto parent = ax.copy_attribute_value(current, "AXParent");
    if (!parent || !parent->as_element() || !*parent->as_element()) break;
    current = *parent->as_element();
    (void)ax.set_messaging_timeout(current, kAxTimeoutText);
    if (auto found = extract_ax_element_text(host, current, in_terminal)) return found;
  }
  return std::nullopt;
}

std::optional<TextSyncInfo> inspect_text_at_point_mac(Host& host, std::int32_t x, std::int32_t y,
                                                      std::optional<std::uint64_t> window) {
  mac::Accessibility& ax = *host.sys.accessibility;
  if (!ax.is_process_trusted()) return std::nullopt;
  std::optional<std::uint32_t> window_pid;
  if (window) {
    if (auto info = query_cg_window_dict_ext(host, *window)) window_pid = info->pid;
  }
  mac::AxElement system = ax.create_system_wide();
  if (!system) return std::nullopt;
  (void)ax.set_messaging_timeout(system, kAxTimeoutText);
  auto element = ax.copy_element_at_position(system, static_cast<float>(x), static_cast<float>(y));
  if (!element || !*element) return std::nullopt;
  (void)ax.set_messaging_timeout(*element, kAxTimeoutText);
  std::int32_t pid = ax.get_pid(*element).value_or(0);
  if (window_pid && pid > 0 && static_cast<std::uint32_t>(pid) != *window_pid) return std::nullopt;

  bool in_terminal = false;
  if (pid > 0) {
    if (auto app = host.sys.workspace->running_application(pid); app && app->localized_name) {
      std::string_view name = trim(*app->localized_name);
      if (!name.empty()) in_terminal = is_terminal_app_name(name);
    }
  }
  auto found = search_ax_tree_for_text(host, *element, in_terminal);
  if (!found && pid > 0) {
    mac::AxElement app = ax.create_application(pid);
    if (!app) return std::nullopt;
    (void)ax.set_messaging_timeout(app, kAxTimeoutText);
    auto focused = ax.copy_attribute_value(app, "AXFocusedUIElement");
    if (focused && focused->as_element() && *focused->as_element()) {
      (void)ax.set_messaging_timeout(*focused->as_element(), kAxTimeoutText);
      found = search_ax_tree_for_text(host, *focused->as_element(), in_terminal);
    }
  }
  if (!found) return std::nullopt;
  found->append_only = found->is_multi_line && found->text.size() > 1024;
  return found;
}

}  // namespace macos
}  // namespace quenby_platform
