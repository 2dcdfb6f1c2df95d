/*
 * Runs one session from connect to end, as the coroutine that SessionManager::start spawns.
 * run_session races the signaling connect against a stop, then registers the device and creates
 * the WebRTC peer, capturer, encoder and input injector. It detaches the peer event loop and hands
 * everything else to a Session, whose serve loop dispatches inbound signaling one message at a
 * time. The first offer is answered under the answer-order lock and starts the capture loop, which
 * reads quality changes from the shared QualityCell. At the end, finish writes the final status
 * into the manager's state under its mutex, and session_task turns a failure into a redacted Error
 * status.
 */
#include "session/session_task.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "log/key_material.h"
#include "log/log.h"
#include "media/capture/x11.h"
#include "media/encoder/openh264.h"
#include "media/input/input.h"
#include "peer/peer.h"
#include "runtime/heap.h"
#include "runtime/join_handle.h"
#include "runtime/select.h"
#include "session/capture_loop.h"
#include "session/event_loop.h"
#include "session/quality_presets.h"
#include "signaling/signaling.h"

namespace quorin_agent::session {
namespace {

using Message = signaling::SignalingInbound;

// Ids and reasons are written as plain text; profile names as string values.
log::Field plain(std::string_view name, std::string_view value) {
  return log::display(name, value);
}
log::Field recording_id_field(const json::Uuid& id) {
  return log::display("recording_id", json::format_uuid(id));
}
// The debug form of an optional text: Some("text") or None.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? "Some(" + quote_debug(*text) + ")" : "None";
}

std::uint64_t unix_seconds_now() {
  // A clock set before the epoch yields 0 instead of wrapping to a huge unsigned value. Otherwise
  // duration_cast truncates toward zero, so 1.9 s after the epoch gives 1.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Under the state mutex: the session's own slots are emptied (the handle released without
// waiting) and `status` set.
awaitable<void> finish(const SessionManager& manager, SessionStatus status) {
  // stop may already have taken these slots with std::exchange; the resets then find them empty.
  // The status written here replaces whatever stop set, such as Disconnecting.
  auto state = co_await manager.state()->lock();
  state->status = std::move(status);
  state->session_handle.reset();
  state->stop_tx.reset();
  state->stop_flag.reset();
  state->quality_cell.reset();
}

// What a dispatched message leaves the main loop with.
enum class Flow { Continue, ViewerBye };

// Holds what one session owns once set-up has succeeded, and routes each inbound message to the
// handle overload for its variant alternative. Only Bye yields ViewerBye. An error from an offer,
// a candidate or a signaling Error message ends the main loop.
class Session {
 public:
  Session(SessionParams params, SessionManager manager, StopFlag stop_flag, QualityCell quality,
          signaling::SignalingConnection signaling, std::shared_ptr<peer::WebRtcPeer> peer,
          AnswerOrder answer_order, std::unique_ptr<media::capture::ScreenCapturer> capturer,
          std::unique_ptr<media::encoder::VideoEncoder> encoder)
      : params_(std::move(params)),
        manager_(std::move(manager)),
        stop_flag_(std::move(stop_flag)),
        quality_(std::move(quality)),
        signaling_(std::move(signaling)),
        peer_(std::move(peer)),
        answer_order_(std::move(answer_order)),
        capturer_(std::move(capturer)),
        encoder_(std::move(encoder)) {}

  const std::string& id() const { return params_.session_id; }
  const SessionManager& manager() const { return manager_; }
  signaling::SignalingInboundReceiver& inbound() { return signaling_.inbound; }
  // Valid only until wind_down, which resets the client this dereferences.
  const signaling::SignalingClient& signaling() const { return *signaling_.client; }

  awaitable<Result<Flow>> dispatch(Message message) {
    // std::visit selects the overload by the alternative's type, and the alternative is moved out
    // of the message.
    co_return co_await std::visit([this](auto& m) { return handle(std::move(m)); },
                                  message.message);
  }

  // Ends what the session runs: the capture loop (awaited), then the peer, whose Closed event
  // ends the event loop. Then the signaling ends are dropped.
  awaitable<void> wind_down() {
    // Set first, because the capture loop was given this flag and is awaited next.
    stop_flag_.set();
    if (capture_loop_) {
      co_await capture_loop_->join();
      capture_loop_.reset();
    }
    (void)co_await peer_->close();
    signaling_.client.reset();
    signaling_.inbound = signaling::SignalingInboundReceiver();
  }

 private:
  // Needs no action; the session waits for the offer.
  awaitable<Result<Flow>> handle(Message::PeerReady) { co_return Flow::Continue; }

  awaitable<Result<Flow>> handle(Message::Offer offer) {
    {
      // The candidates gathered meanwhile go out after the answer.
      auto answering = co_await answer_order_->lock();
      // A failed accept or send returns its error before the status moves, which ends the main
      // loop and the session.
      auto answer = co_await peer_->accept_offer(std::move(offer.sdp));
      if (!answer) co_return std::unexpected(answer.error());
      signaling::OutboundSignal reply{
          signaling::OutboundSignal::Answer{id(), std::move(answer->sdp)}};
      if (auto sent = co_await signaling::send_signal(signaling(), std::move(reply)); !sent) {
        co_return std::unexpected(sent.error());
      }
    }
    {
      auto state = co_await manager_.state()->lock();
      // Connected is written only after the answer went out, and each later offer writes it again
      // with a fresh connected-since time.
      state->status = SessionStatus{SessionStatus::Connected{id(), unix_seconds_now()}};
    }
    // Only the first offer finds the capturer and the encoder: one capture loop per session.
    if (capturer_ && encoder_) {
      // The executor first: no temporaries may share a full expression with a co_await (g++ 12).
      auto executor = co_await asio::this_coro::executor;
      // A change before this offer keeps the session's own settings; any change from now on is
      // applied, whatever the loop is doing when it arrives.
      const std::uint8_t applied_profile = quality_.load();
      // Capturer and encoder move into the loop and leave both members null. The loop starts from
      // the session's requested size, bitrate and fps, with a requested fps of 0 raised to 1, and
      // applied_profile as the profile already in effect.
      capture_loop_ = runtime::spawn(
          executor, capture_loop(std::move(capturer_), std::move(encoder_), params_.width,
                                 params_.height, std::max(params_.fps, 1U), params_.bitrate_kbps,
                                 quality_, applied_profile, stop_flag_, peer_));
    }
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::Answer) {
    // An answer is not expected from the gateway, so it is logged and the session carries on.
    log::warn(kManagerTarget, "unexpected answer from gateway");
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::IceCandidate message) {
    auto added = co_await peer_->add_remote_candidate(std::move(message.candidate));
    // A candidate the peer refuses ends the session with that error.
    if (!added) co_return std::unexpected(added.error());
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::Bye) {
    log::info(kManagerTarget, "viewer requested bye");
    // Ends the loop without sending a bye, unlike a stop request.
    co_return Flow::ViewerBye;
  }

  awaitable<Result<Flow>> handle(Message::QualityChange message) {
    log::info(kManagerTarget, "quality-change received",
              {log::text("profile", wire(message.profile)),
               log::text("initiated_by", message.initiated_by.value_or("unknown"))});
    // Only stored; no reply goes to the gateway. The capture loop, once running, reads the cell.
    quality_.store(message.profile);
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::Error message) {
    // A signaling error message ends the session as a failure, which session_task records as an
    // Error status.
    co_return std::unexpected(AgentError::internal(
        "signaling error " + std::string(fmt_debug(message.code)) + ": " + message.message));
  }

  awaitable<Result<Flow>> handle(Message::RoomJoined message) {
    // Room and control-request notices are logged only and change no state.
    log::info(kManagerTarget, "joined meeting room",
              {plain("room_id", message.room_id), plain("participant_id", message.participant_id)});
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::RoomParticipantLeft message) {
    log::info(kManagerTarget, "participant left room",
              {plain("room_id", message.room_id), plain("participant_id", message.participant_id)});
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::ScreenShareStart message) {
    log::info(kManagerTarget, "screen share started",
              {plain("room_id", message.room_id), plain("screen_share_id", message.screen_share_id),
               plain("participant_id", message.participant_id)});
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::ScreenShareStop message) {
    log::info(kManagerTarget, "screen share stopped",
              {plain("room_id", message.room_id), plain("screen_share_id", message.screen_share_id),
               plain("reason", message.reason)});
    // Drops the watermark kept for this screen share id, as a revoke does.
    co_await manager_.control_grants()->remove_watermark(std::move(message.screen_share_id));
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::ControlRequest message) {
    log::info(kManagerTarget, "control requested",
              {plain("screen_share_id", message.screen_share_id),
               plain("requester_participant_id", message.requester_participant_id)});
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::ControlGrant message) {
    // The fence token is neither logged nor kept.
    log::info(kManagerTarget, "control grant received",
              {plain("screen_share_id", message.screen_share_id),
               plain("participant_id", message.participant_id),
               log::num("fencing_version", message.fencing_version),
               log::num("sequence_no", message.sequence_no),
               log::num("ttl_seconds", message.ttl_seconds)});
    // The grant's sequence_no is judged against the watermark for its screen share. A rejected
    // grant is only logged, and either way the session continues.
    const bool accepted = co_await manager_.control_grants()->advance_watermark(
        message.screen_share_id, message.sequence_no);
    if (accepted) {
      log::debug(kManagerTarget, "control_grant accepted (watermark advanced)",
                 {plain("screen_share_id", message.screen_share_id),
                  plain("participant_id", message.participant_id)});
    } else {
      log::warn(kManagerTarget, "control_grant rejected: stale sequence_no",
                {plain("screen_share_id", message.screen_share_id),
                 plain("participant_id", message.participant_id),
                 log::num("sequence_no", message.sequence_no)});
    }
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::ControlRevoke message) {
    log::info(kManagerTarget, "control revoked",
              {plain("screen_share_id", message.screen_share_id), plain("reason", message.reason)});
    co_await manager_.control_grants()->remove_watermark(std::move(message.screen_share_id));
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::MultiStreamOffer message) {
    log::info(kManagerTarget, "multi_stream_offer received",
              {plain("room_id", message.room_id), plain("participant_id", message.participant_id)});
    // An empty SDP is refused by apply_remote_sdp. The failure is logged, and the session goes on.
    auto applied = co_await manager_.streams()->apply_remote_offer(
        std::move(message.participant_id), std::move(message.sdp));
    if (!applied) {
      log::warn(kManagerTarget, "multi_stream_offer apply failed",
                {log::display("error", applied.error().display())});
    }
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::MultiStreamAnswer message) {
    log::info(kManagerTarget, "multi_stream_answer received",
              {plain("room_id", message.room_id), plain("participant_id", message.participant_id)});
    auto applied = co_await manager_.streams()->apply_remote_answer(
        std::move(message.participant_id), std::move(message.sdp));
    if (!applied) {
      log::warn(kManagerTarget, "multi_stream_answer apply failed",
                {log::display("error", applied.error().display())});
    }
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::MultiStreamIce message) {
    log::debug(
        kManagerTarget, "multi_stream_ice received",
        {plain("room_id", message.room_id), plain("participant_id", message.participant_id)});
    // Only queued in the participant's entry; nothing here hands the candidate to a peer.
    co_await manager_.streams()->queue_remote_candidate(std::move(message.participant_id),
                                                        std::move(message.candidate));
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::RecordingStart message) {
    log::info(
        kManagerTarget, "recording.start signaling",
        {recording_id_field(message.recording_id), log::num("segment_ms", message.segment_ms)});
    // Endpoints the message lacks are passed on as empty strings.
    recording::StartParams start{message.recording_id,
                                 std::move(message.session_id),
                                 message.segment_ms,
                                 std::move(message.segment_url_endpoint).value_or(""),
                                 std::move(message.segment_ack_endpoint).value_or(""),
                                 std::move(message.finalize_endpoint).value_or("")};
    auto started = co_await manager_.recorder()->start(std::move(start));
    if (!started) {
      // Logged first, because mark_failed then takes the error by move.
      log::warn(kManagerTarget, "recording.start rejected",
                {recording_id_field(message.recording_id), plain("reason", started.error())});
      co_await manager_.recorder()->mark_failed(message.recording_id, std::move(started.error()));
    }
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::RecordingStop message) {
    log::info(kManagerTarget, "recording.stop signaling",
              {recording_id_field(message.recording_id),
               plain("reason", debug_optional(message.reason))});
    const auto& recorder = manager_.recorder();
    // A refused stop is logged as a warning, and the finalize below still runs.
    if (auto stopped = co_await recorder->stop(message.recording_id); !stopped) {
      log::warn(kManagerTarget, "recording.stop rejected",
                {recording_id_field(message.recording_id), plain("reason", stopped.error())});
    }
    // Finalized whatever the stop gave; the summary is not used.
    if (auto finalized = co_await recorder->finalize(message.recording_id); !finalized) {
      // A finalize that cannot complete yet is logged at debug level only.
      log::debug(kManagerTarget, "recording.finalize deferred (segmenter not drained)",
                 {recording_id_field(message.recording_id), plain("reason", finalized.error())});
    }
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::RecordingCancelled message) {
    log::info(kManagerTarget, "recording.cancelled signaling",
              {recording_id_field(message.recording_id),
               plain("reason", debug_optional(message.reason))});
    const auto& recorder = manager_.recorder();
    // Consent is cleared first, and the stop and finalize results are ignored, so a cancel still
    // clears consent when the recording is not running.
    co_await recorder->reset_consent();
    (void)co_await recorder->stop(message.recording_id);
    (void)co_await recorder->finalize(message.recording_id);
    co_return Flow::Continue;
  }

  awaitable<Result<Flow>> handle(Message::RecordingConsentResponse message) {
    log::info(
        kManagerTarget, "recording.consent",
        {recording_id_field(message.recording_id), plain("participant_id", message.participant_id),
         plain("decision", fmt_debug(message.decision))});
    recording::ConsentResponse response{message.recording_id, std::move(message.participant_id),
                                        message.decision, std::move(message.text_version)};
    // The session continues whatever apply_consent returns.
    if (co_await manager_.recorder()->apply_consent(std::move(response))) {
      log::debug(kManagerTarget, "recording.consent: all decisions in",
                 {recording_id_field(message.recording_id)});
    }
    co_return Flow::Continue;
  }

  SessionParams params_;
  // Used by the handlers to reach the manager's state, control grants, streams and recorder.
  SessionManager manager_;
  // Given by start, which keeps the same flag in the manager's state for stop to set.
  StopFlag stop_flag_;
  // Written by QualityChange and read by the capture loop.
  QualityCell quality_;
  signaling::SignalingConnection signaling_;
  std::shared_ptr<peer::WebRtcPeer> peer_;
  // Shared with the detached event loop, and held by handle(Offer) while it answers.
  AnswerOrder answer_order_;
  // Full from set-up until the first offer hands them to the capture loop.
  std::unique_ptr<media::capture::ScreenCapturer> capturer_;
  std::unique_ptr<media::encoder::VideoEncoder> encoder_;
  // Set by the first offer that finds capturer and encoder. wind_down joins it and clears it.
  std::optional<runtime::JoinHandle<void>> capture_loop_;
};

// How the main loop ended when it did not fail.
enum class Ending { StopRequested, ViewerBye };

// One message at a time; a stop request is looked at between messages, and when both are ready
// the one looked at first is drawn at random.
awaitable<Result<Ending>> serve(Session& session, StopReceiver& stop_rx) {
  while (true) {
    // Index 0 is the stop receiver and index 1 the next inbound message.
    auto woke = co_await runtime::select(stop_rx.recv(), session.inbound().recv());
    // A stop sender dropped without sending asks for the end as well.
    if (woke.index() == 0) co_return Ending::StopRequested;
    auto& message = std::get<1>(woke);
    // An empty message means the inbound channel closed. This counts as a failure, not a bye.
    if (!message) {
      co_return std::unexpected(AgentError::internal("signaling closed unexpectedly"));
    }
    // A failing handler ends the loop with its error, so the remaining messages are never read.
    auto flow = co_await session.dispatch(std::move(*message));
    if (!flow) co_return std::unexpected(flow.error());
    if (*flow == Flow::ViewerBye) co_return Ending::ViewerBye;
  }
}

}  // namespace

awaitable<Result<void>> run_session(SessionParams params, SessionManager manager,
                                    StopReceiver stop_rx, StopFlag stop_flag, QualityCell quality) {
  auto executor = co_await asio::this_coro::executor;
  // A stop during the connect ends the session at once: a server that is slow to answer must not
  // hold the stop, and nothing (no bye) is owed to a server never joined.
  auto connecting = signaling::SignalingClient::connect(params.signaling_url, params.device_jwt,
                                                        params.session_id);
  auto stop_requested = stop_rx.recv();
  auto first = co_await runtime::select(std::move(connecting), std::move(stop_requested));
  // Index 1 is the stop. The connect is abandoned, and the status goes straight back to Idle with
  // no wind-down, because no peer or capture exists yet.
  if (first.index() == 1) {
    log::info(kManagerTarget, "stop requested", {plain("session_id", params.session_id)});
    SessionStatus idle{SessionStatus::Idle{}};
    co_await finish(manager, std::move(idle));
    co_return Result<void>{};
  }
  auto& connected = std::get<0>(first);
  // A failed connect returns its error, which session_task records as an Error status.
  if (!connected) co_return std::unexpected(connected.error());
  signaling::SignalingConnection signaling = std::move(*connected);
  signaling::OutboundSignal hello{signaling::OutboundSignal::RegisterDevice{params.session_id}};
  // The device registers before any peer exists, and a failed send ends the session.
  if (auto sent = co_await signaling::send_signal(*signaling.client, std::move(hello)); !sent) {
    co_return std::unexpected(sent.error());
  }

  auto created = co_await peer::create_peer(params.ice_servers);
  if (!created) co_return std::unexpected(created.error());
  // Shared, because the event loop, the Session and later the capture loop all use the same peer.
  auto peer = std::make_shared<peer::WebRtcPeer>(std::move(created->peer));

  auto capturer = media::capture::X11Capturer::create(executor);
  auto encoder = media::encoder::OpenH264Encoder::create();
  // Stays empty when the input sink cannot be opened, and the session runs without input.
  SharedInjector injector;
  // Within the X11 time limit, so a stop during set-up waits no longer than that.
  auto opened = co_await media::input::InputInjector::create(executor, params.width, params.height);
  if (opened) {
    injector =
        std::make_shared<runtime::AsyncMutex<media::input::InputInjector>>(std::move(*opened));
  } else {
    log::warn(kManagerTarget, "input sink unavailable; viewer-side input ignored",
              {log::display("error", opened.error().display())});
  }

  auto answer_order = std::make_shared<AnswerOrder::element_type>();
  // Detached, so nothing awaits it; as wind_down notes, its end comes through the peer's Closed
  // event.
  runtime::spawn(executor,
                 session_event_loop(params.session_id, std::move(created->events), signaling.client,
                                    manager.clone(), peer, injector, answer_order))
      .detach();

  // Built only after every set-up step succeeded; from here, each ending passes through wind_down.
  Session session(std::move(params), std::move(manager), std::move(stop_flag), std::move(quality),
                  std::move(signaling), std::move(peer), std::move(answer_order),
                  std::move(capturer), std::move(encoder));
  auto ending = co_await serve(session, stop_rx);
  // Only a stop request sends a bye, with the reason client_stop, and its send result is ignored.
  // A viewer bye or a failure sends none.
  if (ending && *ending == Ending::StopRequested) {
    log::info(kManagerTarget, "stop requested", {plain("session_id", session.id())});
    signaling::OutboundSignal bye{
        signaling::OutboundSignal::Bye{session.id(), std::string("client_stop")}};
    (void)co_await signaling::send_signal(session.signaling(), std::move(bye));
  }
  // Both ends, orderly or not, stop the capture loop and close the peer before the status moves.
  co_await session.wind_down();
  // A failure returns after the wind-down without touching the status; session_task then sets
  // Error.
  if (!ending) co_return std::unexpected(ending.error());
  // Named: g++ 12 destroys a temporary in a co_await operand twice.
  SessionStatus idle{SessionStatus::Idle{}};
  // Idle is written only after an orderly end, meaning a stop request or a viewer bye.
  co_await finish(session.manager(), std::move(idle));
  co_return Result<void>{};
}

awaitable<void> session_task(SessionParams params, SessionManager manager, StopReceiver stop_rx,
                             StopFlag stop_flag, QualityCell quality) {
  // A clone kept here, so finish can still reach the manager after run_session has consumed the
  // other handle.
  auto own = manager.clone();
  auto outcome = co_await run_session(std::move(params), std::move(own), std::move(stop_rx),
                                      std::move(stop_flag), std::move(quality));
  // Everything of the session is gone, its frame-sized buffers with it.
  runtime::return_free_heap_pages();
  // On success, run_session has already written the final status.
  if (outcome) co_return;
  // The status goes to the window, and an error may quote a URL the session was given with its
  // password (the signaling URL's, refused whole).
  const std::string error = log::redact_key_material(outcome.error().display());
  log::warn(kManagerTarget, "session task failed", {log::display("error", error)});
  SessionStatus failed{SessionStatus::Error{error}};
  // start refuses new sessions while this Error status stands.
  co_await finish(manager, std::move(failed));
}

}  // namespace quorin_agent::session
