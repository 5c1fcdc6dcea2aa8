// A streaming reader of comma- and tab-separated files (RFC 4180) for the
// csv() and tsv() sources. It reads blocks through a ByteReader and hands out
// one record at a time as views into its own block, so that the row loop
// copies nothing and allocates nothing per record once its vectors have grown.
//
// What it reads:
//   - Records end at LF, CRLF or the end of the input (where a last CR is
//     taken for a cut-off CRLF); a CR anywhere else is an ordinary byte.
//     Blank lines are skipped (a writer spells a record of one empty field
//     "" for that reason); the line numbers still count them.
//   - A field that starts with the quote character is quoted: it runs to the
//     next lone quote and may hold separators, record ends and doubled quotes
//     ("" reads as "). After its closing quote comes a separator, a record end
//     or the end of the input; anything else is an error.
//   - A quote inside an unquoted field is an ordinary byte (5" screen), and
//     nothing is trimmed: fields keep their bytes, ill-formed UTF-8 and NULs
//     included. An empty field without quotes reads as NULL, a quoted ""
//     as the empty text (unless empty_is_null is off: both empty texts).
//   - A UTF-8 byte-order mark at the start of the input is skipped.
//   - With a header (the default) the first record names the columns; an
//     empty name becomes cN for its position N. Every column gets a name of
//     its own, as names match without regard to ASCII case: a name keeps its
//     spelling where it first appears, a repeat (a,A,a) and a cN that the
//     header holds already get _2, _3, ..., skipping every name in the
//     header (a,a,a_2 names a, a_3, a_2). Without a header the columns are
//     c1, c2, ... and their number is the first record's. A record with
//     fewer fields than columns is read with the missing ones absent
//     (fields().size() is smaller: the SQL layer reads them as NULL); one with
//     more is an error. An empty input has no columns and no records.
//   - csv: separator ',' and quote '"'. tsv: separator TAB and no quoting,
//     since tab-separated text is written with fields that hold no tabs or
//     newlines and quotes are ordinary text there ("Hi," she said); a file
//     that does quote reads with quote => '"'.
//
// Errors name the input and the line where the bad record starts, as
// "a quoted field has no closing quote (line 7 of 'data.csv')", and come
// after every good record before it. Once next() has failed it keeps failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/source/byte_reader.h"

namespace tabulon::sql {

struct CsvOptions {
  char delimiter = ',';
  bool quoting = true;  // false: no quote character at all
  char quote = '"';
  bool header = true;
  // A record longer than this is an error, so that an unclosed quote on an
  // endless input cannot take all memory.
  size_t max_record_bytes = size_t{1} << 30;
  // An empty field written without quotes reads as NULL (a quoted "" is the
  // empty text); false: both are the empty text.
  bool empty_is_null = true;

  static CsvOptions csv() { return CsvOptions(); }
  static CsvOptions tsv() {
    CsvOptions o;
    o.delimiter = '\t';
    o.quoting = false;
    return o;
  }

  // Set from a user's option text (delim => ';', quote => ''): one ASCII
  // character other than CR and LF, or the two characters \t for a tab; an
  // empty quote turns quoting off. False with *error set ("delim must be
  // one ASCII character, not 'ab'"). check() then rejects a delimiter equal
  // to the quote.
  bool set_delimiter(std::string_view text, std::string *error);
  bool set_quote(std::string_view text, std::string *error);
  bool check(std::string *error) const;
};

// A record's fields: views valid until the reader's next call of next().
// A field that reads as NULL is a view without data (is_null()).
class CsvFields {
 public:
  CsvFields(const std::string_view *data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string_view &operator[](size_t i) const { return data_[i]; }
  bool is_null(size_t i) const { return data_[i].data() == nullptr; }
  const std::string_view *begin() const { return data_; }
  const std::string_view *end() const { return data_ + size_; }

 private:
  const std::string_view *data_;
  size_t size_;
};

class CsvReader {
 public:
  // name is how errors call the input ("data.csv", or "-" for standard
  // input). blockSize is the first block's size; a longer record grows it.
  CsvReader(ByteReader &input, std::string name, CsvOptions options,
            size_t blockSize = size_t{1} << 18);
  // Over whole records already in memory (a block cut at a record start by a
  // CsvBlockReader, the input's end or the byte that makes a record fail),
  // parsed in place: the bytes are the input's from a record start on line
  // firstLine, and records are checked against `columns` columns. There is
  // no header to read; next() gives the records.
  CsvReader(char *bytes, size_t size, std::string name, CsvOptions options, size_t columns,
            int64_t firstLine);
  ~CsvReader();
  CsvReader(const CsvReader &) = delete;
  CsvReader &operator=(const CsvReader &) = delete;

  // Reads up to the first record, so that columns() is known before the
  // first row. False with *error set when the input cannot be read or the
  // header is malformed. next() calls it when it has not been called.
  bool open(std::string *error);
  const std::vector<std::string> &columns() const { return columns_; }

  // The next record: true with fields() and line() set; false at the end
  // (error left empty) or on an error (*error set).
  bool next(std::string *error);
  // The record's fields, at most columns().size(); valid until the next call
  // of next().
  CsvFields fields() const { return CsvFields(fields_.data(), nFields_); }
  // The 1-based line where the record starts.
  int64_t line() const { return recordLine_; }
  // What was read past the records next() handed out (a reader on standard
  // input gives it back for the next statement), and the line ends before it.
  std::string_view unread() const;
  int64_t lines_read() const { return (pending_ ? recordLine_ : nextLine_) - 1; }
  // The line the next record after unread() starts on.
  int64_t unread_line() const { return pending_ ? recordLine_ : nextLine_; }

 private:
  enum class Parse { Record, NeedMore, Error };
  Parse parse_record(const char *begin, const char *end, const char **recordEnd, int64_t *lines);
  Parse parse_quoted(const char *&p, const char *end, int64_t *lines);
  bool refill(std::string *error);
  bool read_record(std::string *error);
  void unescape_fields();
  void add_field(const char *begin, const char *end, bool quoted);
  bool fail(std::string message, std::string *error);

  ByteReader *input_ = nullptr;  // null over a borrowed block
  std::string name_;
  CsvOptions options_;
  std::unique_ptr<char[]> owned_;  // the block, unless the bytes are borrowed
  char *block_ = nullptr;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // the next record starts here
  size_t recordStart_ = 0;  // the last record read starts here
  size_t end_ = 0;    // bytes read end here
  bool eof_ = false;
  bool opened_ = false;
  bool pending_ = false;  // open() has read the first record of a file without a header
  std::string failure_;   // kept: a failed reader keeps failing
  std::vector<std::string> columns_;
  size_t width_ = 0;  // columns_.size(), or the columns of a borrowed block
  // Grown to the widest record so far and never shrunk, so that a record
  // costs no allocation; the first nFields_ are the record's.
  std::vector<std::string_view> fields_;
  size_t nFields_ = 0;
  std::vector<size_t> escaped_;  // fields holding a doubled quote
  int64_t nextLine_ = 1;
  int64_t recordLine_ = 0;
  const char *parseError_ = nullptr;
};

}  // namespace tabulon::sql
