/*
 * Maps the page's command names to handlers and runs them. kUiCommands pairs each name with either
 * a synchronous body, answered at once, or an asynchronous one. dispatch_command finds the entry
 * through find_command and, for an asynchronous entry, spawns run_async, which builds CommandArgs
 * from the invocation, awaits the body and resolves or rejects through the responder. Session and
 * recording bodies reach the shared session manager held in the app's state, while the
 * saved-session commands open the OS key store for each call.
 */
#include "commands/dispatch.h"

#include "backend/keystore.h"
#include "commands/monitors.h"
#include "commands/recording.h"
#include "commands/saved_session.h"
#include "commands/session.h"
#include "commands/support_code.h"
#include "runtime/join_handle.h"
#include "session/manager.h"

namespace quorin_agent::commands {
namespace {

// Always succeeds, because list_monitors falls back to a fixed record.
Outcome list_monitors_command(const shell::AppHandle&) {
  return success(monitors_json(list_monitors()));
}

Outcome has_saved_session_command(const shell::AppHandle&) {
  // A new store object per call; OsKeyStore holds no data, so nothing carries over between calls.
  backend::OsKeyStore store;
  // Answers the JSON literal true or false; a failed key-store read counts as no saved session.
  return success(has_saved_session(store) ? "true" : "false");
}

Outcome forget_session_command(const shell::AppHandle&) {
  backend::OsKeyStore store;
  forget_session(store);
  // Answers JSON null whatever the two deletes returned.
  return success("null");
}

session::SharedSessionManager session_manager(const shell::AppHandle& app) {
  // Fetched from the app's state by its element type, so every command works on the same manager.
  return app.state<session::SharedSessionManager::element_type>();
}

// The asynchronous commands: arguments first (their errors are the shell's), then the body.

awaitable<Outcome> start_session_command(shell::AppHandle app, CommandArgs args) {
  // A missing or unreadable params argument rejects the call before the manager is touched.
  auto params = args.required("params", session::SessionParams::from_json);
  if (!params) co_return failure(params.error());
  // Arguments named first: g++ 12 destroys a temporary in a co_await operand twice.
  auto manager = session_manager(app);
  co_return co_await start_session(std::move(manager), std::move(*params));
}

awaitable<Outcome> stop_session_command(shell::AppHandle app, CommandArgs) {
  auto manager = session_manager(app);
  co_return success(co_await stop_session(std::move(manager)));
}

awaitable<Outcome> get_session_status_command(shell::AppHandle app, CommandArgs) {
  auto manager = session_manager(app);
  co_return success(co_await get_session_status(std::move(manager)));
}

awaitable<Outcome> start_recording_command(shell::AppHandle app, CommandArgs args) {
  auto params = args.required("params", recording::StartParams::from_json);
  if (!params) co_return failure(params.error());
  co_return co_await start_recording(session_manager(app), std::move(*params));
}

awaitable<Outcome> stop_recording_command(shell::AppHandle app, CommandArgs args) {
  // The id is read under the camelCase key recordingId with json::read_uuid; a malformed id
  // rejects the call.
  auto id = args.required("recordingId", json::read_uuid);
  if (!id) co_return failure(id.error());
  co_return co_await stop_recording(session_manager(app), *id);
}

awaitable<Outcome> get_recording_state_command(shell::AppHandle app, CommandArgs) {
  co_return co_await get_recording_state(session_manager(app));
}

awaitable<Outcome> record_consent_command(shell::AppHandle app, CommandArgs args) {
  auto response = args.required("response", recording::ConsentResponse::from_json);
  if (!response) co_return failure(response.error());
  co_return co_await record_consent(session_manager(app), std::move(*response));
}

// The support-code error becomes the rejection, and the value's JSON text becomes the answer.
Outcome support_code_outcome(SupportCodeOutcome outcome) {
  if (!outcome) return failure(std::move(outcome.error()));
  return success(outcome->to_json());
}

awaitable<Outcome> get_support_code_command(shell::AppHandle, CommandArgs args) {
  auto email = args.required("email", json::read_string);
  if (!email) co_return failure(email.error());
  auto password = args.required("password", json::read_string);
  if (!password) co_return failure(password.error());
  // remember may be left out; only the reader's error rejects the call.
  auto remember = args.optional("remember", json::read_bool);
  if (!remember) co_return failure(remember.error());
  co_return support_code_outcome(
      co_await get_support_code(std::move(*email), std::move(*password), *remember));
}

awaitable<Outcome> auto_support_code_command(shell::AppHandle, CommandArgs) {
  co_return support_code_outcome(co_await auto_support_code());
}

// Every command the page can call. A command is listed here once its body exists.
constexpr UiCommand kUiCommands[] = {
    {.name = "start_session", .async = &start_session_command},
    {.name = "stop_session", .async = &stop_session_command},
    {.name = "get_session_status", .async = &get_session_status_command},
    {.name = "start_recording", .async = &start_recording_command},
    {.name = "stop_recording", .async = &stop_recording_command},
    {.name = "get_recording_state", .async = &get_recording_state_command},
    {.name = "record_consent", .async = &record_consent_command},
    {.name = "get_support_code", .async = &get_support_code_command},
    {.name = "auto_support_code", .async = &auto_support_code_command},
    {.name = "has_saved_session", .sync = &has_saved_session_command},
    {.name = "forget_session", .sync = &forget_session_command},
    {.name = "list_monitors", .sync = &list_monitors_command},
};

// Each outcome reaches the responder once: a value resolves the page's call, and an error text
// rejects it.
void answer(const shell::Responder& responder, Outcome outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

// The invocation is taken by value so the coroutine owns its responder across the awaits; the name
// and arguments are moved into CommandArgs, and only the responder is used afterwards.
awaitable<void> run_async(AsyncCommand body, shell::AppHandle app, shell::Invocation invocation) {
  auto outcome =
      co_await body(app, CommandArgs(std::move(invocation.command), std::move(invocation.args)));
  answer(invocation.responder, std::move(outcome));
}

}  // namespace

std::span<const UiCommand> ui_commands() { return kUiCommands; }

const UiCommand* find_command(std::span<const UiCommand> table, std::string_view name) {
  for (const auto& command : table) {
    if (command.name.size() != name.size()) continue;
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool dispatch_command(std::span<const UiCommand> table, const shell::AppHandle& app,
                      shell::Invocation& invocation) {
  const UiCommand* command = find_command(table, invocation.command);
  if (command == nullptr) return false;
  if (command->sync != nullptr) {
    // Moved into a local so the caller's invocation is emptied on the synchronous path too, just
    // as on the asynchronous one.
    shell::Invocation taken = std::move(invocation);
    answer(taken.responder, command->sync(app));
    return true;
  }
  // The task runs on the app's executor and is detached; it answers through its own responder, and
  // true returns without waiting for it.
  runtime::spawn(app.executor(), run_async(command->async, app, std::move(invocation))).detach();
  return true;
}

bool dispatch_ui_command(const shell::AppHandle& app, shell::Invocation& invocation) {
  return dispatch_command(kUiCommands, app, invocation);
}

}  // namespace quorin_agent::commands
