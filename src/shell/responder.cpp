/*
 * Holds one answer per invocation in a State shared by all copies of a Responder. The first
 * resolve or reject swaps the callbacks out under the mutex and delivers them, either at once on
 * the calling thread or queued as a heap Delivery on the bound main context. The queued Delivery
 * is freed there by free_delivery after it has run. When the last copy drops with the callbacks
 * still present, the State destructor rejects with kUnansweredText.
 */
#include "shell/responder.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace quorin_agent::shell {
namespace {

struct Callbacks {
  Responder::Resolve resolve;
  Responder::Reject reject;
};

struct Delivery {
  Callbacks callbacks;
  // Chooses the callback: true runs resolve, false runs reject, each with the moved-out payload.
  bool resolved;
  std::string payload;

  void run() {
    if (resolved) {
      callbacks.resolve(std::move(payload));
    } else {
      callbacks.reject(std::move(payload));
    }
  }
};

gboolean run_delivery(gpointer data) {
  static_cast<Delivery*>(data)->run();
  // Returning G_SOURCE_REMOVE makes the queued delivery run only once; GLib then calls
  // free_delivery.
  return G_SOURCE_REMOVE;
}

void free_delivery(gpointer data) { delete static_cast<Delivery*>(data); }

void deliver(GMainContext* context, Delivery delivery) {
  if (context == nullptr) {
    delivery.run();
    return;
  }
  // The callbacks travel with the delivery, so they are also destroyed on the context's thread.
  g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, run_delivery,
                             new Delivery(std::move(delivery)), free_delivery);
}

}  // namespace

struct Responder::State {
  GMainContext* context = nullptr;  // owned reference, or nullptr
  std::mutex mutex;
  std::optional<Callbacks> callbacks;  // taken by the one answer

  // Runs when the last Responder copy is gone. The context reference is released only after the
  // final rejection has been handed to deliver.
  ~State() {
    if (callbacks) {
      deliver(context, Delivery{std::move(*callbacks), false, std::string(kUnansweredText)});
    }
    if (context != nullptr) g_main_context_unref(context);
  }

  // The swap under the lock lets exactly one caller take the callbacks; later callers find them
  // empty and get false. Delivery happens after the lock is released, so a callback that calls
  // answered() or answers again does not block on the mutex.
  bool answer(bool resolved, std::string payload) {
    std::optional<Callbacks> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(callbacks);
    }
    if (!taken) return false;
    deliver(context, Delivery{std::move(*taken), resolved, std::move(payload)});
    return true;
  }
};

Responder::Responder(Resolve resolve, Reject reject)
    : Responder(nullptr, std::move(resolve), std::move(reject)) {}

Responder::Responder(GMainContext* context, Resolve resolve, Reject reject)
    : state_(std::make_shared<State>()) {
  // A reference to the context is taken here and dropped in ~State.
  if (context != nullptr) state_->context = g_main_context_ref(context);
  state_->callbacks.emplace(Callbacks{std::move(resolve), std::move(reject)});
}

bool Responder::resolve(std::string json) const { return state_->answer(true, std::move(json)); }

bool Responder::reject(std::string text) const { return state_->answer(false, std::move(text)); }

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return !state_->callbacks.has_value();
}

}  // namespace quorin_agent::shell
