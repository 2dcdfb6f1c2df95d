// One call of a UI command from the page, as the shell hands it to the command dispatcher.
#pragma once

#include <string>

#include "json/value.h"
#include "shell/responder.h"

namespace quorin_agent::shell {

struct Invocation {
  std::string command;
  json::Value args;  // the arguments object as the page sent it ({} when none)
  Responder responder;
};

}  // namespace quorin_agent::shell
