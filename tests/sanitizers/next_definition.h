// The definitions in this folder take the place of a library's functions in the ThreadSanitizer
// build's test executables, and call the library's own through the dynamic linker.
#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace quorin_agent::test {

// The definition of `name` that the one in this executable hides.
template <class F>
F next_definition(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();  // the library is linked: it cannot be missing
  return reinterpret_cast<F>(symbol);
}

}  // namespace quorin_agent::test

// The library's own definition of `function`, looked up once.
#define QUORIN_NEXT_DEFINITION(function) \
  static const auto real = ::quorin_agent::test::next_definition<decltype(&function)>(#function)
