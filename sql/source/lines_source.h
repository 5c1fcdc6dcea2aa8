// lines('path') and stdin: one row per line in the column `line`, without the
// line end. Options: newline => 'lf' (the default: lines end at LF, every
// other byte kept, a CR before the LF too) or 'any' (LF, CRLF or a lone CR,
// none of them kept); encoding and invalid as every source takes them. A
// last line without a line end counts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/source/byte_reader.h"
#include "sql/source/line_splitter.h"
#include "sql/source/source.h"

namespace tabulon::sql {

// A reader's bytes cut into lines by a LineSplitter, in one block that is
// read into in large pieces. Each line of a batch is NUL-terminated in place,
// so that it reaches a function as it lies. Standard input keeps one
// LineInput for the whole run: a statement that stops early leaves the lines
// after it for the next one.
class LineInput {
 public:
  // Reads through reader, owned or borrowed (it must outlive the input).
  LineInput(std::unique_ptr<ByteReader> reader, std::string name);
  LineInput(ByteReader &reader, std::string name);

  void set_newline(NewlineMode mode) { splitter_.set_mode(mode); }
  // The next lines (up to what one block holds) as rows of width 1.
  bool next(Batch &b, std::string *error);
  // Gives back the rows of the last batch from `first` on.
  void unread_from(const Batch &b, size_t first);
  // The same bytes in blocks of whole lines, while none were read here.
  std::unique_ptr<LineBlockReader> line_blocks(size_t blockBytes);
  // After the end: a terminal can be read again, so the next statement tries.
  void rearm() { splitter_.rearm(); }
  const std::string &name() const { return name_; }
  bool position(uint64_t *done, uint64_t *total) const { return reader_.position(done, total); }
  // The bytes not yet handed out as lines, then the reader's: for a CSV
  // source on standard input, which cuts records itself and gives back
  // with give_back() what it read past its last record.
  ByteReader &bytes() { return bytes_; }
  void give_back(std::string_view unread, int64_t linesRead) { splitter_.unread_bytes(unread, linesRead); }
  // Bytes read and not yet handed out.
  bool holds_bytes() const { return !splitter_.pending().empty(); }
  std::string_view held_bytes() const { return splitter_.pending(); }
  void drop_held_bytes() { splitter_.drop_pending(); }

 private:
  class Bytes : public ByteReader {
   public:
    explicit Bytes(LineSplitter &splitter) : splitter_(splitter) {}
    long read(char *buf, size_t cap, std::string *error) override {
      return splitter_.read_bytes(buf, cap, error);
    }

   private:
    LineSplitter &splitter_;
  };

  std::unique_ptr<ByteReader> owned_;
  ByteReader &reader_;  // owned_ or the borrowed one
  std::string name_;
  LineSplitter splitter_;
  Bytes bytes_{splitter_};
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
  // A file's lines; standard input's stay with the splitter, which may
  // have to give some back.
  std::unique_ptr<LineBlockReader> line_blocks(size_t blockBytes) override {
    return owned_ ? owned_->line_blocks(blockBytes) : nullptr;
  }

 private:
  LineInput *input_;
  std::unique_ptr<LineInput> owned_;
  std::vector<std::string> columns_{"line"};
  const Batch *last_ = nullptr;
};

}  // namespace tabulon::sql
