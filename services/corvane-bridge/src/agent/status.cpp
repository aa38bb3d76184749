#include "corvane_bridge/status.hpp"

#include "base/json.hpp"

namespace corvane_bridge::status {

std::string_view to_string(Service service) {
  switch (service) {
    case Service::Starting:
      return "starting";
    case Service::Online:
      return "online";
    case Service::Reconnecting:
      return "reconnecting";
    case Service::Stopped:
      return "stopped";
  }
  return "stopped";
}

base::json::Value to_json(const Snapshot& s) {
  using base::json::Value;
  Value pairing;
  if (s.pairing)
    pairing = Value::object({{"code", s.pairing->code}, {"expiresAt", s.pairing->expiresAt}});
  std::optional<std::string> connection;
  if (s.connectionId) connection = s.connectionId->to_string();
  return Value::object({{"paired", s.paired},
                        {"pairing", std::move(pairing)},
                        {"connectionId", std::move(connection)},
                        {"service", to_string(s.service)},
                        {"error", s.error}});
}

std::string to_json_text(const Snapshot& s) { return base::json::write_compact(to_json(s)); }

namespace change {

void registered(Snapshot& s, bool paired, std::optional<Pairing> pairing) {
  s.paired = paired;
  s.pairing = paired ? std::nullopt : std::move(pairing);
}

void connected(Snapshot& s, bool grant_paired) {
  s.paired = grant_paired;
  if (grant_paired) s.pairing.reset();
  s.service = Service::Online;
  s.error.reset();
}

void paired(Snapshot& s) {
  s.paired = true;
  s.pairing.reset();
}

void connection_opened(Snapshot& s, const base::Uuid& id) { s.connectionId = id; }

void connection_closed(Snapshot& s) { s.connectionId.reset(); }

void attempt_failed(Snapshot& s, std::string_view cause) {
  s.service = Service::Reconnecting;
  s.error = std::string(kAttemptFailed) + std::string(cause);
}

void stopped(Snapshot& s) {
  s.pairing.reset();
  s.connectionId.reset();
  s.service = Service::Stopped;
}

void start_failed(Snapshot& s, std::string error) {
  stopped(s);
  s.error = std::move(error);
}

}  // namespace change

}  // namespace corvane_bridge::status
