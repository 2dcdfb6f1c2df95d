// Handing freed heap memory back to the system.
#pragma once

namespace quorin_agent::runtime {

// Returns the pages of every free block of malloc's heap to the system. glibc keeps freed memory
// for reuse, and once large blocks (an encoder's pictures, a pipeline's buffers) have been freed
// the heap stays that large; after a session has gone nothing will reuse them soon.
void return_free_heap_pages();

}  // namespace quorin_agent::runtime
