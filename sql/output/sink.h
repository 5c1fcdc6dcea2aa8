// Where a statement's rows go. The output modes are sinks behind this one
// interface; a mode that must see every row before printing (an aligned
// table) keeps them until end().
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql/common/slot.h"
#include "sql/output/output_writer.h"

namespace tabulon::sql {

class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once, before any row.
  virtual void columns(const std::vector<std::string> &names) = 0;
  // One row; its values are valid during the call only.
  virtual void row(const Slot *values, size_t n) = 0;
  // After the last row, also when the statement failed part-way.
  virtual void end() {}
};

// The rows handed to a function one by one: for an operator that reads back
// what a sort gives it.
class RowsTo : public RowSink {
 public:
  explicit RowsTo(std::function<void(const Slot *)> take) : take_(std::move(take)) {}
  void columns(const std::vector<std::string> &) override {}
  void row(const Slot *values, size_t) override { take_(values); }

 private:
  std::function<void(const Slot *)> take_;
};

// How the shell prints a statement's rows.
struct FormatOptions {
  OutputMode mode = OutputMode::List;
  std::string separator = "|";  // list
  std::string null_text;        // how NULL prints
  bool header = false;          // list, csv, tsv: a line of column names before the rows
  size_t max_width = 0;         // table: the widest a line may be; 0 for no limit
  bool flush_rows = false;      // each row to the stream at once (a terminal watching)
};

// The rows of one statement through the writer of the format's mode.
class WriterSink : public RowSink {
 public:
  WriterSink(FILE *out, const FormatOptions &format);
  void columns(const std::vector<std::string> &names) override;
  void row(const Slot *values, size_t n) override;
  void end() override;

  // A write that failed (*error says why); the rows after it were dropped.
  bool failed(std::string *error) const;

 private:
  std::unique_ptr<OutputWriter> writer_;
  std::vector<Cell> cells_;
  struct RealText {
    char chars[kRealChars];
  };
  std::vector<RealText> reals_;  // per column: a REAL's printed form, which its cell views
  bool ok_ = true;
};

}  // namespace tabulon::sql
