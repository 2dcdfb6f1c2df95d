// Hand-offs between threads made through a library's own locks and reference counts, which
// ThreadSanitizer cannot see: GLib and GStreamer are not instrumented and lock with futexes.
// Data given to such a library for its callbacks is marked with `handed_off(data)` when it is
// given; each callback using it holds a `HandOffScope` for as long as it does; the destroy
// notification that frees it begins with `hand_off_acquire(data)`. The library orders these
// itself (registration before callback, every callback before the destroy notification); the
// marks tell ThreadSanitizer so. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorin_agent::runtime {

inline void hand_off_release([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  if (data != nullptr) __tsan_release(const_cast<void*>(data));
#endif
}

inline void hand_off_acquire([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  if (data != nullptr) __tsan_acquire(const_cast<void*>(data));
#endif
}

// `data`, after marking everything done with it so far as done before its next user.
template <class T>
T* handed_off(T* data) {
  hand_off_release(data);
  return data;
}

// The destroy notification of a `T` given with `handed_off`: frees it after every use.
template <class T>
void destroy_handed_off(void* data) {
  hand_off_acquire(data);
  delete static_cast<T*>(data);
}
// The same in the shape of a signal closure's notification (`Closure` is GLib's GClosure).
template <class T, class Closure>
void destroy_handed_off_closure(void* data, Closure*) {
  destroy_handed_off<T>(data);
}

// A callback's use of `data`: after what came before, before what comes after.
class HandOffScope {
 public:
  explicit HandOffScope(const void* data) : data_(data) { hand_off_acquire(data_); }
  HandOffScope(const HandOffScope&) = delete;
  HandOffScope& operator=(const HandOffScope&) = delete;
  ~HandOffScope() { hand_off_release(data_); }

 private:
  const void* data_;
};

}  // namespace quorin_agent::runtime
