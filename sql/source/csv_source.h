// csv('path', ...) and tsv('path', ...): one row per record, its columns
// named by the first record (or c1, c2, ... with header => false). A record
// with fewer fields than columns reads the missing ones as NULL. Options:
// header => true|false, delim => 'c', quote => 'c' (quote => '' turns
// quoting off); encoding and invalid as every source takes them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "sql/parse/ast.h"
#include "sql/source/byte_reader.h"
#include "sql/source/csv_reader.h"
#include "sql/source/lines_source.h"
#include "sql/source/source.h"

namespace tabulon::sql {

class CsvSource : public Source {
 public:
  // Reads through input, which the source owns when owned is set.
  CsvSource(ByteReader &input, std::unique_ptr<ByteReader> owned, std::string name, CsvOptions options);
  // On standard input: reads its bytes() and, when done, gives back what it
  // read past its last record, so that the next statement goes on from there.
  CsvSource(LineInput &standardInput, CsvOptions options);
  ~CsvSource() override;
  // Reads the header. False with *error set.
  bool open(std::string *error) { return reader_.open(error); }
  const std::vector<std::string> &columns() const override { return reader_.columns(); }
  bool next(Batch &b, std::string *error) override;
  std::unique_ptr<CsvBlockReader> csv_blocks(size_t blockBytes) override;
  const std::string &name() const override { return name_; }
  bool position(uint64_t *done, uint64_t *total) const override {
    return owned_ && owned_->position(done, total);
  }

 private:
  // A read error is the statement's "cannot read 'path': reason", as for
  // lines().
  class Reading : public ByteReader {
   public:
    explicit Reading(ByteReader &input) : input_(input) {}
    long read(char *buf, size_t cap, std::string *error) override {
      const long n = input_.read(buf, cap, error);
      if (n < 0) *error = "cannot read " + *error;
      return n;
    }

   private:
    ByteReader &input_;
  };

  std::unique_ptr<ByteReader> owned_;
  LineInput *giveBackTo_ = nullptr;
  Reading reading_;
  std::string name_;
  CsvOptions options_;
  CsvReader reader_;
};

// The options of csv() (tsv: tab) from a statement's name => value list;
// false with *error naming an unknown option and listing the known ones.
bool csv_options(const SourceRef &ref, CsvOptions *out, std::string *error);

}  // namespace tabulon::sql
