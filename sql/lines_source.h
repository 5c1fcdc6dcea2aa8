// lines('path') and stdin: one row per line in the column `line`, bytes kept
// as they are, without the newline; a last line without one counts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "byte_reader.h"
#include "source.h"

namespace tabulon::sql {

// A reader's bytes cut into lines, in one block that is read into in large
// pieces. Each line of a batch is NUL-terminated in place (the newline's
// byte takes the NUL), so that it reaches a function as it lies. Standard
// input keeps one LineInput for the whole run: a statement that stops early
// leaves the lines after it for the next one.
class LineInput {
 public:
  static constexpr size_t kMaxLineBytes = size_t{1} << 30;

  LineInput(std::unique_ptr<ByteReader> reader, std::string name);

  // The next lines (up to what one block holds) as rows of width 1.
  bool next(Batch &b, std::string *error);
  // Gives back the rows of the last batch from `first` on.
  void unread_from(const Batch &b, size_t first);
  // After the end: a terminal can be read again, so the next statement tries.
  void rearm() { eof_ = false; }
  const std::string &name() const { return name_; }
  bool position(uint64_t *done, uint64_t *total) const { return reader_->position(done, total); }
  // The bytes not yet handed out as lines, then the reader's: for a CSV
  // source on standard input, which cuts records itself.
  ByteReader &bytes() { return bytes_; }

 private:
  class Bytes : public ByteReader {
   public:
    explicit Bytes(LineInput &input) : input_(input) {}
    long read(char *buf, size_t cap, std::string *error) override;

   private:
    LineInput &input_;
  };

  bool fill(std::string *error);

  std::unique_ptr<ByteReader> reader_;
  std::string name_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  int64_t line_ = 0;  // lines handed out so far
  Bytes bytes_{*this};
};

class LinesSource : public Source {
 public:
  // input is borrowed (standard input's outlives the statement) or owned.
  explicit LinesSource(LineInput *input, std::unique_ptr<LineInput> owned = nullptr);
  const std::vector<std::string> &columns() const override { return columns_; }
  bool next(Batch &b, std::string *error) override;
  void unread_from(size_t first) override;
  const std::string &name() const override { return input_->name(); }
  bool position(uint64_t *done, uint64_t *total) const override { return input_->position(done, total); }

 private:
  LineInput *input_;
  std::unique_ptr<LineInput> owned_;
  std::vector<std::string> columns_{"line"};
  const Batch *last_ = nullptr;
};

}  // namespace tabulon::sql
