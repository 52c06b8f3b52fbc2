#include "platform/memory.h"

#include <malloc.h>

namespace vexlora::platform {

void use_one_heap_for_all_threads() {
    mallopt(M_ARENA_MAX, 1);
}

}  // namespace vexlora::platform
