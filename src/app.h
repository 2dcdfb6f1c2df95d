// Process life: start-up, the setup hook and the UI command dispatcher.
#pragma once

namespace quorin_agent {

// Start-up body. Returns only if the event loop returns, which ends the process.
void run();

}  // namespace quorin_agent
