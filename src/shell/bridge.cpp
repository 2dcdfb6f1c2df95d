// The script bridge: page messages become Invocations for the dispatcher, and the responder's
// answer goes back as the resolution or rejection of the page's promise.
#include <jsc/jsc.h>

#include "json/read.h"
#include "json/write.h"
#include "log/log.h"
#include "shell/app_impl.h"
#include "shell/link_opening.h"

namespace quorin_agent::resources {
// Script sources injected by add_script into the top frame at document start: bridge when the
// invoke handler is installed, open_links when the open handler is.
extern const std::string_view bridge;
extern const std::string_view open_links;
}  // namespace quorin_agent::resources

namespace quorin_agent::shell {
namespace {

constexpr std::string_view kTarget = "quorin_agent::shell";
// Script message handler names; add_handler builds each signal detail from them, so page messages
// under these names reach on_invoke or on_open.
constexpr const char* kInvokeHandler = "quorin";
constexpr const char* kOpenHandler = "quorin_open";

// Takes a new reference so the object stays alive in callbacks that run after the signal handler
// has returned; the last copy releases it.
template <class T>
std::shared_ptr<T> shared_gobject(T* object) {
  g_object_ref(object);
  return std::shared_ptr<T>(object, [](T* o) { g_object_unref(o); });
}

// Keeps the reply alive beyond on_invoke, because the dispatcher may answer later and from another
// thread.
std::shared_ptr<WebKitScriptMessageReply> shared_reply(WebKitScriptMessageReply* reply) {
  webkit_script_message_reply_ref(reply);
  return std::shared_ptr<WebKitScriptMessageReply>(reply, webkit_script_message_reply_unref);
}

// The envelope travels as text and is parsed in the page: a JSON value handed across as an object
// would not keep the order of its keys.
void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  GObjectPtr<JSCValue> value(jsc_value_new_string(context, envelope.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

std::string failure_envelope(std::string_view text) {
  json::Writer out;
  out.begin_object().key("ok").boolean(false).field("error", text).end_object();
  return out.take();
}

// Answers are delivered on the main context, where WebKit may be touched.
Responder page_responder(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // Both references are taken now, while the message and reply are still valid inside the signal.
  auto reply = shared_reply(raw_reply);
  auto context = shared_gobject(jsc_value_get_context(message));
  return Responder(
      g_main_context_default(),
      [reply, context](const std::string& result) {
        // The result text is spliced raw into the envelope, so invalid JSON would make the whole
        // envelope unreadable in the page; it is replaced by a failure. For example, a result of
        // 42 is sent as {"ok":true,"value":42}.
        if (!json::parse(result)) {
          log::error(kTarget, "command answered with invalid JSON");
          send(reply.get(), context.get(), failure_envelope("internal: invalid command result"));
          return;
        }
        send(reply.get(), context.get(), "{\"ok\":true,\"value\":" + result + "}");
      },
      [reply, context](const std::string& text) {
        send(reply.get(), context.get(), failure_envelope(text));
      });
}

std::optional<json::Value> message_json(JSCValue* message) {
  // The page value is turned into compact JSON text and parsed again; if either step fails, the
  // result is nullopt.
  GCharPtr text(jsc_value_to_json(message, 0));
  if (!text) return std::nullopt;
  auto value = json::parse(text.get());
  if (!value) return std::nullopt;
  return std::move(*value);
}

// {"command": text, "args": JSON text of the arguments (absent = {})}
std::expected<Invocation, std::string> read_invocation(JSCValue* message,
                                                       const Responder& responder) {
  static constexpr std::string_view kFields[] = {"command", "args"};
  auto value = message_json(message);
  if (!value) return std::unexpected("the message is not JSON");
  auto record = json::Record::open(*value, kFields, "invocation");
  if (!record) return std::unexpected(record.error().message);
  auto command = record->required("command", json::read_string);
  if (!command) return std::unexpected(command.error().message);
  // args is a string that holds JSON text and is parsed a second time. For example,
  // "args":"{\"a\":1}" gives the object {a:1}, and a missing args leaves the empty object.
  auto args_text = record->optional("args", json::read_string);
  if (!args_text) return std::unexpected(args_text.error().message);
  json::Value args{json::Object{}};
  if (*args_text) {
    auto parsed = json::parse(**args_text);
    if (!parsed) return std::unexpected("the arguments are not JSON: " + parsed.error().message);
    args = std::move(*parsed);
  }
  // The Invocation holds a copy of the responder that shares the same state, so whichever copy
  // answers first settles the page's promise.
  return Invocation{std::move(*command), std::move(args), responder};
}

// Every failure gives nullopt with no message; on_open then opens nothing.
std::optional<std::string> read_open_path(JSCValue* message) {
  static constexpr std::string_view kFields[] = {"path"};
  auto value = message_json(message);
  if (!value) return std::nullopt;
  auto record = json::Record::open(*value, kFields, "open");
  if (!record) return std::nullopt;
  auto path = record->required("path", json::read_string);
  if (!path) return std::nullopt;
  return std::move(*path);
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  // The responder is built before any check so that each exit path below can answer the page. If
  // every copy is dropped unanswered, the page gets kUnansweredText.
  Responder responder = page_responder(message, reply);
  // The origin is checked on every message, and a view that is already gone (nullptr after
  // destroy) is refused too.
  if (entry->view == nullptr || !shows_app_origin(entry->view)) {
    responder.reject("commands are only open to the agent's own page");
    return TRUE;
  }
  auto invocation = read_invocation(message, responder);
  if (!invocation) {
    responder.reject("invalid invocation: " + invocation.error());
    return TRUE;
  }
  // The name is copied first because the dispatcher may move the invocation out before returning.
  const std::string command = invocation->command;
  App::Impl& app = *entry->app;
  // A missing dispatcher and an unknown command both reject with "command <name> not found".
  if (!app.dispatcher || !app.dispatcher(app.handle(), *invocation)) {
    responder.reject(command_not_found_text(command));
  }
  return TRUE;
}

gboolean on_open(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                 gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  // The page always receives null, whether or not the link opened; failures only reach the log.
  if (entry->view != nullptr && shows_app_origin(entry->view)) {
    auto path = read_open_path(message);
    if (path) {
      if (auto opened = open_link(*path); !opened) {
        log::warn(kTarget, "failed to open link",
                  {log::text("url", *path), log::display("error", opened.error().display())});
      }
    }
  }
  GObjectPtr<JSCValue> null(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, null.get());
  return TRUE;
}

// The WindowEntry is passed as raw user data, so it must stay at its address while the manager can
// emit the signal; create_window keeps it behind a unique_ptr in app.windows.
Result<void> add_handler(WebKitUserContentManager* manager, const char* name, GCallback callback,
                         WindowEntry& entry) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, name,
                                                                              nullptr)) {
    return std::unexpected(
        AgentError::internal(std::string("cannot register the script handler ") + name));
  }
  const std::string signal = std::string("script-message-with-reply-received::") + name;
  g_signal_connect(manager, signal.c_str(), callback, &entry);
  return {};
}

void add_script(WebKitUserContentManager* manager, std::string_view source) {
  // Copied into a std::string because webkit_user_script_new needs NUL-terminated text, which a
  // string_view does not guarantee.
  const std::string text(source);
  WebKitUserScript* script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The local reference is dropped once the script has been handed to the manager.
  webkit_user_script_unref(script);
}

}  // namespace

// Each facility is installed only when it is enabled, with its handler registered before its
// script. A registration failure returns at once, so the later facility is not attempted.
Result<void> install_bridge(WindowEntry& entry, WebKitUserContentManager* manager) {
  const App::Impl& app = *entry.app;
  if (app.context.global_script_interface) {
    if (auto ok = add_handler(manager, kInvokeHandler, G_CALLBACK(on_invoke), entry); !ok)
      return ok;
    add_script(manager, resources::bridge);
  }
  if (app.link_opening) {
    if (auto ok = add_handler(manager, kOpenHandler, G_CALLBACK(on_open), entry); !ok) return ok;
    add_script(manager, resources::open_links);
  }
  return {};
}

}  // namespace quorin_agent::shell
