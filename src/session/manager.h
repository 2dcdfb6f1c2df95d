// session/: the session manager, the session task and its loops, quality, control, streams.
// May use: core/, runtime/, json/, log/, media/, signaling/, peer/, recording/.

// The session manager's state: the one owner of remote sessions and of the stores that sessions
// and recording commands reach through it.
//
// Lock order everywhere: the manager mutex (the AsyncMutex around the SessionManager, held by
// the shell's shared state) before the state mutex (the AsyncMutex around ManagerState). Only UI
// commands and start_background_loops take the manager mutex; tasks take the state mutex alone,
// briefly, never across a wait for another task. The grants, streams and recorder stores each
// take their own read-write lock per operation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "json/read.h"
#include "json/value.h"
#include "recording/recorder.h"
#include "runtime/async_mutex.h"
#include "runtime/cancellation.h"
#include "runtime/join_handle.h"
#include "runtime/oneshot.h"
#include "session/control_grant.h"
#include "session/multi_stream.h"
#include "signaling/types.h"

namespace quorin_agent::session {

// The log target of the session manager and of every session task.
inline constexpr std::string_view kManagerTarget = "quorin_agent::session::manager";

struct SessionStatus {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Connecting {
    std::string session_id;
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    std::string session_id;
    std::uint64_t started_at = 0;  // UNIX seconds when the answer was sent
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Disconnecting {
    std::string session_id;
    friend bool operator==(const Disconnecting&, const Disconnecting&) = default;
  };
  struct Error {
    std::string message;  // display text of the error that ended the session
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<Idle, Connecting, Connected, Disconnecting, Error> value;

  bool is_idle() const { return std::holds_alternative<Idle>(value); }
  // {"kind":"connected","session_id":"s1","started_at":5}: snake_case, "kind" first.
  std::string serialize() const;
  // Idle, or Connecting { session_id: "s1" }: texts quoted with escapes, numbers plain.
  std::string fmt_debug() const;

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// The `params` argument of start_session.
struct SessionParams {
  std::string session_id;                // "sessionId"
  std::string signaling_url;             // "signalingUrl"
  std::string device_jwt;                // "deviceJwt"
  std::vector<std::string> ice_servers;  // "iceServers"
  std::uint32_t bitrate_kbps = 0;        // "bitrateKbps"
  std::uint32_t fps = 0;                 // "fps"
  std::uint32_t width = 0;               // "width"
  std::uint32_t height = 0;              // "height"

  // Object form (all eight keys required, unknown keys ignored, duplicates refused) or an array
  // of exactly eight elements in that order.
  static json::Read<SessionParams> from_json(const json::Value& v);

  friend bool operator==(const SessionParams&, const SessionParams&) = default;
};

inline constexpr std::chrono::seconds kIceGraceWindow{30};
inline constexpr std::uint32_t kIceGraceThreshold = 3;

// The run of ICE failures that decides the switch to the WebSocket fallback.
struct IceGraceWindow {
  std::chrono::steady_clock::duration window = kIceGraceWindow;
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  std::optional<std::chrono::steady_clock::time_point> last_failure;
  std::uint32_t threshold = kIceGraceThreshold;
  std::uint32_t failures = 0;

  // Forgets the run; the window and the threshold stay.
  void reset() {
    first_failure.reset();
    last_failure.reset();
    failures = 0;
  }
};

struct BweSample {
  std::uint64_t bwe_bps = 0;  // estimated available bandwidth, bits per second
  float rtt_ms = 0.0F;        // round-trip time
  float loss = 0.0F;          // packet loss, percent
};

class BweStatsSource {
 public:
  virtual ~BweStatsSource() = default;
  virtual awaitable<std::optional<BweSample>> sample() = 0;
};

// Raised to end a session's capture loop. Copies share one flag; a new one is false.
class StopFlag {
 public:
  StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { flag_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return flag_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The requested QualityProfile of a session as its index (0 AUTO ... 6 WSS_FALLBACK). Copies
// share one cell; a new one holds BALANCED.
class QualityCell {
 public:
  QualityCell()
      : cell_(std::make_shared<std::atomic<std::uint8_t>>(
            static_cast<std::uint8_t>(signaling::QualityProfile::Balanced))) {}
  void store(std::uint8_t index) const { cell_->store(index, std::memory_order_relaxed); }
  void store(signaling::QualityProfile profile) const { store(static_cast<std::uint8_t>(profile)); }
  std::uint8_t load() const { return cell_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::uint8_t>> cell_;
};

// The stop request of a session carries no value.
struct StopSignal {};
using StopSender = runtime::OneShotSender<StopSignal>;
using StopReceiver = runtime::OneShotReceiver<StopSignal>;

// The record behind the state mutex. A fresh one is the idle state of start-up.
struct ManagerState {
  SessionStatus status{SessionStatus::Idle{}};
  // Per-session slots, filled by start and emptied by the session's end or by stop.
  std::optional<runtime::JoinHandle<void>> session_handle;
  std::optional<StopSender> stop_tx;
  std::optional<StopFlag> stop_flag;
  std::optional<QualityCell> quality_cell;
  // Background loops: the AUTO quality loop's handle, then the watchdog's.
  std::optional<runtime::CancellationToken> background_token;
  std::vector<runtime::JoinHandle<void>> background_handles;
  // Never filled by the agent itself; the quality loop falls back to a default sample.
  std::shared_ptr<BweStatsSource> stats_source;
  IceGraceWindow ice_grace;
  bool wss_mode = false;  // the transport was switched to the WebSocket fallback
};

// The periods of the two background loops; tests inject short ones.
struct BackgroundPeriods {
  std::chrono::steady_clock::duration auto_bwe = std::chrono::seconds(5);
  std::chrono::steady_clock::duration watchdog = std::chrono::seconds(15);
};

class SessionManager;
// The manager as the shell's shared application state: behind the manager mutex.
using SharedSessionManager = std::shared_ptr<runtime::AsyncMutex<SessionManager>>;

class SessionManager {
 public:
  // The initial state of start-up: idle state, no watermarks, no stream entries, idle recorder.
  static SessionManager create();

  // A manager sharing every handle with this one.
  SessionManager clone() const { return *this; }

  const std::shared_ptr<runtime::AsyncMutex<ManagerState>>& state() const { return state_; }
  const std::shared_ptr<ControlGrantState>& control_grants() const { return control_grants_; }
  const std::shared_ptr<MultiStreamState>& streams() const { return streams_; }
  const std::shared_ptr<recording::Recorder>& recorder() const { return recorder_; }

  // The operations below that name the manager mutex expect the caller to hold it; the others
  // take only the state mutex.

  // Idle -> Connecting, and session_task spawned on the calling task's executor (the runtime's).
  // Fails with "session already in state {:?}" in any other status. Manager mutex held.
  awaitable<Result<void>> start(SessionParams params) const;
  // Ends the session (awaiting it) and the background loops for good; the status is then Idle.
  // Manager mutex held, across every wait.
  awaitable<void> stop() const;
  // A copy of the status. Manager mutex held.
  awaitable<SessionStatus> status() const;

  // Marks the session as switched to the WebSocket fallback.
  awaitable<void> switch_to_wss() const;
  // Requests `profile` for the active session, if there is one.
  awaitable<void> change_quality(signaling::QualityProfile profile) const;

  // Spawns the AUTO quality loop and the watchdog on the calling task's executor, unless they
  // run already. Takes the manager mutex, then the state mutex.
  static awaitable<void> start_background_loops(SharedSessionManager manager,
                                                BackgroundPeriods periods = {});

 private:
  SessionManager(std::shared_ptr<runtime::AsyncMutex<ManagerState>> state,
                 std::shared_ptr<ControlGrantState> control_grants,
                 std::shared_ptr<MultiStreamState> streams,
                 std::shared_ptr<recording::Recorder> recorder)
      : state_(std::move(state)),
        control_grants_(std::move(control_grants)),
        streams_(std::move(streams)),
        recorder_(std::move(recorder)) {}

  std::shared_ptr<runtime::AsyncMutex<ManagerState>> state_;
  std::shared_ptr<ControlGrantState> control_grants_;
  std::shared_ptr<MultiStreamState> streams_;
  std::shared_ptr<recording::Recorder> recorder_;
};

SharedSessionManager make_shared_session_manager();

}  // namespace quorin_agent::session
