/*
 * Configures each libnice agent as webrtcbin creates it. A deep-element-added handler on the
 * pipeline carries a heap copy of the settings, picks out nicesrc elements and sets their agent's
 * properties.
 */
#include "peer/ice_agent.h"

#include "runtime/hand_off.h"

namespace quorin_agent::peer {

namespace {

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  const runtime::CallbackScope use(data);
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "nicesrc") != 0) return;
  GObject* agent = nullptr;
  // g_object_get returns a new reference to the agent, which the unref below releases.
  g_object_get(element, "agent", &agent, nullptr);
  if (agent == nullptr) return;
  const auto* settings = static_cast<const IceAgentSettings*>(data);
  g_object_set(agent, "upnp", FALSE, "keepalive-conncheck",
               settings->keepalive_checks ? TRUE : FALSE, nullptr);
  g_object_unref(agent);
}

}  // namespace

void configure_ice_agents(GstElement* pipeline, IceAgentSettings settings) {
  // The settings copy lives as long as the signal connection and is freed by the closure's destroy
  // notifier, so the caller's value need not outlive this call.
  g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_deep_element_added),
                        runtime::handed_off(new IceAgentSettings(settings)),
                        runtime::destroy_handed_off_closure<IceAgentSettings, GClosure>,
                        GConnectFlags{});
}

}  // namespace quorin_agent::peer
