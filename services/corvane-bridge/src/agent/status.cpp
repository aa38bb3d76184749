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

nlohmann::ordered_json to_json(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["paired"] = s.paired;
  if (s.pairing) {
    nlohmann::ordered_json p;
    p["code"] = s.pairing->code;
    p["expiresAt"] = s.pairing->expiresAt;
    j["pairing"] = std::move(p);
  } else {
    j["pairing"] = nullptr;
  }
  j["connectionId"] =
      s.connectionId ? nlohmann::ordered_json(s.connectionId->to_string()) : nullptr;
  j["service"] = to_string(s.service);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nullptr;
  return j;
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
