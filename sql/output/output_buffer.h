// A growable block of output bytes whose small appends stay inline: the
// writers append a few bytes at a time, millions of times.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <string_view>

namespace tabulon::sql {

// Copies n bytes without a call for the short runs that most fields are.
inline char *copy_bytes(char *d, const char *s, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n < 4) {
    for (size_t k = 0; k < n; ++k) d[k] = s[k];
  } else {
    std::memcpy(d, s, n);
  }
  return d + n;
}

class OutputBuffer {
 public:
  explicit OutputBuffer(size_t capacity = 4096)
      : data_(allocate(nullptr, capacity)), end_(data_.get()), cap_(data_.get() + capacity) {}

  // A large block that is filled once and kept (a table's cells): on huge
  // pages where the system gives them on request, since faulting in and
  // clearing small pages one by one costs as much as filling them.
  struct Large {};
  OutputBuffer(size_t capacity, Large)
      : data_(allocate_large(capacity)), end_(data_.get()), cap_(data_.get() + capacity) {}

  size_t size() const { return static_cast<size_t>(end_ - data_.get()); }
  bool empty() const { return end_ == data_.get(); }
  const char *data() const { return data_.get(); }
  char *data() { return data_.get(); }
  std::string_view view() const { return std::string_view(data(), size()); }
  void clear() { end_ = data_.get(); }
  size_t room() const { return static_cast<size_t>(cap_ - end_); }

  // Room for n more bytes at the pointer returned; commit() the end of what
  // was written there.
  char *reserve(size_t n) {
    if (static_cast<size_t>(cap_ - end_) < n) grow(n);
    return end_;
  }
  void commit(char *end) { end_ = end; }

  void append(const char *s, size_t n) { end_ = copy_bytes(reserve(n), s, n); }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(size_t n, char c) {
    std::memset(reserve(n), c, n);
    end_ += n;
  }
  OutputBuffer &operator+=(char c) {
    *reserve(1) = c;
    ++end_;
    return *this;
  }
  OutputBuffer &operator+=(std::string_view s) {
    append(s);
    return *this;
  }

 private:
  struct Free {
    void operator()(char *p) const { std::free(p); }
  };

  // Through realloc, which moves a large block by remapping its pages rather
  // than copying them: the table modes grow one block to hold every row.
  static char *allocate(char *old, size_t n) {
    char *p = static_cast<char *>(std::realloc(old, n));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }

  static char *allocate_large(size_t n) {
    constexpr size_t kHuge = size_t{2} << 20;
    if (n < kHuge) return allocate(nullptr, n);
    void *p = nullptr;
    if (posix_memalign(&p, kHuge, n) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    madvise(p, n, MADV_HUGEPAGE);  // advice only: small pages when refused
#endif
    return static_cast<char *>(p);
  }

  void grow(size_t n) {
    const size_t used = size();
    const size_t capacity = static_cast<size_t>(cap_ - data_.get());
    size_t wanted = capacity * 2;
    if (wanted < used + n) wanted = used + n;
    char *bigger = allocate(data_.get(), wanted);
    (void)data_.release();  // realloc has taken it over
    data_.reset(bigger);
    end_ = bigger + used;
    cap_ = bigger + wanted;
  }

  std::unique_ptr<char, Free> data_;
  char *end_;
  char *cap_;
};

// Writes n spaces, in steps of sixteen: the room at d must reach n rounded up to sixteen.
inline char *write_spaces(char *d, size_t n) {
  for (size_t k = 0; k < n; k += 16) std::memcpy(d + k, "                ", 16);
  return d + n;
}

}  // namespace tabulon::sql
