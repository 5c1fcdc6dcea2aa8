// A temporary file for what an operator spills: made private to the user
// (0600) in the statement's temporary directory and unlinked at once, so it
// is gone when its descriptor closes, whatever ends the statement (success,
// an error, Ctrl-C, the process exiting). Written once from the start, then
// read back from the start, both through a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tabulon::sql {

class TempFile {
 public:
  // A new file in directory; null with *error ("cannot write to temporary
  // directory 'DIR': REASON") when it cannot be made.
  static std::unique_ptr<TempFile> create(const std::string &directory, size_t bufferBytes,
                                          std::string *error);
  ~TempFile();
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  // Writing. Each answers false with *error once a write has failed.
  bool write(const void *data, size_t n, std::string *error);
  bool write_byte(uint8_t b, std::string *error) { return write(&b, 1, error); }
  // An unsigned number in 7-bit groups, low first.
  bool write_varint(uint64_t v, std::string *error);
  // What is buffered written out; the file can then be read from its start.
  bool finish_writing(std::string *error);
  uint64_t bytes_written() const { return written_; }

  // Reading, after finish_writing(). False at the end (*error empty) or on a
  // failure (*error set).
  bool read(void *data, size_t n, std::string *error);
  bool read_varint(uint64_t *v, std::string *error);
  // Points *data at the next n bytes, valid until the next read; reads
  // through scratch when they straddle the buffer.
  bool read_view(size_t n, std::string *scratch, const char **data, std::string *error);
  // A smaller buffer for reading, as many files are read at once in a merge.
  void set_read_buffer(size_t bytes);

  const std::string &directory() const { return directory_; }

 private:
  TempFile(int fd, std::string directory, size_t bufferBytes);
  bool failed(const char *what, int err, std::string *error);
  bool flush(std::string *error);
  bool refill(std::string *error);

  int fd_;
  std::string directory_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;  // writing: bytes buffered; reading: bytes in the buffer
  size_t at_ = 0;    // reading: the next byte in the buffer
  uint64_t written_ = 0;
  bool reading_ = false;
};

}  // namespace tabulon::sql
