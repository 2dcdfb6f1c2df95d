// The steps of one input message on the XTEST backend: the pointer position, the button and
// wheel clicks, the modifiers around a key, each step checked, the first failure ending the
// message.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "media/input/input.h"

namespace quorin_agent::media::input {

class XTestBackend;

// Performs `message` with the session's `width` and `height`. Blocks on the X server: run it on
// the injector's lane only.
Result<void> perform(XTestBackend& backend, const InputMessage& message, std::int32_t width,
                     std::int32_t height);

}  // namespace quorin_agent::media::input
