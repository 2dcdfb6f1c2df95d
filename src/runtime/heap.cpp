/*
 * Trims glibc's heap through malloc_trim, keeping no padding at its top.
 */
#include "runtime/heap.h"

#include <malloc.h>

namespace quorin_agent::runtime {

void return_free_heap_pages() { malloc_trim(0); }

}  // namespace quorin_agent::runtime
