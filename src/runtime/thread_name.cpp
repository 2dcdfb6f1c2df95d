#include "runtime/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace quorin_agent::runtime {

void name_this_thread(std::string_view name) {
  // Longer names are refused (ERANGE) rather than cut, so cut them here.
  const std::string kept(name.substr(0, std::min<std::size_t>(name.size(), 15)));
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace quorin_agent::runtime
