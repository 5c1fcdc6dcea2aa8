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
#include <cstring>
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

// A growing array of trivially copyable objects, for the tables a grouping
// appends to row after row. Unlike std::vector's, its blocks past 2 MiB are
// asked for in huge pages, so that a table of millions of entries costs a
// few hundred page faults, not hundreds of thousands.
template <typename T>
class LargeVector {
 public:
  static_assert(std::is_trivially_copyable_v<T>, "a large vector moves its objects by their bytes");
  void push_back(const T &v) {
    if (size_ == capacity_) grow();
    new (data_.get() + size_) T(v);
    ++size_;
  }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T *data() { return data_.get(); }
  const T *data() const { return data_.get(); }
  T &operator[](size_t i) { return data_[i]; }
  const T &operator[](size_t i) const { return data_[i]; }

 private:
  void grow() {
    const size_t n = capacity_ == 0 ? 64 : capacity_ * 2;
    LargeBlock<T> bigger = allocate_large_block<T>(n);
    if (size_ != 0) std::memcpy(static_cast<void *>(bigger.get()), data_.get(), size_ * sizeof(T));
    data_ = std::move(bigger);
    capacity_ = n;
  }
  LargeBlock<T> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tabulon::sql
