// Large arrays that are read at random (lookup tables of many megabytes):
// zero-filled and, from 2 MiB on, aligned to 2 MiB and backed by huge pages
// where the system allows, so that random reads do not spend their time in
// page-table walks. The memory used is the size asked for.
#pragma once
#include <cstddef>

namespace platform {

// Null when the memory cannot be had.
void* allocateLarge(size_t bytes);
void freeLarge(void* p, size_t bytes);

}  // namespace platform
