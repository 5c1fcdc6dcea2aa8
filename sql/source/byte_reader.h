// A source of bytes for the shell's table sources: a file, standard input, or
// a decoder in front of either. Sources read blocks through it and never see
// where the bytes come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tabulon::sql {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to cap bytes into buf. Returns how many (more than 0 while input
  // remains), 0 at the end, or -1 with *error set to a message that names the
  // input and the reason ("'data.txt': Is a directory").
  virtual long read(char *buf, size_t cap, std::string *error) = 0;
  // The bytes read so far and the input's whole size, for a progress line:
  // false when the size is not known (a pipe, a terminal). May be called from
  // another thread while read() runs.
  virtual bool position(uint64_t *done, uint64_t *total) const {
    (void)done;
    (void)total;
    return false;
  }
};

}  // namespace tabulon::sql
