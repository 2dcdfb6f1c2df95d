/*
 * Runs the recording commands against the recorder held by the session manager. Each command takes
 * the manager's lock only long enough to copy the recorder handle, then awaits the recorder's own
 * operations and writes their results as JSON text.
 */
#include "commands/recording.h"

#include "json/write.h"

namespace quorin_agent::commands {
namespace {

// The manager mutex is held only while the handle is copied; the recorder has its own lock.
awaitable<std::shared_ptr<recording::Recorder>> recorder_of(
    const session::SharedSessionManager& manager) {
  auto guard = co_await manager->lock();
  co_return guard->recorder();
}

}  // namespace

awaitable<Outcome> start_recording(session::SharedSessionManager manager,
                                   recording::StartParams params) {
  auto recorder = co_await recorder_of(manager);
  // A failed start answers with the recorder's error and takes no snapshot.
  auto started = co_await recorder->start(std::move(params));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto state = co_await recorder->snapshot();
  co_return state.serialize();
}

awaitable<Outcome> stop_recording(session::SharedSessionManager manager,
                                  recording::Uuid recording_id) {
  auto recorder = co_await recorder_of(manager);
  auto stopped = co_await recorder->stop(recording_id);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  // Finalize runs only after a successful stop, and either failure ends the command with its own
  // error.
  auto summary = co_await recorder->finalize(recording_id);
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  co_return summary->serialize();
}

awaitable<Outcome> get_recording_state(session::SharedSessionManager manager) {
  auto recorder = co_await recorder_of(manager);
  auto state = co_await recorder->snapshot();
  co_return state.serialize();
}

awaitable<Outcome> record_consent(session::SharedSessionManager manager,
                                  recording::ConsentResponse response) {
  auto recorder = co_await recorder_of(manager);
  // The answer is built from the counts read after the consent is applied, not from the apply
  // step's own result.
  co_await recorder->apply_consent(std::move(response));
  auto counts = co_await recorder->consent_counts();
  json::Writer w;
  w.begin_object().key("recordingId");
  if (counts.pinned_recording_id) {
    w.string(json::format_uuid(*counts.pinned_recording_id));
  } else {
    w.null();
  }
  w.field_number("pending", counts.pending)
      .field_number("consented", counts.consented)
      .field_number("rejected", counts.rejected)
      .end_object();
  co_return w.take();
}

}  // namespace quorin_agent::commands
