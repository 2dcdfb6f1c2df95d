// app/: the composition root that wires the shell, the command table and long-lived tasks.
// May use: every folder.

// Process life: start-up and the setup hook. The UI command dispatcher is in commands/dispatch.h.
#pragma once

#include "core/error.h"
#include "shell/app_handle.h"

namespace quorin_agent::app {

// Start-up body. Never returns: closing the window ends the process with the loop's exit code,
// and every start-up failure aborts it with a message on standard error.
[[noreturn]] void run();

// The setup hook: runs once on the main thread after the window exists and starts the agent's
// long-lived tasks. Always succeeds.
Result<void> start_agent_tasks(const shell::AppHandle& app);

}  // namespace quorin_agent::app
