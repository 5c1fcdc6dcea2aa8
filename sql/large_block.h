// Memory for the blocks that GROUP BY, DISTINCT and ORDER BY fill row after
// row. A block of some megabytes is asked for in the kernel's huge pages,
// where the kernel grants them on request: its first touch then costs one
// fault per 2 MiB instead of one per 4 KiB, which over tens of megabytes is
// a good part of a grouping's time. Smaller blocks stay in ordinary pages,
// so that a small table stays small.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

namespace tabulon::sql {

constexpr size_t kHugePageBytes = size_t{2} << 20;

struct LargeBlockFree {
  void operator()(void *p) const noexcept { std::free(p); }
};

// Nothing in it is destroyed: its objects must not need that.
template <typename T>
using LargeBlock = std::unique_ptr<T[], LargeBlockFree>;

// Room for n objects of T, not constructed: the owner constructs each as it
// comes into use, so that a block is touched only as far as it is filled.
template <typename T>
LargeBlock<T> allocate_large_block(size_t n) {
  static_assert(std::is_trivially_destructible_v<T>, "a large block destroys nothing");
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(T);
  void *p;
  if (bytes >= kHugePageBytes) {
    const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    p = std::aligned_alloc(kHugePageBytes, rounded);
    // Only a hint: where huge pages are off it changes nothing.
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (!p) throw std::bad_alloc();
  return LargeBlock<T>(static_cast<T *>(p));
}

}  // namespace tabulon::sql
