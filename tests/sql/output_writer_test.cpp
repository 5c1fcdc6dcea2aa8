// The output modes: each as a table of (rows, expected output), the display
// width they align by, JSON read back by a parser over the fuzz corpora, and
// a write that fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/value.h"
#include "sql/source/csv_reader.h"
#include "sql/output/display_width.h"
#include "sql/output/output_writer.h"

namespace {

using tabulon::sql::ValueType;
using tabulon::sql::Cell;
using tabulon::sql::DisplayWidth;
using tabulon::sql::OutputMode;
using tabulon::sql::OutputOptions;

using Row = std::vector<Cell>;

// Rows through a writer into memory; "ERROR: reason" when a call fails.
std::string render(OutputMode mode, const OutputOptions &options,
                   const std::vector<std::string> &names, const std::vector<Row> &rows) {
  // open_memstream allocates the buffer and moves it as it grows; buf and size are only up to date
  // after a flush or the close, and the caller frees the buffer.
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  if (f == nullptr) return "ERROR: open_memstream";
  std::string failure;
  {
    // The inner block ends the writer's life before its stream is closed, and copies the error
    // text out while the writer still exists.
    auto w = tabulon::sql::make_output_writer(mode, options, f);
    bool ok = w->begin(names);
    // Once a call has failed the later ones are skipped, so the error reported is that of the
    // first failure.
    for (const Row &r : rows) ok = ok && w->row(r);
    ok = ok && w->finish();
    if (!ok) failure = "ERROR: " + w->error();
  }
  std::fclose(f);
  // Built with the length, as the output may hold NUL bytes. It is read after fclose, which brings
  // buf and size up to date.
  std::string out(buf, size);
  std::free(buf);
  // On a failure whatever was already written is dropped, so a case expects either the full output
  // or the error, never a mix.
  return failure.empty() ? out : failure;
}

// A C string ends at its first NUL, so a text with a NUL inside has to come as a std::string built
// with its length, as in std::string("a\0b", 3).
Cell T(const char *s) { return Cell::of_text(s); }
Cell T(const std::string &s) { return Cell::of_text(s); }
Cell I(int64_t v) { return Cell::of_integer(v); }
const Cell N = Cell::null();

// Sets just these three options and leaves the others at their defaults; tests that need crlf or
// max_width change them on the returned copy.
OutputOptions with(bool header, std::string null_text = "", std::string separator = "|") {
  OutputOptions o;
  o.header = header;
  o.null_text = std::move(null_text);
  o.separator = std::move(separator);
  return o;
}

// One rendering and its complete expected output, compared byte for byte, record ends included.
struct ModeCase {
  const char *what;
  OutputOptions options;
  std::vector<std::string> names;
  std::vector<Row> rows;
  std::string expected;
};

void check(OutputMode mode, const std::vector<ModeCase> &cases) {
  for (const ModeCase &c : cases) {
    EXPECT_EQ(render(mode, c.options, c.names, c.rows), c.expected)
        << tabulon::sql::output_mode_name(mode) << ": " << c.what;
  }
}

// Texts that trip up one mode or another.
const std::string kIllFormed = "a\xFF" "b\xE2\x82" "c\xED\xA0\x80";  // stray, truncated, surrogate

// Fields are joined without any quoting, so "x|y" next to another field reads like two fields. The
// header waits for the first row, and a result without rows prints nothing at all. The smallest
// integer is spelled as a subtraction because 9223372036854775808 does not fit a signed 64-bit
// literal.
TEST(OutputWriter, ListIsTheShellsPlainOutput) {
  check(OutputMode::List, {
      {"fields joined, no quoting", with(false), {"a", "b"},
       {{T("x|y"), T("say \"hi\"")}, {T("two\nlines"), T("")}},
       "x|y|say \"hi\"\ntwo\nlines|\n"},
      {"NULL as the null text, integers in decimal", with(false, "NULL"), {"a", "b", "c"},
       {{N, I(-9223372036854775807 - 1), I(42)}},
       "NULL|-9223372036854775808|42\n"},
      {"header before the first row", with(true, "", "\t"), {"line", "up"},
       {{T("Straße"), T("STRASSE")}, {T("Öl"), T("ÖL")}},
       "line\tup\nStraße\tSTRASSE\nÖl\tÖL\n"},
      {"no rows, no header", with(true), {"line"}, {}, ""},
      {"bytes as they came", with(false), {"x"}, {{T(kIllFormed)}}, kIllFormed + "\n"},
  });
}

// A NULL prints as an unquoted empty field and an empty text as "", which keeps them apart in the
// output. A lone NULL in a one-column record is the exception: it is quoted too, since the record
// would otherwise be a blank line. Unlike in list mode, the header is printed even when there are
// no rows.
TEST(OutputWriter, CsvQuotesWhatNeedsIt) {
  check(OutputMode::Csv, {
      {"plain fields", with(true), {"a", "b"}, {{T("x"), I(1)}}, "a,b\r\nx,1\r\n"},
      {"separator, quote, CR, LF quoted; quotes doubled", with(false), {"a", "b", "c", "d"},
       {{T("x,y"), T("say \"hi\""), T("cr\rhere"), T("lf\nhere")}},
       "\"x,y\",\"say \"\"hi\"\"\",\"cr\rhere\",\"lf\nhere\"\r\n"},
      {"NULL empty and unquoted, empty text quoted", with(false), {"a", "b", "c"},
       {{N, T(""), T(" spaced ")}}, ",\"\", spaced \r\n"},
      {"null text, quoted when it needs it", with(false, "a,b"), {"a"}, {{N}}, "\"a,b\"\r\n"},
      {"tab, pipe and ill-formed bytes need no quotes", with(false), {"a"},
       {{T("t\tp|" + kIllFormed)}}, "t\tp|" + kIllFormed + "\r\n"},
      {"header names quoted alike", with(true), {"x,y", "q\""}, {}, "\"x,y\",\"q\"\"\"\r\n"},
      {"only a quote", with(false), {"a"}, {{T("\"")}}, "\"\"\"\"\r\n"},
      {"a record of one empty field is not a blank line", with(false), {"a"}, {{N}},
       "\"\"\r\n"},
  });
  OutputOptions lf = with(false);
  // This changes the record end alone: the LF inside the field is still quoted and kept as it is.
  lf.crlf = false;
  check(OutputMode::Csv, {{"LF records when asked", lf, {"a"}, {{T("x\ny")}, {I(2)}},
                           "\"x\ny\"\n2\n"}});
}

// A quote matters only at the start of a field: 5" screen stays as it is, while a text that opens
// with a quote is wrapped and its inner quotes doubled. NULL and empty text look the same here,
// and both become "" when they are the only field of a record.
TEST(OutputWriter, TsvQuotesOnlyWhereItMust) {
  check(OutputMode::Tsv, {
      {"plain", with(true), {"a", "b"}, {{T("x,y"), I(7)}}, "a\tb\nx,y\t7\n"},
      {"tab, CR, LF and a leading quote quoted; an inner quote is text", with(false),
       {"a", "b", "c", "d"}, {{T("t\tab"), T("5\" screen"), T("l\r\nf"), T("\"Hi,\" she said")}},
       "\"t\tab\"\t5\" screen\t\"l\r\nf\"\t\"\"\"Hi,\"\" she said\"\n"},
      {"NULL and empty text both empty", with(false), {"a", "b"}, {{N, T("")}}, "\t\n"},
      {"a record of one empty field is not a blank line", with(false), {"a"}, {{N}, {T("")}},
       "\"\"\n\"\"\n"},
  });
}

TEST(OutputWriter, JsonIsAnArrayOfObjects) {
  // The lengths put the special byte at the edges of 16 and 32: after 15 letters the two bytes of
  // ä are the 16th and 17th, after 31 letters the quote is the 32nd. For the names x, x, x_2, x
  // the second column takes x_2, so the real x_2 has to become x_2_2 and the last x goes on to
  // x_3.
  check(OutputMode::Json, {
      {"types", with(false), {"t", "i", "n"}, {{T("x"), I(-3), N}, {T(""), I(0), N}},
       "[{\"t\":\"x\",\"i\":-3,\"n\":null},\n{\"t\":\"\",\"i\":0,\"n\":null}]\n"},
      {"no rows", with(false), {"a"}, {}, "[]\n"},
      {"escapes", with(false), {"s"}, {{T(std::string("q\" b\\ \b\f\n\r\t \x01\x1F\x7F"))}},
       "[{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7F\"}]\n"},
      {"NUL inside a text", with(false), {"s"}, {{T(std::string("a\0b", 3))}},
       "[{\"s\":\"a\\u0000b\"}]\n"},
      {"ill-formed: one U+FFFD per maximal subpart", with(false), {"s"}, {{T(kIllFormed)}},
       "[{\"s\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}]\n"},
      {"well-formed text kept, line separator too", with(false), {"s"},
       {{T("Straße 日本 👩‍👩‍👧 \u2028")}}, "[{\"s\":\"Straße 日本 👩‍👩‍👧 \u2028\"}]\n"},
      {"an ill-formed first row, then plain ones", with(false), {"s"}, {{T("\xFF")}, {T("ok")}},
       "[{\"s\":\"\xEF\xBF\xBD\"},\n{\"s\":\"ok\"}]\n"},
      {"sequences across the sixteenth and thirty-second byte", with(false), {"s"},
       {{T(std::string(15, 'a') + "ä")}, {T(std::string(31, 'b') + "ö")},
        {T(std::string(30, 'c') + "\xC3")}, {T(std::string(31, 'd') + "\"")}},
       "[{\"s\":\"" + std::string(15, 'a') + "ä\"},\n{\"s\":\"" + std::string(31, 'b') +
           "ö\"},\n{\"s\":\"" + std::string(30, 'c') + "\xEF\xBF\xBD\"},\n{\"s\":\"" +
           std::string(31, 'd') + "\\\"\"}]\n"},
      {"repeated names get a suffix", with(false), {"x", "x", "x_2", "x"},
       {{I(1), I(2), I(3), I(4)}}, "[{\"x\":1,\"x_2\":2,\"x_2_2\":3,\"x_3\":4}]\n"},
      {"names that print alike count as alike", with(false), {"\xFF", "\xFE", "k\"\n"},
       {{I(1), I(2), I(3)}},
       "[{\"\xEF\xBF\xBD\":1,\"\xEF\xBF\xBD_2\":2,\"k\\\"\\n\":3}]\n"},
  });
}

// 200,000 columns of one row: every key is unique and the one the scheme
// gives, however many names repeat or collide with a suffix another gets.
TEST(OutputWriter, JsonKeysOfManyColumns) {
  // Trying the suffixes from 2 again for every column would take about twenty billion lookups when
  // all names are equal, so the scheme has to remember where it stopped for a name.
  constexpr size_t kColumns = 200000;
  // Both functions take the column's index, so names and expected keys are computed on the fly;
  // std::function lets lambdas of different types share one array.
  struct Shape {
    const char *what;
    std::function<std::string(size_t)> name;  // of column i
    std::function<std::string(size_t)> key;   // the key it gets
  };
  // In the last shape columns 0 to 9 hold y_2 to y_11 and column 10 is the first plain y, so
  // column 11 finds the suffixes up to 11 taken and gets y_12.
  const Shape shapes[] = {
      {"distinct names", [](size_t i) { return "k" + std::to_string(i); },
       [](size_t i) { return "k" + std::to_string(i); }},
      {"one name", [](size_t) { return std::string("x"); },
       [](size_t i) { return i == 0 ? std::string("x") : "x_" + std::to_string(i + 1); }},
      // x, x_2, x, x_2, ...: each later x skips the x_2 that is taken, and
      // each later x_2 gets x_2_2, x_2_3, ...
      {"a name and its first suffix in turn", [](size_t i) { return i % 2 ? std::string("x_2") : std::string("x"); },
       [](size_t i) {
         // The columns go in pairs of x and x_2. Pair 0 keeps both names; in pair 1 the x skips
         // the taken x_2 and becomes x_3, hence pair + 2, while the x_2 becomes x_2_2, hence pair
         // + 1.
         const size_t pair = i / 2;
         if (i % 2 == 0) return pair == 0 ? std::string("x") : "x_" + std::to_string(pair + 2);
         return pair == 0 ? std::string("x_2") : "x_2_" + std::to_string(pair + 1);
       }},
      {"names that are another's suffix, first", [](size_t i) { return i < 10 ? "y_" + std::to_string(i + 2) : std::string("y"); },
       [](size_t i) { return i < 10 ? "y_" + std::to_string(i + 2) : i == 10 ? std::string("y") : "y_" + std::to_string(i + 1); }},
  };
  for (const Shape &shape : shapes) {
    std::vector<std::string> names;
    Row row;
    std::string expected = "[{";
    for (size_t i = 0; i < kColumns; ++i) {
      names.push_back(shape.name(i));
      row.push_back(I(static_cast<int64_t>(i)));
      // The value is the column's own index, so a key that landed on the wrong column shows as
      // well.
      expected += (i ? ",\"" : "\"") + shape.key(i) + "\":" + std::to_string(i);
    }
    expected += "}]\n";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes long, on a
    // failure.
    EXPECT_TRUE(render(OutputMode::Json, with(false), names, {row}) == expected) << shape.what;
  }
}

// A line feed inside a text is escaped, so a row stays on one line. Without rows the output is
// empty, where json mode prints [].
TEST(OutputWriter, NdjsonIsAnObjectPerLine) {
  check(OutputMode::Ndjson, {
      {"rows", with(false), {"a", "b"}, {{T("x\ny"), N}, {I(5), T("\xC3")}},
       "{\"a\":\"x\\ny\",\"b\":null}\n{\"a\":5,\"b\":\"\xEF\xBF\xBD\"}\n"},
      {"no rows print nothing", with(false), {"a"}, {}, ""},
  });
}

// What is printed for every mode when the file cannot take it.
TEST(OutputWriter, AFailedWriteIsReportedWithItsReason) {
  for (OutputMode mode : {OutputMode::List, OutputMode::Csv, OutputMode::Tsv, OutputMode::Json,
                          OutputMode::Ndjson, OutputMode::Table, OutputMode::Markdown}) {
    // Opening /dev/full works and writes to it fail with "no space left", but stdio buffers them,
    // so the error shows only once a buffer is handed to the system.
    FILE *full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
    auto w = tabulon::sql::make_output_writer(mode, OutputOptions(), full);
    bool ok = w->begin({"line"});
    const std::string word(100, 'w');
    // Up to 500,000 bytes of text, meant to outgrow the buffers on the way; the loop stops at the
    // first row that is refused.
    for (int i = 0; i < 5000 && ok; ++i) ok = w->row({Cell::of_text(word)});
    // A writer that has held its output back until now must meet the failure here at the latest.
    ok = ok && w->finish();
    EXPECT_FALSE(ok) << tabulon::sql::output_mode_name(mode);
    EXPECT_EQ(w->error(), "cannot write the output: No space left on device")
        << tabulon::sql::output_mode_name(mode);
    // The state is sticky: a caller that missed one failed call still gets false from the next
    // row.
    EXPECT_FALSE(w->row({Cell::of_text("x")})) << "a failed writer stays failed";
    std::fclose(full);
  }
}

// A terminal watching a long statement sees each row as it comes.
TEST(OutputWriter, FlushRowsHandsEachRowOver) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  ASSERT_NE(f, nullptr);
  // Both rounds share one stream. If finish() of the first round left its row in a buffer, that
  // row would turn up in the second round's slice.
  for (bool flushRows : {false, true}) {
    OutputOptions o;
    o.flush_rows = flushRows;
    auto w = tabulon::sql::make_output_writer(OutputMode::Ndjson, o, f);
    ASSERT_TRUE(w->begin({"a"}));
    // The stream updates size only when it is flushed, so a row still sitting in the writer's or
    // in stdio's buffer leaves it unchanged.
    const size_t before = size;
    ASSERT_TRUE(w->row({Cell::of_integer(1)}));
    // The address is worked out after the row was written, as the buffer may have moved while
    // growing; only the offset is kept from before.
    EXPECT_EQ(std::string(buf + before, size - before), flushRows ? "{\"a\":1}\n" : "")
        << "flush_rows " << flushRows;
    ASSERT_TRUE(w->finish());
  }
  std::fclose(f);
  std::free(buf);
}

// begin() fixes the number of columns, and a row of another length is refused with both counts in
// the message rather than filled up or cut.
TEST(OutputWriter, MisuseIsAnErrorNotACrash) {
  OutputOptions o;
  EXPECT_EQ(render(OutputMode::Csv, o, {"a", "b"}, {{T("x")}}),
            "ERROR: a row of 1 values for 2 columns");
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  ASSERT_NE(f, nullptr);
  {
    auto w = tabulon::sql::make_output_writer(OutputMode::Json, o, f);
    // begin() was never called, so there are no columns to match the row against and the call
    // order itself is the error.
    EXPECT_FALSE(w->row({Cell::of_text("x")}));
    EXPECT_EQ(w->error(), "a row outside begin() and finish()");
  }
  std::fclose(f);
  std::free(buf);
}

// Names go both ways between text and mode. Parsing is exact: upper case and a trailing space are
// refused, although the newline modes accept any case.
TEST(OutputWriter, ModeNames) {
  const std::pair<const char *, OutputMode> known[] = {
      {"list", OutputMode::List},     {"csv", OutputMode::Csv},       {"tsv", OutputMode::Tsv},
      {"json", OutputMode::Json},     {"ndjson", OutputMode::Ndjson}, {"table", OutputMode::Table},
      {"markdown", OutputMode::Markdown}};
  for (const auto &[name, mode] : known) {
    OutputMode got = OutputMode::List;
    EXPECT_TRUE(tabulon::sql::parse_output_mode(name, &got)) << name;
    EXPECT_EQ(got, mode) << name;
    EXPECT_STREQ(tabulon::sql::output_mode_name(mode), name);
  }
  OutputMode got;
  for (const char *bad : {"", "CSV", "box", "json "}) {
    EXPECT_FALSE(tabulon::sql::parse_output_mode(bad, &got)) << bad;
  }
}

}  // namespace

namespace {

// Width goes by what is drawn as one unit, not by code point: four people joined by ZWJ take 2
// cells, where adding them up would give 8, and two regional indicators make one flag of 2. Marks,
// joiners and the soft hyphen add nothing, and a variation selector can change the width of its
// base, as U+2764 goes from 1 to 2 with U+FE0F.
TEST(DisplayWidth, CellsATerminalGivesEachText) {
  // shownCells: made visible, a text that opens with a mark or a joiner
  // stands on a no-break space (SIZE_MAX: as cells).
  const struct {
    const char *text;
    size_t cells;
    size_t shownCells = SIZE_MAX;
  } cases[] = {
      {"", 0},
      {"Straße", 6},
      {"日本語", 6},                                // wide
      {"ＡＢ", 4},                                  // fullwidth
      {"ｱｲ", 2},                                    // halfwidth katakana
      {"e\u0301te\u0301", 3},                       // combining acute
      {"a\u0301\u0323\u0302", 1},                   // several marks on one base
      {"\u20DD", 0, 1},                             // enclosing mark alone
      {"a\u200Bb\u00AD\u2060c", 3},                 // zero-width space, soft hyphen, word joiner
      {"\u200D", 0, 1},                             // ZWJ alone
      {"한국", 4},                                  // precomposed syllables
      {"\u1112\u1161\u11AB", 2},                    // the same syllable as jamo
      {"😀", 2},
      {"👍🏽", 2},                                  // with a skin tone modifier
      {"👩\u200D👩\u200D👧\u200D👦", 2},            // family ZWJ sequence
      {"🏳\uFE0F\u200D🌈", 2},                      // rainbow flag
      {"🇩🇪🇯🇵", 4},                                // two flags
      {"\u2764\uFE0F", 2},                          // text-default emoji asked as emoji
      {"\u2764", 1},                                // and as text
      {"x\uFE0Ey", 2},                              // a variation selector on a letter
      {"\xE2\x90\x8A", 1},                          // the picture of LF
      {"क्षि", 3},                                  // conjunct and spacing vowel sign
      {"\u261D\U0001F3FD", 2},                       // text-default base with a modifier
      {"\u2764\uFE0E", 1},                            // text presentation asked for
  };
  // One object measures every text in turn, so a result must not depend on the text before it.
  DisplayWidth measure;
  for (const auto &c : cases) {
    EXPECT_EQ(measure.width(c.text), c.cells) << c.text;
    tabulon::sql::OutputBuffer shown;
    // The return value counts the cells of the form just written, which can differ from width() of
    // the input: a lone ZWJ has width 0 but takes 1 cell once visible.
    EXPECT_EQ(measure.append_visible(c.text, shown), c.shownCells == SIZE_MAX ? c.cells : c.shownCells)
        << c.text << " made visible";
  }
}

// A C0 control becomes the picture at U+2400 plus its code, so LF, 0x0A, turns into U+240A; DEL
// becomes U+2421. U+0085 is well formed but has the replacement character as its visible form, and
// the line and paragraph separators both show as U+2424, so a cell cannot break its line.
TEST(DisplayWidth, VisibleFormShowsWhatATerminalWouldNot) {
  const struct {
    std::string bytes;
    // Puts a backslash before each pipe, as a Markdown cell needs; without it a pipe passes
    // through unchanged.
    bool escapePipe;
    std::string shown;
  } cases[] = {
      {"plain text", false, "plain text"},
      {"a\nb\rc\td", false, "a\u240Ab\u240Dc\u2409d"},
      {std::string("\0\x1B\x7F", 3), false, "\u2400\u241B\u2421"},
      {"\xC2\x85|\u2028\u2029", false, "\uFFFD|\u2424\u2424"},
      {kIllFormed, false, "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", false, "\uFFFD"},          // a truncated emoji is one subpart
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},        // overlong: two
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"a|b", true, "a\\|b"},
      {"日本\u0301", false, "日本\u0301"},
  };
  DisplayWidth measure;
  for (const auto &c : cases) {
    tabulon::sql::OutputBuffer out;
    const size_t cells = measure.append_visible(c.bytes, out, c.escapePipe);
    EXPECT_EQ(out.view(), c.shown) << c.bytes;
    // The returned count has to equal the width of the shown text, an added backslash included, so
    // that padding can rely on it without measuring again.
    EXPECT_EQ(cells, measure.width(c.shown)) << c.bytes;
  }
}

// The ellipsis counts against the maximum: "abcdef" in 5 cells keeps four letters, in 6 it is not
// cut at all, and in 0 nothing is written, not even the ellipsis.
TEST(DisplayWidth, CutsAtClusterBoundariesWithAnEllipsis) {
  const struct {
    const char *text;
    size_t max;
    const char *fitted;
    size_t cells;
  } cases[] = {
      {"abcdef", 6, "abcdef", 6},
      {"abcdef", 5, "abcd…", 5},
      {"abcdef", 1, "…", 1},
      {"abcdef", 0, "", 0},
      {"日本語", 5, "日本…", 5},
      {"日本語", 4, "日…", 3},                            // a wide character is never split
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…", 2},        // marks stay with their base
      {"👩\u200D👩\u200D👧abc", 3, "👩\u200D👩\u200D👧…", 3},  // a ZWJ sequence stays whole
      {"👩\u200D👩\u200D👧abc", 2, "…", 1},
      {"🇩🇪🇯🇵", 3, "🇩🇪…", 3},                            // flags by pairs
  };
  DisplayWidth measure;
  for (const auto &c : cases) {
    tabulon::sql::OutputBuffer out;
    // The result can be below the maximum: in 4 cells 日本 would leave no room for the ellipsis, so
    // 日 and the ellipsis take 3, and an aligned column has to pad the missing cell.
    EXPECT_EQ(measure.append_fitted(c.text, c.max, out), c.cells) << c.text << " in " << c.max;
    EXPECT_EQ(out.view(), c.fitted) << c.text << " in " << c.max;
  }
}

}  // namespace

namespace {

// Names and rows shared by the table and the Markdown test, so a change here alters the expected
// grids of both.
const std::vector<std::string> kGridNames = {"word", "n", "note"};
// The middle column mixes integers with a NULL and is still set to the right in the expected
// grids, header and NULL included.
const std::vector<Row> kGridRows = {
    {T("Straße"), I(7), N},
    {T("日本語"), I(-12), T("a|b\tc\nd")},
    {T("e\u0301te\u0301"), N, T("👩\u200D👩\u200D👧 🇩🇪 👍🏽")},
    {T("\xFF\xC3"), I(1234567), T("a rather long note that goes on")},
};

// Column widths come from the visible form of the cells, measured in cells, not bytes. A result
// without rows still gets its frame and header.
TEST(OutputWriter, TableAlignsByDisplayWidth) {
  OutputOptions o = with(false, "NULL");
  OutputOptions narrow = o;
  // The frame of three columns takes 10 cells, four bars and six spaces, which leaves 20 for text.
  // The first two columns keep their 6 and 7, and the note column shrinks from 31 to 7.
  narrow.max_width = 30;
  OutputOptions tiny = o;
  // Two columns of one cell each already need 9 cells with their frame, so here the limit is
  // exceeded: a column never goes below one cell and none is dropped.
  tiny.max_width = 5;
  check(OutputMode::Table, {
      {"wide, combining, emoji, controls, ill-formed; integers to the right", o, kGridNames,
       kGridRows,
       "┌────────┬─────────┬─────────────────────────────────┐\n"
       "│ word   │       n │ note                            │\n"
       "├────────┼─────────┼─────────────────────────────────┤\n"
       "│ Straße │       7 │ NULL                            │\n"
       "│ 日本語 │     -12 │ a|b␉c␊d                         │\n"
       "│ e\u0301te\u0301    │    NULL │ 👩\u200D👩\u200D👧 🇩🇪 👍🏽                        │\n"
       "│ \uFFFD\uFFFD     │ 1234567 │ a rather long note that goes on │\n"
       "└────────┴─────────┴─────────────────────────────────┘\n"},
      {"the widest column cut to fit the width", narrow, kGridNames, kGridRows,
       "┌────────┬─────────┬─────────┐\n"
       "│ word   │       n │ note    │\n"
       "├────────┼─────────┼─────────┤\n"
       "│ Straße │       7 │ NULL    │\n"
       "│ 日本語 │     -12 │ a|b␉c␊d │\n"
       "│ e\u0301te\u0301    │    NULL │ 👩\u200D👩\u200D👧 🇩🇪 … │\n"
       "│ \uFFFD\uFFFD     │ 1234567 │ a rath… │\n"
       "└────────┴─────────┴─────────┘\n"},
      {"too narrow for anything: one cell a column", tiny, {"ab", "c"}, {{T("日本"), I(5)}},
       "┌───┬───┐\n"
       "│ … │ c │\n"
       "├───┼───┤\n"
       "│ … │ 5 │\n"
       "└───┴───┘\n"},
      {"no rows: the header alone", o, {"a", "bb"}, {},
       "┌───┬────┐\n"
       "│ a │ bb │\n"
       "├───┼────┤\n"
       "└───┴────┘\n"},
  });
}

// A cell's text shows as itself once rendered: each markup character gets a
// backslash, other punctuation stays as it is.
TEST(OutputWriter, MarkdownEscapesMarkup) {
  // Renders a single cell and peels the grid off again, so that the expectations below name only
  // the escaped text.
  auto cell = [](const std::string &text) {
    const std::string out = render(OutputMode::Markdown, with(false), {"s"}, {{T(text)}});
    const size_t row = out.find('\n', out.find('\n') + 1) + 1;  // past the header and the rule
    // Takes off two bytes in front and three behind; the padding that is left goes in the loop
    // below, so a text ending in spaces could not be checked through this helper.
    std::string shown = out.substr(row + 2, out.size() - row - 2 - 3);  // without "| " and " |\n"
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    return shown;
  };
  // A backslash in the text is escaped like other markup: x\|y becomes x\\\|y, so it cannot join
  // up with a backslash that was added. The ampersand is escaped too, which keeps &amp; from
  // turning into a plain ampersand.
  const struct {
    const char *text;
    const char *shown;
  } rows[] = {
      {"x\\|y", "x\\\\\\|y"},
      {"*bold* _em_ `code`", "\\*bold\\* \\_em\\_ \\`code\\`"},
      {"[link](u) ![img](v)", "\\[link\\](u) \\!\\[img\\](v)"},
      {"<b>&amp;</b> ~~gone~~", "\\<b\\>\\&amp;\\</b\\> \\~\\~gone\\~\\~"},
      {"# 1. + - {x}", "\\# 1. \\+ \\- \\{x\\}"},
      {"Berlin, Mitte: 'a' (b); \"c\" 50% $5 a=b? @x ^y /z", "Berlin, Mitte: 'a' (b); \"c\" 50% $5 a=b? @x ^y /z"},
      {"a long text past thirty-two bytes, with_one mark", "a long text past thirty\\-two bytes, with\\_one mark"},
  };
  for (const auto &row : rows) EXPECT_EQ(cell(row.text), row.shown) << row.text;
  // Every ASCII punctuation character, in short and long texts and at every
  // place in an eight-byte step, is escaped exactly when it is markup.
  const std::string markup = "\\`*_~[]<>!&|#+-{}";
  // From '!' to '~', the printable ASCII characters without the space; letters and digits are
  // skipped.
  for (int c = 0x21; c < 0x7F; ++c) {
    if (std::isalnum(c)) continue;
    // The lengths fall just before, on and after multiples of 8 and around 32, so the character
    // lands at the start, middle and end of a step, with both short and long rests behind it.
    for (size_t before : {0, 1, 5, 7, 8, 9, 31, 33, 40}) {
      for (size_t after : {0, 1, 3, 8, 12}) {
        const std::string text = std::string(before, 'a') + static_cast<char>(c) + std::string(after, 'b');
        const std::string escape = markup.find(static_cast<char>(c)) != std::string::npos ? "\\" : "";
        EXPECT_EQ(cell(text), std::string(before, 'a') + escape + static_cast<char>(c) + std::string(after, 'b'))
            << "'" << static_cast<char>(c) << "' after " << before << ", before " << after;
      }
    }
  }
}

// The added backslash counts for the width, so an escaped pipe takes 2 cells when the column is
// padded. A column is at least 3 wide, and an integer column marks its alignment with a colon in
// place of the last dash: "--:". In the long texts the pipe is byte 18, the DEL byte 32 and the
// tab byte 19.
TEST(OutputWriter, MarkdownEscapesPipes) {
  OutputOptions o = with(false, "NULL");
  o.max_width = 10;  // a document is not cut
  check(OutputMode::Markdown, {
      {"aligned, escaped, integers to the right", o, kGridNames, kGridRows,
       "| word   |       n | note                            |\n"
       "| ------ | ------: | ------------------------------- |\n"
       "| Straße |       7 | NULL                            |\n"
       "| 日本語 |     -12 | a\\|b␉c␊d                        |\n"
       "| e\u0301te\u0301    |    NULL | 👩\u200D👩\u200D👧 🇩🇪 👍🏽                        |\n"
       "| \uFFFD\uFFFD     | 1234567 | a rather long note that goes on |\n"},
      {"narrow columns still get a three-dash rule", o, {"a", "|"}, {{I(1), T("")}},
       "|   a | \\|  |\n"
       "| --: | --- |\n"
       "|   1 |     |\n"},
      {"a pipe, DEL or tab past the sixteenth byte still shown for what it is", o, {"s"},
       {{T("abcdefghijklmnopq|r")}, {T("abcdefghijklmnopqrstuvwxyz01234\x7F")}, {T("abcdefghijklmnopqr\t")}},
       "| s                                |\n"
       "| -------------------------------- |\n"
       "| abcdefghijklmnopq\\|r             |\n"
       "| abcdefghijklmnopqrstuvwxyz01234␡ |\n"
       "| abcdefghijklmnopqr␉              |\n"},
  });
}

// Every file of the fuzz corpora as a text value and as a column name: the
// JSON parses, and gives back the text as ICU converts it (U+FFFD for each
// ill-formed subpart); every table line is as wide as the others.
std::vector<std::string> corpus_texts() {
  // Reads two levels: a directory for each corpus and the files in it, while plain files at the
  // top are passed over. The order of a directory listing is not specified, so an index into the
  // result may name another file on another machine.
  std::vector<std::string> texts;
  for (const auto &dir : std::filesystem::directory_iterator(TABULON_FUZZ_CORPORA)) {
    if (!dir.is_directory()) continue;
    for (const auto &file : std::filesystem::directory_iterator(dir.path())) {
      // Binary mode keeps the bytes as they are, ill-formed sequences and CR LF included.
      std::ifstream in(file.path(), std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return texts;
}

TEST(OutputWriter, CorporaReadBackThroughAJsonParser) {
  const std::vector<std::string> texts = corpus_texts();
  // Without this an empty corpus directory would let the loop below pass without having checked
  // anything.
  ASSERT_GT(texts.size(), 50u) << "the fuzz corpora are missing";
  DisplayWidth measure;
  for (const std::string &text : texts) {
    // The trip through UTF-16 puts U+FFFD in place of ill-formed bytes and leaves well-formed text
    // alone, which gives an expected value that does not come from the writer.
    const std::string expected = tabulon::utf16_to_utf8(tabulon::utf8_to_utf16(text));
    // The same name twice forces the suffix: the second column must come back as the converted
    // text followed by _2.
    const std::vector<std::string> names = {text, text, "n"};
    const std::vector<Row> rows = {{T(text), N, I(static_cast<int64_t>(text.size()))}};

    const std::string json = render(OutputMode::Json, OutputOptions(), names, rows);
    // accept() reports bad JSON as false, so the test stops here with the text shown before
    // parse() could throw.
    ASSERT_TRUE(nlohmann::json::accept(json)) << json;
    const nlohmann::json parsed = nlohmann::json::parse(json);
    ASSERT_EQ(parsed.size(), 1u);
    const nlohmann::json &object = parsed[0];
    // The parser keeps one entry for a repeated key, so three entries prove that the three keys
    // differ.
    EXPECT_EQ(object.size(), 3u) << "keys stay apart: " << json;
    ASSERT_TRUE(object.contains(expected)) << json;
    EXPECT_EQ(object[expected], expected);
    EXPECT_TRUE(object[expected + "_2"].is_null()) << json;
    // The count is that of the original bytes, not of the converted text, which can be longer.
    EXPECT_EQ(object["n"], text.size());

    const std::string ndjson = render(OutputMode::Ndjson, OutputOptions(), names, rows);
    // The first line feed must also be the last byte, which rules out a raw one from the text in a
    // key or a value.
    ASSERT_EQ(ndjson.find('\n'), ndjson.size() - 1) << "one line per row: " << ndjson;
    EXPECT_EQ(nlohmann::json::parse(ndjson), object);

    for (OutputMode mode : {OutputMode::Table, OutputMode::Markdown}) {
      std::istringstream lines(render(mode, OutputOptions(), names, rows));
      std::string line;
      ASSERT_TRUE(std::getline(lines, line));
      // The first line sets the measure for the rest. A raw line feed from a text would split a
      // row into pieces, and those would most likely miss this width.
      const size_t first = measure.width(line);
      while (std::getline(lines, line)) {
        EXPECT_EQ(measure.width(line), first) << line;
      }
    }
  }
}

}  // namespace

namespace {

// Serves a text from memory as a source of bytes that never fails. It holds only a view, so the
// text must outlive the reader.
class StringReader : public tabulon::sql::ByteReader {
 public:
  explicit StringReader(std::string_view bytes) : bytes_(bytes) {}
  long read(char *buf, size_t cap, std::string *) override {
    // Once everything is read this is 0, which marks the end of the input. at_ never passes the
    // size, so the subtraction cannot wrap around.
    const size_t n = std::min(cap, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// What the shell's own csv() and tsv() sources read back from csv and tsv
// output: the same rows, NULL as an empty field. The awkward texts and every
// file of the fuzz corpora, a small read block so that records cross blocks.
TEST(OutputWriter, CsvAndTsvReadBackThroughTheShellsReader) {
  std::vector<std::string> texts = {"plain", "", "a,b", "say \"hi\"", "\"Hi,\" she said",
                                    "cr\rlf\n", "\r\n", "tab\there", "\"", " spaced ",
                                    kIllFormed, "日本語 e\u0301 👩\u200D👩\u200D👧"};
  for (const std::string &t : corpus_texts()) texts.push_back(t);
  std::vector<Row> rows;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Every third row, beginning with the first, has a NULL in the last column, and the numbers
    // start at -5 so that negative ones are covered. The first column always carries the text
    // itself.
    rows.push_back({T(texts[i]), I(static_cast<int64_t>(i) - 5), i % 3 == 0 ? N : T(texts[i])});
  }
  tabulon::sql::CsvOptions tsvQuoted = tabulon::sql::CsvOptions::tsv();
  // The TSV writer quotes fields with a tab, CR, LF or leading quote, so the reader has to undo
  // quotes as well.
  tsvQuoted.quoting = true;
  const struct {
    OutputMode mode;
    tabulon::sql::CsvOptions read;
  } cases[] = {{OutputMode::Csv, tabulon::sql::CsvOptions::csv()}, {OutputMode::Tsv, tsvQuoted}};
  for (const auto &c : cases) {
    const char *mode = tabulon::sql::output_mode_name(c.mode);
    const std::string out = render(c.mode, with(true), {"a", "n", "b"}, rows);
    StringReader bytes(out);
    tabulon::sql::CsvReader reader(bytes, "out", c.read, 64);
    std::string error;
    ASSERT_TRUE(reader.open(&error)) << mode << ": " << error;
    // The names come from the header record, which is why the rows were rendered with a header;
    // open() has to succeed before they are looked at.
    EXPECT_EQ(reader.columns(), (std::vector<std::string>{"a", "n", "b"})) << mode;
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_TRUE(reader.next(&error)) << mode << " row " << r << ": " << error;
      const tabulon::sql::CsvFields f = reader.fields();
      ASSERT_EQ(f.size(), 3u) << mode << " row " << r;
      EXPECT_EQ(f[0], texts[r]) << mode << " row " << r;
      EXPECT_EQ(f[1], std::to_string(static_cast<int64_t>(r) - 5)) << mode << " row " << r;
      // A NULL and an empty text both come back as an empty field, so the trip keeps the text but
      // not the difference between the two.
      EXPECT_EQ(f[2], r % 3 == 0 ? std::string() : texts[r]) << mode << " row " << r;
    }
    EXPECT_FALSE(reader.next(&error)) << mode << ": more records than rows";
    // next() gives false at the end and on a failure alike; only the empty error text shows that
    // this was the end.
    EXPECT_EQ(error, "") << mode;
  }
}

}  // namespace
