// A growable block of output bytes whose small appends stay inline: the
// writers append a few bytes at a time, millions of times.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace tabulon::sql {

class OutputBuffer {
 public:
  explicit OutputBuffer(size_t capacity = 4096)
      : data_(new char[capacity]), end_(data_.get()), cap_(data_.get() + capacity) {}

  size_t size() const { return static_cast<size_t>(end_ - data_.get()); }
  bool empty() const { return end_ == data_.get(); }
  const char *data() const { return data_.get(); }
  std::string_view view() const { return std::string_view(data(), size()); }
  void clear() { end_ = data_.get(); }

  // Room for n more bytes at the pointer returned; commit() the end of what
  // was written there.
  char *reserve(size_t n) {
    if (static_cast<size_t>(cap_ - end_) < n) grow(n);
    return end_;
  }
  void commit(char *end) { end_ = end; }

  void append(const char *s, size_t n) {
    std::memcpy(reserve(n), s, n);
    end_ += n;
  }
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
  void grow(size_t n) {
    const size_t used = size();
    const size_t capacity = static_cast<size_t>(cap_ - data_.get());
    size_t wanted = capacity * 2;
    if (wanted < used + n) wanted = used + n;
    std::unique_ptr<char[]> bigger(new char[wanted]);
    std::memcpy(bigger.get(), data_.get(), used);
    data_ = std::move(bigger);
    end_ = data_.get() + used;
    cap_ = data_.get() + wanted;
  }

  std::unique_ptr<char[]> data_;
  char *end_;
  char *cap_;
};

}  // namespace tabulon::sql
