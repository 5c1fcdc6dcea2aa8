// The shell's SQL front end on arbitrary scripts: every statement parses or
// fails with a message, and every parsed one runs or fails with a message,
// without a crash, a leak or an object left behind. Statements that read a
// file (at any depth) are parsed but not run, so the fuzzer cannot wander the file system;
// FROM stdin (and csv('-'), tsv('-')) read a few fixed lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "sql/parse/parser.h"
#include "sql/session.h"

namespace {

using tabulon::sql::Expr;
using tabulon::sql::SelectStatement;
using tabulon::sql::SourceKind;
using tabulon::sql::SourceRef;

bool reads_no_file(const SelectStatement &s);

bool reads_no_file(const Expr *e) {
  if (!e) return true;
  if (e->subquery && !reads_no_file(*e->subquery)) return false;
  for (const auto &a : e->args) {
    if (!reads_no_file(a.get())) return false;
  }
  return true;
}

bool reads_no_file(const SourceRef &ref) {
  switch (ref.kind) {
    case SourceKind::Lines:
    case SourceKind::Csv:
    case SourceKind::Tsv: return ref.path == "-";
    case SourceKind::Subquery: return reads_no_file(*ref.query);
    case SourceKind::SetOperation: return reads_no_file(*ref.query) && reads_no_file(*ref.right);
    case SourceKind::Join:
      return reads_no_file(*ref.join_left) && reads_no_file(*ref.join_right) && reads_no_file(ref.on.get());
    default: return true;
  }
}

// Whether a statement reads stdin and tables of its own only, however deep.
bool reads_no_file(const SelectStatement &s) {
  for (const auto &w : s.with) {
    if (!reads_no_file(*w.query)) return false;
  }
  for (const auto &c : s.columns) {
    if (!reads_no_file(c.expr.get())) return false;
  }
  if (!reads_no_file(s.source) || !reads_no_file(s.where.get()) || !reads_no_file(s.having.get())) return false;
  for (const auto &g : s.group_by) {
    if (!reads_no_file(g.get())) return false;
  }
  for (const auto &o : s.order_by) {
    if (!reads_no_file(o.expr.get())) return false;
  }
  return true;
}

class NullSink : public tabulon::sql::RowSink {
 public:
  void columns(const std::vector<std::string> &) override {}
  void row(const tabulon::sql::Slot *, size_t) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;  // long scripts add nothing but run time
  const std::string script(reinterpret_cast<const char *>(data), size);
  tabulon::Connection conn;
  fuzz_support::open(conn);
  char input[] = "Zucker\n\xC3\x84pfel\nApfel\n\xFF\xFE\n\nlast";
  FILE *in = fmemopen(input, sizeof input - 1, "r");
  if (in == nullptr) fuzz_support::fail("fmemopen failed");
  tabulon::sql::Parser parser(script);
  tabulon::sql::SelectStatement stmt;
  std::string error;
  NullSink sink;
  {
    // Closed before the stream it reads and before the connection's check.
    tabulon::sql::Session session(conn, in);
    for (;;) {
      const tabulon::sql::Parser::Result r = parser.next(&stmt, &error);
      if (r == tabulon::sql::Parser::Result::End) break;
      if (r == tabulon::sql::Parser::Result::Error) {
        if (error.empty()) fuzz_support::fail("a parse error without a message");
        continue;
      }
      if (!reads_no_file(stmt)) continue;
      error.clear();
      if (!session.execute(stmt, sink, &error) && error.empty()) {
        fuzz_support::fail("a failed statement without a message");
      }
    }
  }
  std::fclose(in);
  fuzz_support::close_and_check(conn);
  return 0;
}
