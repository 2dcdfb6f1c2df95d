#include "peer/peer.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/glib_ptr.h"
#include "log/key_material.h"
#include "log/log.h"
#include "peer/annexb.h"
#include "peer/gst_handles.h"
#include "peer/gst_states.h"
#include "peer/ice_agent.h"
#include "peer/ice_servers.h"
#include "peer/media_start.h"
#include "peer/peer_events.h"
#include "peer/queue_hand_offs.h"
#include "peer/sdp_offer.h"
#include "peer/video_track_sender.h"
#include "runtime/hand_off.h"
#include "runtime/oneshot.h"

namespace quorin_agent::peer {

namespace {

// The text may quote a peer's description, ICE passwords included (webrtcbin's refusals, our
// parser's invalid line), and it goes on into the session's status as well as the log.
AgentError failure(std::string_view step, std::string_view text) {
  return AgentError::internal(std::string(step) + ": " +
                              log::redact_key_material(std::string(text)));
}

std::optional<std::string> init_gstreamer() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    GError* raw = nullptr;
    if (gst_init_check(nullptr, nullptr, &raw)) {
      log::route_gstreamer_log();
      return std::nullopt;
    }
    GErrorPtr error(raw);
    return error ? std::string(error->message) : std::string("GStreamer did not initialise");
  }();
  return error;
}

gst::ElementPtr make_element(const char* factory, const char* name) {
  GstElement* element = gst_element_factory_make(factory, name);
  // Floating references are sunk here so that every handle owns exactly one reference.
  if (element != nullptr) gst_object_ref_sink(element);
  return gst::ElementPtr(element);
}

std::string missing_element(const char* factory) {
  return std::string("GStreamer element \"") + factory + "\" is not available";
}

// ---- promises: webrtcbin answers on its own thread; the reply crosses over a one-shot ----

struct PromiseOutcome {
  bool replied = false;
  gst::StructurePtr reply;  // a copy; null when the stack replied without a structure
};
using PromiseSender = runtime::OneShotSender<PromiseOutcome>;

void on_promise_changed(GstPromise* promise, gpointer data) {
  const runtime::CallbackScope use(data);
  auto* sender = static_cast<PromiseSender*>(data);
  PromiseOutcome outcome;
  outcome.replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
  if (outcome.replied) {
    if (const GstStructure* reply = gst_promise_get_reply(promise)) {
      outcome.reply.reset(gst_structure_copy(reply));
    }
  }
  sender->send(std::move(outcome));
}

// Emits a webrtcbin action that takes a promise and waits for the reply: its structure, or the
// stack's error text. Only webrtcbin holds the promise meanwhile, so a request it drops unreplied
// ends the wait instead of hanging it.
template <class Emit>
awaitable<std::expected<gst::StructurePtr, std::string>> call_with_promise(Emit emit) {
  auto [tx, rx] = runtime::oneshot<PromiseOutcome>();
  {
    gst::PromisePtr promise(gst_promise_new_with_change_func(
        on_promise_changed, runtime::handed_off(new PromiseSender(std::move(tx))),
        runtime::destroy_handed_off<PromiseSender>));
    emit(promise.get());
  }
  auto outcome = co_await rx.recv();
  if (!outcome) co_return std::unexpected(std::string("the stack dropped the request"));
  if (!outcome->replied) co_return std::unexpected(std::string("the request was interrupted"));
  if (outcome->reply && gst_structure_has_field(outcome->reply.get(), "error")) {
    GError* raw = nullptr;
    gst_structure_get(outcome->reply.get(), "error", G_TYPE_ERROR, &raw, nullptr);
    GErrorPtr error(raw);
    co_return std::unexpected(error ? std::string(error->message) : std::string("unknown error"));
  }
  co_return std::move(outcome->reply);
}

std::string sdp_text(const GstSDPMessage* sdp) {
  GCharPtr text(gst_sdp_message_as_text(sdp));
  return text ? std::string(text.get()) : std::string();
}

// The transceiver's codec preferences for one offer: exactly the chosen H.264 format, with the
// offer's transport-wide congestion control extension when it has one, and the track's SSRC
// (which the answer names only if it is known here). No profile-level-id: the payloader's caps
// carry the encoder's own profile, which must still intersect with these.
gst::CapsPtr codec_preferences(const std::optional<VideoSendFormat>& format, guint ssrc) {
  GstStructure* s = gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, "video",
                                      "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
                                      G_TYPE_INT, 90000, "packetization-mode", G_TYPE_STRING, "1",
                                      "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (format) {
    gst_structure_set(s, "payload", G_TYPE_INT, format->payload_type, nullptr);
    if (format->twcc_extension_id) {
      const std::string field = "extmap-" + std::to_string(*format->twcc_extension_id);
      const std::string uri(kTwccExtensionUri);
      gst_structure_set(s, field.c_str(), G_TYPE_STRING, uri.c_str(), nullptr);
    }
  }
  GstCaps* caps = gst_caps_new_empty();
  gst_caps_append_structure(caps, s);
  return gst::CapsPtr(caps);
}

// ---- GStreamer callbacks: each owns a sending end and never throws into the stack ----

constexpr auto destroy_sender = runtime::destroy_handed_off_closure<EventSender, GClosure>;

template <class F>
void guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    // Nothing may unwind into GStreamer; the event is lost.
  }
}

void on_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  const runtime::CallbackScope use(data);
  guarded([&] {
    if (candidate == nullptr) return;
    if (auto payload = local_candidate_payload(candidate)) {
      static_cast<EventSender*>(data)->send(
          SessionEvent{SessionEvent::LocalIceCandidate{std::move(*payload)}});
    }
  });
}

void send_input(gpointer data, const std::uint8_t* bytes, std::size_t size) {
  media::capture::SharedBytes payload(std::vector<std::uint8_t>(bytes, bytes + size));
  static_cast<EventSender*>(data)->send(SessionEvent{SessionEvent::Input{std::move(payload)}});
}

void on_message_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  const runtime::CallbackScope use(data);
  guarded([&] {
    const std::string_view view = text != nullptr ? std::string_view(text) : std::string_view();
    send_input(data, reinterpret_cast<const std::uint8_t*>(view.data()), view.size());
  });
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  const runtime::CallbackScope use(data);
  guarded([&] {
    gsize size = 0;
    const void* raw = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
    send_input(data, static_cast<const std::uint8_t*>(raw), raw != nullptr ? size : 0);
  });
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  const runtime::CallbackScope use(data);
  guarded([&] {
    gchar* raw_label = nullptr;
    g_object_get(channel, "label", &raw_label, nullptr);
    GCharPtr label(raw_label);
    if (!label || !is_input_channel(label.get())) return;
    const auto& sender = *static_cast<EventSender*>(data);
    g_signal_connect_data(channel, "on-message-string", G_CALLBACK(on_message_string),
                          runtime::handed_off(new EventSender(sender)), destroy_sender,
                          GConnectFlags{});
    g_signal_connect_data(channel, "on-message-data", G_CALLBACK(on_message_data),
                          runtime::handed_off(new EventSender(sender)), destroy_sender,
                          GConnectFlags{});
  });
}

void on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  const runtime::CallbackScope use(data);
  guarded([&] {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (auto event = event_for_state(peer_connection_state(state))) {
      static_cast<EventSender*>(data)->send(std::move(*event));
    }
  });
}

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const runtime::CallbackScope use(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && gst_video_event_is_force_key_unit(event)) {
    static_cast<std::shared_ptr<KeyFrameRequest>*>(data)->get()->raise();
  }
  return GST_PAD_PROBE_OK;
}

// The payloader states the encoder's own H.264 profile (constrained baseline), and webrtcbin
// compares it as a plain string with the profile of the offer (baseline, say) when it answers a
// later offer, so the renegotiation would fail. The profile is carried in band by the SPS anyway.
GstPadProbeReturn strip_profile(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  gst::CapsPtr stripped(gst_caps_copy(caps));
  for (guint i = 0; i < gst_caps_get_size(stripped.get()); ++i) {
    gst_structure_remove_fields(gst_caps_get_structure(stripped.get(), i), "profile",
                                "profile-level-id", nullptr);
  }
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(stripped.get());
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

}  // namespace

namespace detail {

class PeerCore {
 public:
  gst::ElementPtr pipeline;
  gst::ElementPtr webrtc;
  gst::ElementPtr appsrc;
  gst::ElementPtr payloader;
  gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver;
  guint ssrc = 0;  // of the video track, fixed before the first answer
  std::shared_ptr<KeyFrameRequest> key_frame = std::make_shared<KeyFrameRequest>();
  std::shared_ptr<VideoTrackSender> sender;
  std::optional<EventSender> closer;  // reports Closed when the stack does not

  PeerCore() = default;
  PeerCore(const PeerCore&) = delete;
  PeerCore& operator=(const PeerCore&) = delete;

  ~PeerCore() {
    if (closer) closer->release_waiters();
    // Streaming stops before the sender (and its probe) goes.
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    sender.reset();
  }
};

}  // namespace detail

WebRtcPeer::~WebRtcPeer() = default;

std::shared_ptr<KeyFrameRequest> WebRtcPeer::key_frame_request() const { return core_->key_frame; }

VideoSendStats WebRtcPeer::send_stats() const { return core_->sender->stats(); }

awaitable<Result<CreatedPeer>> create_peer(std::vector<std::string> ice_server_urls) {
  if (auto error = init_gstreamer())
    co_return std::unexpected(failure("new_peer_connection", *error));

  auto ice = ice_config_from_urls(ice_server_urls);
  if (!ice) co_return std::unexpected(failure("new_peer_connection", ice.error()));

  auto core = std::make_shared<detail::PeerCore>();
  core->pipeline.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("quorin-peer"))));
  core->webrtc = make_element("webrtcbin", "pc");
  if (!core->webrtc)
    co_return std::unexpected(failure("new_peer_connection", missing_element("webrtcbin")));
  g_object_set(core->webrtc.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (ice->stun_server) {
    g_object_set(core->webrtc.get(), "stun-server", ice->stun_server->c_str(), nullptr);
  }
  configure_ice_agents(core->pipeline.get(), IceAgentSettings{});
  mark_queue_hand_offs(core->pipeline.get());
  gst_bin_add(GST_BIN(core->pipeline.get()), core->webrtc.get());

  // The track "video" of the stream "quorin-screen": appsrc ! h264parse ! rtph264pay. No queue:
  // appsrc's own is the only place frames wait, where the sender can see and bound them.
  core->appsrc = make_element("appsrc", "video");
  auto parser = make_element("h264parse", nullptr);
  core->payloader = make_element("rtph264pay", nullptr);
  for (const auto& [element, factory] :
       {std::pair{core->appsrc.get(), "appsrc"}, std::pair{parser.get(), "h264parse"},
        std::pair{core->payloader.get(), "rtph264pay"}}) {
    if (element == nullptr)
      co_return std::unexpected(failure("add_track", missing_element(factory)));
  }
  {
    gst::CapsPtr caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
    // Live, adding no latency of its own; the URI gives the stream a fixed id instead of a
    // random one.
    g_object_set(core->appsrc.get(), "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
                 "min-latency", G_GINT64_CONSTANT(0), nullptr);
    gst_uri_handler_set_uri(GST_URI_HANDLER(core->appsrc.get()), "appsrc://quorin-screen/video",
                            nullptr);
  }
  core->ssrc = g_random_int();
  g_object_set(core->payloader.get(), "config-interval", -1, "ssrc", core->ssrc, nullptr);
  gst_util_set_object_arg(G_OBJECT(core->payloader.get()), "aggregate-mode", "zero-latency");
  // The bin takes a reference of its own: every element here has already been sunk.
  gst_bin_add_many(GST_BIN(core->pipeline.get()), core->appsrc.get(), parser.get(),
                   core->payloader.get(), nullptr);
  if (!gst_element_link_many(core->appsrc.get(), parser.get(), core->payloader.get(), nullptr)) {
    co_return std::unexpected(failure("add_track", "could not link the video track"));
  }
  gst::PadPtr sink(gst_element_request_pad_simple(core->webrtc.get(), "sink_%u"));
  gst::PadPtr payloader_src(gst_element_get_static_pad(core->payloader.get(), "src"));
  gst_pad_add_probe(payloader_src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, strip_profile,
                    nullptr, nullptr);
  if (!sink || gst_pad_link(payloader_src.get(), sink.get()) != GST_PAD_LINK_OK) {
    co_return std::unexpected(failure("add_track", "could not attach the video track"));
  }
  // The stream id; webrtcbin takes the track id from the transceiver's name.
  g_object_set(sink.get(), "msid", "quorin-screen", nullptr);
  {
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_object_get(sink.get(), "transceiver", &raw, nullptr);
    core->transceiver.reset(raw);
  }
  if (!core->transceiver)
    co_return std::unexpected(failure("add_track", "no transceiver for the track"));
  // The track id of the answer's msid is the transceiver's name. gst_object_set_name refuses
  // objects with a parent, and webrtcbin parents its transceivers without ever looking them up
  // by name, so the name is replaced the way gst_object_set_name would, under the object lock.
  GST_OBJECT_LOCK(core->transceiver.get());
  g_free(GST_OBJECT_NAME(core->transceiver.get()));
  GST_OBJECT_NAME(core->transceiver.get()) = g_strdup("video");
  GST_OBJECT_UNLOCK(core->transceiver.get());
  {
    auto caps = codec_preferences(std::nullopt, core->ssrc);
    g_object_set(core->transceiver.get(), "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", caps.get(),
                 "do-nack", TRUE, nullptr);
  }
  core->sender =
      std::make_shared<VideoTrackSender>(core->pipeline.get(), core->appsrc.get(), core->key_frame);
  MediaStart::install(core->pipeline.get(), core->webrtc.get(), core->sender);
  {
    gst::PadPtr src(gst_element_get_static_pad(core->appsrc.get(), "src"));
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                      runtime::handed_off(new std::shared_ptr<KeyFrameRequest>(core->key_frame)),
                      runtime::destroy_handed_off<std::shared_ptr<KeyFrameRequest>>);
  }

  auto channel = make_event_channel(co_await asio::this_coro::executor);
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(core->webrtc.get(), signal, callback,
                          runtime::handed_off(new EventSender(channel.sender)), destroy_sender,
                          GConnectFlags{});
  };
  connect("on-ice-candidate", G_CALLBACK(on_ice_candidate));
  connect("on-data-channel", G_CALLBACK(on_data_channel));
  connect("notify::connection-state", G_CALLBACK(on_connection_state));
  core->closer.emplace(std::move(channel.sender));

  if (gst_element_set_state(core->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    co_return std::unexpected(failure("new_peer_connection", "the stack did not start"));
  }
  co_return CreatedPeer{WebRtcPeer(std::move(core)), std::move(channel.receiver)};
}

awaitable<Result<SessionDescription>> WebRtcPeer::accept_offer(std::string offer_sdp) {
  auto core = core_;
  auto parsed = parse_offer_sdp(offer_sdp);
  if (!parsed) co_return std::unexpected(failure("parse offer", parsed.error()));
  const auto format = choose_video_send_format(*parsed->get());
  if (core->sender->is_closed()) {
    co_return std::unexpected(failure("set_remote_description", "the connection is closed"));
  }

  if (format) {
    auto caps = codec_preferences(format, core->ssrc);
    g_object_set(core->transceiver.get(), "codec-preferences", caps.get(), nullptr);
  }
  {
    gst::DescriptionPtr offer(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, parsed->release()));
    auto reply = co_await call_with_promise([&](GstPromise* promise) {
      g_signal_emit_by_name(core->webrtc.get(), "set-remote-description", offer.get(), promise);
    });
    if (!reply) co_return std::unexpected(failure("set_remote_description", reply.error()));
  }

  if (!format) {
    co_return std::unexpected(failure(
        "create_answer",
        "the offer has no H.264 format the agent can send (packetization mode 1, profile 42 00, "
        "42 e0 or 64 00)"));
  }
  gst::DescriptionPtr answer;
  {
    auto reply = co_await call_with_promise([&](GstPromise* promise) {
      g_signal_emit_by_name(core->webrtc.get(), "create-answer", nullptr, promise);
    });
    if (!reply) co_return std::unexpected(failure("create_answer", reply.error()));
    GstWebRTCSessionDescription* raw = nullptr;
    if (*reply) {
      gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
    }
    answer.reset(raw);
    if (!answer) co_return std::unexpected(failure("create_answer", "the stack made no answer"));
  }

  // webrtcbin keeps the offer's payload type but does not tell the payloader.
  const GstSDPMedia* media = format->media_index < gst_sdp_message_medias_len(answer->sdp)
                                 ? gst_sdp_message_get_media(answer->sdp, format->media_index)
                                 : nullptr;
  if (media == nullptr || gst_sdp_media_get_port(media) == 0 ||
      gst_sdp_media_formats_len(media) == 0) {
    co_return std::unexpected(failure("create_answer", "the answer rejects the video section"));
  }
  const int payload_type = std::atoi(gst_sdp_media_get_format(media, 0));
  SessionDescription result{"answer", sdp_text(answer->sdp)};

  {
    gst::DescriptionPtr copy(gst_webrtc_session_description_copy(answer.get()));
    auto reply = co_await call_with_promise([&](GstPromise* promise) {
      g_signal_emit_by_name(core->webrtc.get(), "set-local-description", copy.get(), promise);
    });
    if (!reply) co_return std::unexpected(failure("set_local_description", reply.error()));
  }
  guint current = 0;
  g_object_get(core->payloader.get(), "pt", &current, nullptr);
  if (current != static_cast<guint>(payload_type)) {
    g_object_set(core->payloader.get(), "pt", static_cast<guint>(payload_type), nullptr);
  }
  core->sender->answered();
  co_return result;
}

awaitable<Result<void>> WebRtcPeer::add_remote_candidate(signaling::IceCandidatePayload candidate) {
  auto core = core_;
  if (core->sender->is_closed()) {
    co_return std::unexpected(failure("add_ice_candidate", "the connection is closed"));
  }
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(core->webrtc.get(), "remote-description", &raw, nullptr);
  gst::DescriptionPtr remote(raw);
  if (!remote)
    co_return std::unexpected(failure("add_ice_candidate", "remote description is not set"));

  // With max-bundle every section shares the first transport; the index only has to name a
  // section of the remote description.
  guint mline = 0;
  if (candidate.sdp_m_line_index) {
    mline = *candidate.sdp_m_line_index;
  } else if (candidate.sdp_mid) {
    for (guint i = 0; i < gst_sdp_message_medias_len(remote->sdp); ++i) {
      const char* mid =
          gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid != nullptr && *candidate.sdp_mid == mid) {
        mline = i;
        break;
      }
    }
  }
  if (mline >= gst_sdp_message_medias_len(remote->sdp)) {
    co_return std::unexpected(failure(
        "add_ice_candidate", "sdpMLineIndex " + std::to_string(mline) + " names no media section"));
  }

  std::string text = candidate.candidate;
  if (!text.empty()) {
    if (!text.starts_with("candidate:") && !text.starts_with("a=candidate:")) {
      text = "candidate:" + text;
    }
    if (!local_candidate_payload(text)) {
      co_return std::unexpected(
          failure("add_ice_candidate", "invalid candidate " + quote_debug(candidate.candidate)));
    }
  }
  g_signal_emit_by_name(core->webrtc.get(), "add-ice-candidate", mline,
                        text.empty() ? nullptr : text.c_str());
  co_return Result<void>{};
}

awaitable<Result<void>> WebRtcPeer::write_encoded_frame(media::encoder::EncodedFrame frame,
                                                        std::uint64_t duration_us) {
  co_return core_->sender->push(frame.data, duration_us);
}

awaitable<Result<void>> WebRtcPeer::close() {
  auto core = core_;
  if (!core->sender->close()) co_return Result<void>{};
  core->closer->release_waiters();
  if (gst_element_set_state(core->pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    co_return std::unexpected(failure("pc close", "the stack did not stop"));
  }
  GstWebRTCPeerConnectionState after = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(core->webrtc.get(), "connection-state", &after, nullptr);
  if (after != GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    core->closer->send(SessionEvent{SessionEvent::Closed{}});
  }
  co_return Result<void>{};
}

}  // namespace quorin_agent::peer
