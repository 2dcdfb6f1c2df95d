// SessionManager::start, stop and status: the manager operations behind the session commands.
#include <utility>

#include "runtime/join_handle.h"
#include "session/manager.h"
#include "session/session_task.h"

namespace quorin_agent::session {

awaitable<Result<void>> SessionManager::start(SessionParams params) const {
  auto executor = co_await asio::this_coro::executor;
  auto state = co_await state_->lock();
  if (!state->status.is_idle()) {
    // Error blocks new sessions too, until stop_session.
    co_return std::unexpected(
        AgentError::internal("session already in state " + state->status.fmt_debug()));
  }
  state->status = SessionStatus{SessionStatus::Connecting{params.session_id}};
  auto [stop_tx, stop_rx] = runtime::oneshot<StopSignal>();
  const StopFlag stop_flag;
  const QualityCell quality;
  // The task's first use of the state mutex waits until the slots below are stored.
  auto handle =
      runtime::spawn(executor, session_task(std::move(params), clone(), std::move(stop_rx),
                                            stop_flag, quality));
  state->session_handle = std::move(handle);
  state->stop_tx = std::move(stop_tx);
  state->stop_flag = stop_flag;
  state->quality_cell = quality;
  co_return Result<void>{};
}

awaitable<void> SessionManager::stop() const {
  std::optional<runtime::JoinHandle<void>> session;
  std::optional<StopSender> stop_tx;
  std::optional<StopFlag> stop_flag;
  std::optional<runtime::CancellationToken> background_token;
  std::vector<runtime::JoinHandle<void>> background;
  bool was_idle = false;
  {
    auto state = co_await state_->lock();
    was_idle = state->status.is_idle();
    if (!was_idle) {
      std::string id;
      if (const auto* s = std::get_if<SessionStatus::Connecting>(&state->status.value)) {
        id = s->session_id;
      } else if (const auto* s = std::get_if<SessionStatus::Connected>(&state->status.value)) {
        id = s->session_id;
      } else if (const auto* s = std::get_if<SessionStatus::Disconnecting>(&state->status.value)) {
        id = s->session_id;
      }
      state->status = SessionStatus{SessionStatus::Disconnecting{std::move(id)}};
      state->quality_cell.reset();
      session = std::exchange(state->session_handle, std::nullopt);
      stop_tx = std::exchange(state->stop_tx, std::nullopt);
      stop_flag = std::exchange(state->stop_flag, std::nullopt);
    }
    // Every stop ends the background loops for the rest of the process.
    background_token = std::exchange(state->background_token, std::nullopt);
    background = std::exchange(state->background_handles, {});
  }
  if (!was_idle) {
    if (stop_flag) stop_flag->set();
    if (stop_tx) stop_tx->send(StopSignal{});  // the session may be gone already
  }
  if (background_token) background_token->cancel();
  // Never with the state mutex held: the session's orderly end needs it.
  if (session) co_await session->join();
  for (auto& handle : background) co_await handle.join();
  if (was_idle) co_return;  // the fallback flag and the grace window stay as they are

  auto state = co_await state_->lock();
  state->status = SessionStatus{SessionStatus::Idle{}};
  state->wss_mode = false;
  state->stats_source.reset();
  state->ice_grace.reset();
}

awaitable<SessionStatus> SessionManager::status() const {
  auto state = co_await state_->lock();
  co_return state->status;
}

}  // namespace quorin_agent::session
