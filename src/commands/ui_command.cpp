/*
 * Argument lookup for CommandArgs, and the failure texts it returns, each naming the command.
 */
#include "commands/ui_command.h"

namespace quorin_agent::commands {

const json::Value* CommandArgs::find(std::string_view key) const {
  const json::Object* object = args_.object();
  if (object == nullptr) return nullptr;
  // A linear scan; if a key is repeated, the first entry wins.
  for (const auto& [name, value] : *object) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string CommandArgs::missing_text(std::string_view key) const {
  std::string text =
      "command " + command_ + ": missing required argument \"" + std::string(key) + "\"";
  // For example, command foo given a list instead of a map: command foo: missing required argument
  // "id" (the arguments are ..., not a map).
  if (args_.object() == nullptr)
    text += " (the arguments are " + json::describe(args_) + ", not a map)";
  return text;
}

std::string CommandArgs::invalid_text(std::string_view key, const json::Error& error) const {
  return "command " + command_ + ": invalid argument \"" + std::string(key) +
         "\": " + error.message;
}

}  // namespace quorin_agent::commands
