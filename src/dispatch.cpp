#include "dispatch.h"

#include "monitors.h"
#include "runtime/join_handle.h"

namespace quorin_agent {
namespace {

ui::Outcome list_monitors_command(const shell::AppHandle&) {
  return ui::success(monitors_json(list_monitors()));
}

// Every command the page can call. A command is listed here once its body exists.
constexpr UiCommand kUiCommands[] = {
    {.name = "list_monitors", .sync = &list_monitors_command},
};

void answer(const shell::Responder& responder, ui::Outcome outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
  } else {
    responder.reject(std::move(outcome.error()));
  }
}

awaitable<void> run_async(AsyncCommand body, shell::AppHandle app, shell::Invocation invocation) {
  auto outcome = co_await body(
      app, ui::CommandArgs(std::move(invocation.command), std::move(invocation.args)));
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
    shell::Invocation taken = std::move(invocation);
    answer(taken.responder, command->sync(app));
    return true;
  }
  runtime::spawn(app.executor(), run_async(command->async, app, std::move(invocation))).detach();
  return true;
}

bool dispatch_ui_command(const shell::AppHandle& app, shell::Invocation& invocation) {
  return dispatch_command(kUiCommands, app, invocation);
}

}  // namespace quorin_agent
