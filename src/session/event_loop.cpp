#include "session/event_loop.h"

#include <limits>

#include "log/log.h"

namespace quorin_agent::session {
namespace {

awaitable<void> inject(const SharedInjector& injector, const media::capture::SharedBytes& payload) {
  auto message = media::input::InputMessage::deserialize(payload.span());
  if (!message) {
    log::warn(kManagerTarget, "invalid input JSON",
              {log::display("error", AgentError::json(message.error().message).display()),
               log::num("payload_len", payload.size())});
    co_return;
  }
  auto guard = co_await injector->lock();
  // Held for the whole dispatch, so input is injected strictly in arrival order.
  auto dispatched = co_await guard->dispatch(std::move(*message));
  if (!dispatched) {
    log::warn(kManagerTarget, "input dispatch failed",
              {log::display("error", dispatched.error().display())});
  }
}

awaitable<void> ice_failed(const SessionManager& manager) {
  const auto now = std::chrono::steady_clock::now();
  bool switch_now = false;
  {
    auto state = co_await manager.state()->lock();
    switch_now = record_ice_failure(state->ice_grace, now);
  }
  if (switch_now) {
    co_await manager.switch_to_wss();
  } else {
    log::debug(kManagerTarget, "ICE failed event absorbed by 30s grace window");
  }
}

}  // namespace

std::string_view display_name(TransportMode mode) {
  return mode == TransportMode::P2p ? "P2p" : "WssFallback";
}

bool record_ice_failure(IceGraceWindow& grace, std::chrono::steady_clock::time_point now) {
  if (!grace.first_failure || now - *grace.first_failure > grace.window) {
    grace.first_failure = now;
    grace.failures = 1;
  } else if (grace.failures < std::numeric_limits<std::uint32_t>::max()) {
    ++grace.failures;
  }
  grace.last_failure = now;
  return grace.failures >= grace.threshold;
}

awaitable<void> SessionManager::switch_to_wss() const {
  auto state = co_await state_->lock();
  if (state->wss_mode) {
    log::debug(kManagerTarget, "switch_to_wss called while already in WSS mode; no-op");
    co_return;
  }
  state->wss_mode = true;
  state->ice_grace.reset();
  log::info(kManagerTarget, "session transport switched to WSS fallback (ICE failed)",
            {log::display("previous", display_name(TransportMode::P2p))});
}

awaitable<void> session_event_loop(std::string session_id, peer::SessionEventReceiver events,
                                   std::shared_ptr<signaling::SignalingClient> signaling,
                                   SessionManager manager, std::shared_ptr<peer::WebRtcPeer> peer,
                                   SharedInjector injector, AnswerOrder answer_order) {
  while (auto event = co_await events.recv()) {
    if (auto* local = std::get_if<peer::SessionEvent::LocalIceCandidate>(&event->value)) {
      { auto answer_queued = co_await answer_order->lock(); }
      signaling::OutboundSignal message{
          signaling::OutboundSignal::IceCandidate{session_id, std::move(local->candidate)}};
      (void)co_await signaling::send_signal(*signaling,
                                            std::move(message));  // a lost candidate is not logged
    } else if (auto* in = std::get_if<peer::SessionEvent::Input>(&event->value)) {
      if (injector) co_await inject(injector, in->payload);
    } else if (std::holds_alternative<peer::SessionEvent::IceFailed>(event->value)) {
      co_await ice_failed(manager);
    } else {
      break;  // Closed: later events are never read
    }
  }
  peer.reset();
}

}  // namespace quorin_agent::session
