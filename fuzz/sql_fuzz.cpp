// The shell's SQL front end on arbitrary scripts: every statement parses or
// fails with a message, and every parsed one runs or fails with a message,
// without a crash, a leak or an object left behind. Statements that read a
// file are parsed but not run, so the fuzzer cannot wander the file system;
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
      if (stmt.source.kind != tabulon::sql::SourceKind::None && stmt.source.path != "-") continue;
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
