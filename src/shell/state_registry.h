// Shared application state registered by type: one value per type, set up before the event loop
// runs and reachable from the setup hook and from every command, on any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace quorin_agent::shell {

class StateRegistry {
 public:
  // False (and the value is not stored) when a value of this type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // A state that was never registered is a broken invariant of start-up: abort.
  template <class T>
  std::shared_ptr<T> state() const {
    auto value = try_state<T>();
    if (!value) {
      std::fprintf(stderr, "state not managed: %s\n", typeid(T).name());
      std::abort();
    }
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace quorin_agent::shell
