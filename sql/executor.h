// Runs the shell's SQL statements on a connection. Each function call in a
// statement is one call site of one Statement, so the module's argument cache
// lives for the whole statement (a constant REGEXP pattern compiles once).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "connection.h"
#include "parser.h"

namespace tabulon::sql {

// One value of a result row.
struct Datum {
  ValueType type = ValueType::Null;
  int64_t integer = 0;
  std::string text;  // UTF-8 bytes as they came, for a Text

  static Datum null() { return Datum(); }
  static Datum of_integer(int64_t v) {
    Datum d;
    d.type = ValueType::Integer;
    d.integer = v;
    return d;
  }
  static Datum of_text(std::string bytes) {
    Datum d;
    d.type = ValueType::Text;
    d.text = std::move(bytes);
    return d;
  }
  bool operator==(const Datum &o) const {
    return type == o.type && integer == o.integer && text == o.text;
  }
};

// Receives the rows of one statement.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once, before any row.
  virtual void columns(const std::vector<std::string> &names) = 0;
  virtual void row(const std::vector<Datum> &values) = 0;
};

struct ExecOptions {
  // What FROM stdin reads; null when standard input carries the script itself.
  FILE *stdin_source = stdin;
};

// Runs one statement. On failure returns false with *error set; the rows
// handed to the sink before the failure stay handed.
bool execute(Connection &conn, const SelectStatement &stmt, const ExecOptions &options,
             RowSink &sink, std::string *error);

struct FormatOptions {
  std::string separator = "|";
  std::string null_text;  // how NULL prints
  bool header = false;    // a line of column names before the first row
};

// Prints rows as text lines: fields joined by the separator.
class TextSink : public RowSink {
 public:
  TextSink(FILE *out, const FormatOptions &format) : out_(out), format_(format) {}
  void columns(const std::vector<std::string> &names) override;
  void row(const std::vector<Datum> &values) override;

 private:
  FILE *out_;
  const FormatOptions &format_;
  std::vector<std::string> names_;
  bool header_done_ = false;
  std::string line_;
};

// Runs every statement of a script in order, rows to out, each failure as
// "Error: <message>" on err; a failed statement does not stop the ones after
// it. Returns the number of statements that failed.
int run_script(Connection &conn, std::string_view script, const ExecOptions &options,
               const FormatOptions &format, FILE *out, FILE *err);

}  // namespace tabulon::sql
