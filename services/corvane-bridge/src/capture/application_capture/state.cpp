// The capture's working state: its messages, the window catalogue, the observer selection and
// the capture's own command records.
#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "base/record.hpp"
#include "base/text.hpp"
#include "corvane_bridge/application_capture.hpp"
#include "corvane_bridge/tagged.hpp"

namespace corvane_bridge::application_capture {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {
constexpr std::array<std::string_view, 3> kCommands = {"open", "sync", "select"};
constexpr std::array<std::string_view, 7> kInputTypes = {
    "key", "text", "click", "hover", "scroll", "selection", "contextmenu"};

bool input_type(std::string_view type) {
  return std::find(kInputTypes.begin(), kInputTypes.end(), type) != kInputTypes.end();
}

bool finite_step(double d) {
  return std::isfinite(d) && std::fabs(d) <= pending_input::kScrollLimit;
}

// The merge rule on two records: the newer hover of a stream, the summed scroll of one point,
// or typed text of one target joined (pending_input::coalesce, the same rule on JSON).
bool merge_records(dom::Input& last, const dom::Input& incoming) {
  auto* text = std::get_if<dom::Input::Text>(&incoming.value);
  if (auto* old = std::get_if<dom::Input::Text>(&last.value); text && old) {
    if (old->stream != text->stream || old->nodeId != text->nodeId) return false;
    if (old->sequence && !text->sequence) return false;
    if (base::text::utf16_length(old->text) + base::text::utf16_length(text->text) >
        pending_input::kTextLimit)
      return false;
    old->text += text->text;
    if (text->sequence) old->sequence = text->sequence;
    return true;
  }
  auto* hover = std::get_if<dom::Input::Hover>(&incoming.value);
  if (auto* old = std::get_if<dom::Input::Hover>(&last.value); hover && old) {
    if (old->stream != hover->stream) return false;
    *old = *hover;
    return true;
  }
  auto* scroll = std::get_if<dom::Input::Scroll>(&incoming.value);
  auto* old = std::get_if<dom::Input::Scroll>(&last.value);
  if (!scroll || !old) return false;
  if (old->stream != scroll->stream || old->nodeId != scroll->nodeId || old->rx != scroll->rx ||
      old->ry != scroll->ry)
    return false;
  for (double d : {old->dx, old->dy, scroll->dx, scroll->dy})
    if (!finite_step(d)) return false;
  const double dx = old->dx + scroll->dx;
  const double dy = old->dy + scroll->dy;
  if (std::fabs(dx) > pending_input::kScrollLimit || std::fabs(dy) > pending_input::kScrollLimit)
    return false;
  old->dx = dx;
  old->dy = dy;
  return true;
}
}  // namespace

Queued Queued::read(Value v) {
  const Value* type = v.find("type");
  if (!type || !type->is_string() || !input_type(type->as_string()))
    return Queued(Made{}, std::move(v));
  auto input = dom::Input::read(v);
  if (!input) return Queued(Made{}, Unread{input.error().error(false), std::move(v)});
  return Queued(Made{}, std::move(*input));
}

std::string_view Queued::type() const {
  const auto* v = std::get_if<Value>(&value);
  const Value* type = v ? v->find("type") : nullptr;
  if (!type || !type->is_string()) return {};
  return type->as_string();
}

bool merge_into(Queued& last, const Queued& incoming) {
  if (auto* old = std::get_if<dom::Input>(&last.value)) {
    auto* input = std::get_if<dom::Input>(&incoming.value);
    return input && merge_records(*old, *input);
  }
  if (auto* old = std::get_if<Queued::Unread>(&last.value)) {
    auto* unread = std::get_if<Queued::Unread>(&incoming.value);
    if (!unread || !pending_input::coalesce(old->value, unread->value)) return false;
    // What the merged value reads as, as if it had come so.
    last = Queued::read(std::move(old->value));
    return true;
  }
  // The capture's commands and page controls never fold.
  return false;
}

ReadResult<Command> Command::read(const Value& v) {
  auto type = record::read_tag(v, "type", "internally tagged enum Command", kCommands);
  if (!type) return std::unexpected(type.error());
  if (*type == "open") return Command{Open{}};
  if (*type == "sync") return Command{Sync{}};
  Select select;
  auto r = tagged::variant("struct variant Command::Select", "type")
               .field("id", record::into(select.id, record::read_string))
               .read(v);
  return tagged::wrap<Command>(r, std::move(select));
}

ReadResult<Operation> Operation::read(const Value& v) {
  Operation op;
  auto r = record::StructReader("struct Operation")
               .field("type", record::into(op.type, record::read_string))
               .field("id", record::into(op.id, record::read_uuid))
               .field("command", record::into(op.command, Command::read))
               .unknown_keys(record::UnknownKeys::Refuse)
               .too_long(record::TooLong::InSequence)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return op;
}

base::Awaitable<base::Result<>> State::emit(Events& events, Value message) {
  auto send = events.send(std::move(message));
  BASE_CO_TRY(base::Result<> sent, co_await base::timeout(limits.event, std::move(send)));
  co_return sent;
}

void upsert_window(std::vector<applications::Window>& windows, applications::Window window) {
  for (auto& w : windows) {
    if (w.id == window.id) {
      w = std::move(window);
      return;
    }
  }
  windows.push_back(std::move(window));
}

void inherit_browser_owners(std::map<std::string, std::uint64_t>& owners,
                            const std::map<std::string, std::string>& openers) {
  if (openers.empty()) return;
  std::size_t passes = 0;
  bool changed = true;
  while (changed && passes < openers.size()) {
    changed = false;
    ++passes;
    for (const auto& [tab, opener] : openers) {
      if (owners.empty() || owners.contains(tab)) continue;
      if (auto it = owners.find(opener); it != owners.end()) {
        owners[tab] = it->second;
        changed = true;
      }
    }
  }
}

std::vector<std::string> orphan_owners(const std::map<std::string, std::uint64_t>& owners,
                                       const std::vector<std::string>& targets) {
  const std::set<std::string> listed(targets.begin(), targets.end());
  std::vector<std::string> out;
  for (const auto& [id, value] : owners)
    if (!listed.contains(id)) out.push_back(id);
  return out;
}

std::string cut_message(const std::string& text) {
  return std::string(base::text::cut_utf16(text, kMessageUnits));
}

State::State(const base::Executor& executor, applications::Spec spec, std::string profile_folder,
             std::string stun_url, Seams capture_seams, Limits capture_limits)
    : application(std::move(spec)),
      profile(std::move(profile_folder)),
      stun(std::move(stun_url)),
      next_frame(std::chrono::steady_clock::now()),
      next_maintenance(std::chrono::steady_clock::now()),
      observer(window_observer::Observer::start(executor, capture_limits.observer_period,
                                                capture_seams.browser_snapshot)),
      seams(std::move(capture_seams)),
      limits(capture_limits) {
  application.limits = limits.applications;
}

Value State::catalog_message() const {
  // The viewer takes at most 64 entries: the first ones in list order, the selected window kept.
  std::vector<const applications::Window*> shown;
  for (const auto& w : windows) shown.push_back(&w);
  if (shown.size() > kCatalogEntries) {
    std::size_t keep = kCatalogEntries;
    auto chosen = std::find_if(shown.begin(), shown.end(),
                               [&](const applications::Window* w) { return w->id == selected; });
    const bool beyond = chosen != shown.end() && chosen - shown.begin() >= static_cast<long>(keep);
    const applications::Window* selected_window = beyond ? *chosen : nullptr;
    if (beyond) --keep;
    shown.resize(keep);
    if (selected_window) shown.push_back(selected_window);
  }
  Value tabs = Value::array({});
  for (const auto* w : shown)
    tabs.push_back(Value::object({{"id", w->id},
                                  {"kind", owners.contains(w->id) ? "browser" : "application"},
                                  {"title", w->title},
                                  {"site", ""}}));
  return Value::object({{"type", "tabs"}, {"active", selected}, {"tabs", std::move(tabs)}});
}

base::Awaitable<base::Result<>> State::catalog(Events& events) {
  co_return co_await emit(events, catalog_message());
}

void State::watch_active() {
  ++generation;
  std::optional<window_observer::BrowserPair> pair;
  bool owned = false;
  for (const auto& [id, value] : owners) owned = owned || value == 0;
  if (owned && seams.browser) pair = seams.browser->proof();
  observer.select(generation, application.spec, std::move(pair));
}

void State::invalidate_observer() {
  ++generation;
  observer.select(generation, std::nullopt, std::nullopt);
}

base::Awaitable<void> State::close_page() {
  if (!page) co_return;
  dom::Page closing = std::move(*page);
  page.reset();
  media.drop_shot();
  media.shots.reset();
  co_await dom::Page::close(std::move(closing));
}

base::Awaitable<void> State::end_side_tasks() {
  co_await observer.stop();
  if (media.job) {
    // Blocking work cannot be interrupted: the join waits for the patch job to return.
    media.job->task.abort();
    (void)co_await media.job->task.join();
    media.job.reset();
  }
  if (media.shot) {
    media.shot->task.abort();
    (void)co_await media.shot->task.join();
    media.shot.reset();
  }
  media.shots.reset();
}

}  // namespace corvane_bridge::application_capture
