#include "corvane_bridge/dom/dialogs.hpp"

#include "base/record.hpp"

namespace corvane_bridge::dom::dialogs {

namespace record = base::record;

base::json::ReadResult<Reply> Reply::read(const base::json::Value& v) {
  Reply r;
  auto ok = record::StructReader("struct Reply")
                .field("type", record::into(r.type, record::read_string))
                .field("stream", record::into(r.stream, record::read_uuid))
                .field("dialogId", record::into(r.dialogId, record::read_uuid))
                .field("accept", record::into(r.accept, record::read_bool))
                .field("promptText", record::into(r.promptText, record::read_string))
                .unknown_keys(record::UnknownKeys::Refuse)
                .read(v);
  if (!ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace corvane_bridge::dom::dialogs
