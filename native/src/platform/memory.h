#pragma once

namespace vexlora::platform {

// Makes every thread allocate from one shared heap. The program's threads mostly wait for the
// network; heaps of their own would buy no speed and cost each of them resident memory. Call at
// the start of main, before other threads exist.
void use_one_heap_for_all_threads();

}  // namespace vexlora::platform
