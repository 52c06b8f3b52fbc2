#include "platform/memory.h"

namespace vexlora::platform {

// The C runtime's allocator already takes every thread's memory from the one process heap.
void use_one_heap_for_all_threads() {}

}  // namespace vexlora::platform
