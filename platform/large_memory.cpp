#include "platform/large_memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;

size_t rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* allocateLarge(size_t bytes) {
  const size_t size = rounded(bytes ? bytes : 1);
  void* p = std::aligned_alloc(kHugePage, size);
  if (!p) return nullptr;
  madvise(p, size, MADV_HUGEPAGE);  // a hint: without it the pages are ordinary
  std::memset(p, 0, size);
  return p;
}

void freeLarge(void* p, size_t /*bytes*/) { std::free(p); }

}  // namespace platform
