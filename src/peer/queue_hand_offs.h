// A queue element hands every buffer and serialized event from the thread that pushes it in to
// its own streaming thread, through GLib's locks, which ThreadSanitizer cannot see: what the first
// thread wrote (the item's fields, a copy of its memory) would race with what the second reads.
#pragma once

#include <gst/gst.h>

namespace quorin_agent::peer {

// In ThreadSanitizer builds, marks that hand-off (runtime/hand_off.h) at every queue that appears
// in `pipeline`, webrtcbin's own included; nothing in other builds.
void mark_queue_hand_offs(GstElement* pipeline);

}  // namespace quorin_agent::peer
