// A ByteReader over a string that hands out at most a fixed number of bytes
// per read, so that tests can split every sequence at every place.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "sql/source/byte_reader.h"

namespace tabulon::test_support {

class ChunkedReader : public sql::ByteReader {
 public:
  ChunkedReader(std::string bytes, size_t chunk, long failAfter = -1)
      : bytes_(std::move(bytes)), chunk_(chunk), failAfter_(failAfter) {}

  long read(char *buf, size_t cap, std::string *error) override {
    if (failAfter_ >= 0 && static_cast<long>(pos_) >= failAfter_) {
      *error = "'fixture': Input/output error";
      return -1;
    }
    const size_t n = std::min({cap, chunk_, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string bytes_;
  size_t chunk_;
  long failAfter_;  // fail once this many bytes were read; -1: never
  size_t pos_ = 0;
};

}  // namespace tabulon::test_support
