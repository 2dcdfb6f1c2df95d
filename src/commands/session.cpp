/*
 * Runs the session commands. Each one holds the session manager's lock for the whole command and
 * answers with the session status as JSON.
 */
#include "commands/session.h"

#include "json/write.h"

namespace quorin_agent::commands {

awaitable<Outcome> start_session(session::SharedSessionManager manager,
                                 session::SessionParams params) {
  auto guard = co_await manager->lock();
  // The id is copied before params is moved into start, because the answer still needs it.
  const std::string session_id = params.session_id;
  auto started = co_await guard->start(std::move(params));
  if (!started) co_return std::unexpected(started.error().display());
  // The answer always reports Connecting. It is built here, not read back from the manager.
  const session::SessionStatus state{session::SessionStatus::Connecting{session_id}};
  json::Writer w;
  w.begin_object().field("sessionId", session_id).key("state").raw(state.serialize()).end_object();
  co_return w.take();
}

awaitable<std::string> stop_session(session::SharedSessionManager manager) {
  // Held across every wait of the stop, so that the session and recording commands wait for it.
  auto guard = co_await manager->lock();
  co_await guard->stop();
  // After stop returns, the answer is always a freshly built Idle status.
  co_return session::SessionStatus{session::SessionStatus::Idle{}}.serialize();
}

awaitable<std::string> get_session_status(session::SharedSessionManager manager) {
  auto guard = co_await manager->lock();
  auto status = co_await guard->status();
  co_return status.serialize();
}

}  // namespace quorin_agent::commands
