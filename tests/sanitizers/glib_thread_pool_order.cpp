// Linked into the ThreadSanitizer build's tests only. A GThreadPool hands each pushed item to a
// worker through GLib's own queue and lock, which ThreadSanitizer cannot see, so what the pushing
// thread wrote into the item (GStreamer's task pool pushes a task's data this way, and its worker
// frees it) would race with the worker's use. GLib promises that each item pushed is passed to
// the pool's function: a pool made outside GLib with g_thread_pool_new gets a function of this
// file in front of its own, and each push marks its item given, each call taken. (A pool made
// with g_thread_pool_new_full, which nothing here uses, is left as it is.) The mark is made inside
// the item (its second byte), so a pool fed small integers cast to pointers would be marked outside
// the program's memory; none of the libraries loaded in these tests pushes one.
#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "sanitizers/next_definition.h"

namespace {

struct PoolFunction {
  GFunc function;
  gpointer user_data;
};

// The hand-off's own point in the item, apart from the item's address: that is its reference
// count's when the item is an object (glib_ref_order.cpp), as GIO's tasks are.
void* handed(gpointer item) { return static_cast<char*>(item) + 1; }

void run_item(gpointer item, gpointer pool_function) {
  __tsan_acquire(handed(item));
  const auto* own = static_cast<const PoolFunction*>(pool_function);
  own->function(item, own->user_data);
}

// The functions of the pools made here, by pool. A pool freed without waiting is freed by its last
// worker, under GLib's lock, so its fields are never read here: only its address is compared.
// Never destroyed: GLib's threads may free a pool while the process exits.
struct Pools {
  std::mutex lock;
  std::unordered_map<const GThreadPool*, std::unique_ptr<PoolFunction>> functions;
};
Pools& pools() {
  static auto* const all = new Pools;
  return *all;
}

}  // namespace

extern "C" {

GThreadPool* g_thread_pool_new(GFunc function, gpointer user_data, gint max_threads,
                               gboolean exclusive, GError** error) {
  QUORIN_NEXT_DEFINITION(g_thread_pool_new);
  if (function == nullptr) return real(function, user_data, max_threads, exclusive, error);
  auto own = std::make_unique<PoolFunction>(function, user_data);
  GThreadPool* pool = real(run_item, own.get(), max_threads, exclusive, error);
  if (pool != nullptr) {
    auto& all = pools();
    const std::lock_guard lock(all.lock);
    all.functions[pool] = std::move(own);
  }
  return pool;
}

gboolean g_thread_pool_push(GThreadPool* pool, gpointer item, GError** error) {
  QUORIN_NEXT_DEFINITION(g_thread_pool_push);
  if (item != nullptr) __tsan_release(handed(item));
  return real(pool, item, error);
}

void g_thread_pool_free(GThreadPool* pool, gboolean immediate, gboolean wait) {
  QUORIN_NEXT_DEFINITION(g_thread_pool_free);
  std::unique_ptr<PoolFunction> own;
  {
    auto& all = pools();
    const std::lock_guard lock(all.lock);
    if (auto found = all.functions.find(pool); found != all.functions.end()) {
      own = std::move(found->second);
      all.functions.erase(found);
    }
  }
  real(pool, immediate, wait);
  // A pool freed without waiting may still run items: its function stays.
  if (!wait) static_cast<void>(own.release());
}

}  // extern "C"
