#include "session/manager.h"

#include <array>

#include "core/error.h"
#include "core/overloaded.h"
#include "json/write.h"

namespace quorin_agent::session {
namespace {

constexpr std::array<std::string_view, 8> kParamFields = {"sessionId",  "signalingUrl", "deviceJwt",
                                                          "iceServers", "bitrateKbps",  "fps",
                                                          "width",      "height"};

json::Read<std::vector<std::string>> read_string_list(const json::Value& v) {
  const auto* elements = v.array();
  if (elements == nullptr) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(elements->size());
  for (const auto& element : *elements) {
    auto text = json::read_string(element);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

std::string SessionStatus::serialize() const {
  json::Writer w;
  w.begin_object();
  std::visit(
      Overloaded{[&](const Idle&) { w.field("kind", "idle"); },
                 [&](const Connecting& s) {
                   w.field("kind", "connecting").field("session_id", s.session_id);
                 },
                 [&](const Connected& s) {
                   w.field("kind", "connected")
                       .field("session_id", s.session_id)
                       .field_number("started_at", s.started_at);
                 },
                 [&](const Disconnecting& s) {
                   w.field("kind", "disconnecting").field("session_id", s.session_id);
                 },
                 [&](const Error& s) { w.field("kind", "error").field("message", s.message); }},
      value);
  w.end_object();
  return w.take();
}

std::string SessionStatus::fmt_debug() const {
  return std::visit(
      Overloaded{
          [](const Idle&) { return std::string("Idle"); },
          [](const Connecting& s) {
            return "Connecting { session_id: " + quote_debug(s.session_id) + " }";
          },
          [](const Connected& s) {
            return "Connected { session_id: " + quote_debug(s.session_id) +
                   ", started_at: " + std::to_string(s.started_at) + " }";
          },
          [](const Disconnecting& s) {
            return "Disconnecting { session_id: " + quote_debug(s.session_id) + " }";
          },
          [](const Error& s) { return "Error { message: " + quote_debug(s.message) + " }"; }},
      value);
}

json::Read<SessionParams> SessionParams::from_json(const json::Value& v) {
  auto record = json::Record::open(v, kParamFields, "SessionParams");
  if (!record) return std::unexpected(record.error());
  SessionParams p;
  struct TextField {
    std::string_view key;
    std::string SessionParams::*out;
  };
  struct NumberField {
    std::string_view key;
    std::uint32_t SessionParams::*out;
  };
  // Declaration order, so that the first failing field is the one reported.
  for (const TextField& f : {TextField{"sessionId", &SessionParams::session_id},
                             TextField{"signalingUrl", &SessionParams::signaling_url},
                             TextField{"deviceJwt", &SessionParams::device_jwt}}) {
    auto text = record->required(f.key, json::read_string);
    if (!text) return std::unexpected(text.error());
    p.*f.out = std::move(*text);
  }
  auto ice_servers = record->required("iceServers", read_string_list);
  if (!ice_servers) return std::unexpected(ice_servers.error());
  p.ice_servers = std::move(*ice_servers);
  for (const NumberField& f :
       {NumberField{"bitrateKbps", &SessionParams::bitrate_kbps},
        NumberField{"fps", &SessionParams::fps}, NumberField{"width", &SessionParams::width},
        NumberField{"height", &SessionParams::height}}) {
    auto number = record->required(f.key, json::read_u32);
    if (!number) return std::unexpected(number.error());
    p.*f.out = *number;
  }
  return p;
}

SessionManager SessionManager::create() {
  return SessionManager(std::make_shared<runtime::AsyncMutex<ManagerState>>(),
                        std::make_shared<ControlGrantState>(), std::make_shared<MultiStreamState>(),
                        std::make_shared<recording::Recorder>());
}

SharedSessionManager make_shared_session_manager() {
  return std::make_shared<runtime::AsyncMutex<SessionManager>>(SessionManager::create());
}

}  // namespace quorin_agent::session
