// When a grouping table looks a row up by its exact bytes. While nearly
// every row brings a key not seen before, that look-up finds nothing and
// costs a random read a row: a table then takes rows without it (KeyTable
// as new groups that are merged afterwards, CollatedGroups straight to the
// collation key's index) and looks up again once repeats come back. Rows
// are counted in windows: the table tells of each row whether it repeated a
// key (while it is not looking, whether it probably did), and at a window's
// end asks whether to change.
#pragma once

#include <cstdint>

namespace tabulon::sql {

class RepeatWindow {
 public:
  explicit RepeatWindow(uint64_t rows) : rows_(rows) {}

  bool looking() const { return looking_; }
  // One row; true when it ends a window, after which change() is asked.
  bool row(bool repeat) {
    repeats_ += repeat ? 1 : 0;
    return ++seen_ == rows_;
  }
  // At a window's end: whether looking up stops (repeats fewer than one row
  // in 16) or comes back (more than one in 8 beyond those the table's way of
  // telling them finds by chance, falseRepeats). The gap between the two
  // keeps a table from turning at every window.
  bool change(uint64_t falseRepeats = 0) {
    const bool turn = looking_ ? repeats_ * 16 < seen_ : repeats_ > falseRepeats + seen_ / 8;
    if (turn) looking_ = !looking_;
    seen_ = 0;
    repeats_ = 0;
    return turn;
  }
  // Looking up from now on, whatever comes.
  void look() {
    looking_ = true;
    seen_ = 0;
    repeats_ = 0;
  }
  uint64_t window_rows() const { return rows_; }

 private:
  const uint64_t rows_;
  bool looking_ = true;
  uint64_t seen_ = 0;
  uint64_t repeats_ = 0;
};

}  // namespace tabulon::sql
