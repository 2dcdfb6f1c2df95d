// commands/: the command table the page calls and the bodies of its commands.
// May use: every folder below it, and shell/'s invocation and app handle to answer.

// The UI command dispatcher: the table of commands the page can call, and how a call reaches one.
#pragma once

#include <span>
#include <string_view>

#include "commands/ui_command.h"
#include "runtime/asio.h"
#include "shell/app_handle.h"
#include "shell/invocation.h"

namespace quorin_agent::commands {

// Runs on the main thread; reads no arguments.
using SyncCommand = Outcome (*)(const shell::AppHandle& app);
// Runs as its own task on the shell's runtime.
using AsyncCommand = awaitable<Outcome> (*)(shell::AppHandle app, CommandArgs args);

struct UiCommand {
  std::string_view name;
  SyncCommand sync = nullptr;
  AsyncCommand async = nullptr;
};

// The agent's command table.
std::span<const UiCommand> ui_commands();

// Exact, case-sensitive match: candidates of the same length, then the whole name.
const UiCommand* find_command(std::span<const UiCommand> table, std::string_view name);

// Takes the invocation and returns true when `table` holds its command: a synchronous command is
// answered before this returns, an asynchronous one is spawned on the runtime. Returns false, and
// leaves the invocation untouched, for an unknown name.
bool dispatch_command(std::span<const UiCommand> table, const shell::AppHandle& app,
                      shell::Invocation& invocation);

// The dispatcher the shell calls for every invocation of the page.
bool dispatch_ui_command(const shell::AppHandle& app, shell::Invocation& invocation);

}  // namespace quorin_agent::commands