#include "platform/host/large_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

void* allocateLarge(size_t bytes) {
  if (bytes < kHugePage) return std::calloc(bytes ? bytes : 1, 1);
  // Aligned, so that every whole 2 MiB of the array can be one huge page;
  // the size is not rounded up, so the memory used is what was asked for.
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, bytes) != 0) return nullptr;
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the pages are ordinary
  std::memset(p, 0, bytes);
  return p;
}

void freeLarge(void* p, size_t /*bytes*/) { std::free(p); }

}  // namespace platform
