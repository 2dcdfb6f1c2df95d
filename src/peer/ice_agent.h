// Settings for the libnice agents inside a webrtcbin, applied as their elements appear (before
// any candidate is gathered). webrtcbin exposes no other way to reach them.
#pragma once

#include <gst/gst.h>

namespace quorin_agent::peer {

struct IceAgentSettings {
  // Keepalives that expect an answer, so that a peer that has vanished is noticed (the agent then
  // reports failure); without them libnice never notices.
  bool keepalive_checks = true;
};

// For every ICE agent that appears in `pipeline`: no UPnP (libnice would otherwise ask the local
// router to open ports, a change to the user's network that is not ours to make, and probe the
// network for routers) and the given settings.
void configure_ice_agents(GstElement* pipeline, IceAgentSettings settings);

}  // namespace quorin_agent::peer
