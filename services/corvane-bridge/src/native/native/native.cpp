#include "corvane_bridge/native.hpp"

#include "base/record.hpp"
#include "base/text.hpp"

namespace corvane_bridge::native {

namespace record = base::record;
using base::json::ReadResult;
using base::json::Value;

namespace {

// A non-negative integer of a DevTools message (read as unsigned).
std::optional<std::uint64_t> context_id(const Value& v) {
  if (v.kind() == Value::Kind::kUInt) return v.as_uint();
  return std::nullopt;
}

template <typename T, typename F>
base::Result<T> read_payload(std::string_view payload, F&& reader) {
  return record::from_text<T>(payload, std::forward<F>(reader));
}

}  // namespace

template <typename O>
ReadResult<Picker<O>> Picker<O>::read(const Value& v) {
  Picker p;
  auto r = record::StructReader("struct Picker")
               .field("id", record::into(p.id, record::read_uuid))
               .field("options", record::into(p.options, O::read))
               .field("targetId",
                      record::into(p.targetId,
                                   [](const Value& t) {
                                     return record::read_option(t, record::read_string);
                                   }),
                      record::Presence::Optional)
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return p;
}

template struct Picker<files::Options>;
template struct Picker<directories::Options>;

ReadResult<External> External::read(const Value& v) {
  External e;
  auto r = record::StructReader("struct External")
               .field("id", record::into(e.id, record::read_integer<std::uint64_t>))
               .field("url", record::into(e.url, record::read_string))
               .unknown_keys(record::UnknownKeys::Refuse)
               .read(v);
  if (!r) return std::unexpected(r.error());
  return e;
}

Native Native::create(std::string_view application_id, std::string frame_id, std::string target_id,
                      LinkCheck link_check) {
  Native n;
  n.chatgpt = application_id == "chatgpt";
  n.frame_id = std::move(frame_id);
  n.target_id = std::move(target_id);
  n.link_check_ = std::move(link_check);
  return n;
}

Native Native::main(std::string target_id, std::uint64_t context, LinkCheck link_check) {
  Native n;
  n.target_id = std::move(target_id);
  n.preload_context = context;
  n.link_check_ = std::move(link_check);
  return n;
}

void Native::reset() {
  preload_context.reset();
  page_context.reset();
  files_hook = false;
  pending.clear();
  remembered.clear();
  external_pending.clear();
}

base::Result<bool> Native::remember(const base::Uuid& id, Kind kind, std::uint64_t context) {
  if (remembered.contains(id)) return false;
  if (remembered.size() >= kMaxRemembered || pending.size() >= kMaxPending)
    return base::fail("too many native requests");
  remembered.insert(id);
  pending.emplace(id, std::pair{kind, context});
  return true;
}

base::Result<std::optional<Request>> Native::binding(const Value& params) {
  const auto context = context_id(params.member("executionContextId"));
  if (!context) return std::nullopt;
  const bool from_preload = preload_context == *context;
  if (!from_preload && !(files_hook && page_context == *context)) return std::nullopt;
  const Value& payload = params.member("payload");
  if (!payload.is_string()) return std::nullopt;
  const std::string& text = payload.as_string();
  if (text.size() > kMaxPayload) return std::nullopt;
  const Value& name = params.member("name");
  if (!name.is_string()) return std::nullopt;
  const std::string& n = name.as_string();

  if (n == kExternalBinding || n == kChatGptExternalBinding) {
    if (!from_preload) return std::nullopt;
    return external(text);
  }
  if (n == kMenuBinding) {
    if (!from_preload) return std::nullopt;
    auto menu = BASE_TRY(read_payload<menus::Menu>(text, menus::Menu::read));
    BASE_TRY(menu.validate());
    if (!BASE_TRY(remember(menu.id, Kind::Menu, *context))) return std::nullopt;
    return Request{std::move(menu)};
  }
  if (n == kDirectoryBinding) return picker<directories::Options>(text, Kind::Directory, *context);
  if (n == kFileBinding) return picker<files::Options>(text, Kind::File, *context);
  return std::nullopt;
}

base::Result<std::optional<Request>> Native::external(std::string_view payload) {
  auto e = BASE_TRY(read_payload<External>(payload, External::read));
  BASE_TRY(link_check_(e.url));
  if (e.id < 1 || e.id > kMaxExternalId || external_pending.size() >= kMaxExternal ||
      external_pending.contains(e.id))
    return base::fail("invalid external request");
  external_pending.insert(e.id);
  return Request{std::move(e)};
}

template <typename O>
base::Result<std::optional<Request>> Native::picker(std::string_view payload, Kind kind,
                                                    std::uint64_t context) {
  auto p = BASE_TRY(read_payload<Picker<O>>(payload, Picker<O>::read));
  bool too_long = false;
  if constexpr (std::is_same_v<O, files::Options>) {
    too_long = base::text::utf16_length(p.options.accept) > files::kMaxAccept;
  } else {
    too_long = p.options.defaultPath &&
               base::text::utf16_length(*p.options.defaultPath) > directories::kMaxPath;
  }
  if (too_long || (p.targetId && *p.targetId != target_id))
    return base::fail(kind == Kind::File ? "invalid native file request"
                                         : "invalid native directory request");
  if (!BASE_TRY(remember(p.id, kind, context))) return std::nullopt;
  return Request{std::move(p)};
}

}  // namespace corvane_bridge::native
