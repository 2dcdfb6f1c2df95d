// Canary of scripts/sanitize: a mutex made on the main thread and handed to another through a
// relaxed atomic, which orders nothing, so the other thread's first lock is unordered with the
// mutex's making. The racing access is the taking of the mutex: an entry that exempts
// pthread_mutex_lock would hide it, and with it a lock of an object that another thread frees.
#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::atomic<std::mutex*> handed{nullptr};

__attribute__((noinline)) void lock_unordered() {
  std::mutex* mutex = nullptr;
  while ((mutex = handed.load(std::memory_order_relaxed)) == nullptr) std::this_thread::yield();
  const std::lock_guard lock(*mutex);
}

__attribute__((noinline)) std::mutex* make_mutex() { return new std::mutex; }

}  // namespace

int main() {
  std::thread locker(lock_unordered);
  std::mutex* mutex = make_mutex();
  handed.store(mutex, std::memory_order_relaxed);
  locker.join();
  delete mutex;
}
