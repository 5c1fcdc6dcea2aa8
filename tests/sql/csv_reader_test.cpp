/*
 * Drives the CSV reader over in-memory input and compares what it yields, printed as one string,
 * with an expected one. ReadAll pulls records through a single CsvReader; ReadInBlocks lets a
 * CsvReader take just the header, hands the bytes left over to a CsvBlockReader on the same
 * StringReader, and parses block by block. Both print alike, so the table from Cases() serves both
 * paths, and where no answer is written down, ReadAll's text is the reference for ReadInBlocks.
 * Read and block sizes vary because where a buffer ends must not change a record, a line number or
 * an error.
 */
#include "sql/source/csv_reader.h"
#include "sql/source/csv_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using tabulon::sql::ByteReader;
using tabulon::sql::CsvOptions;
using tabulon::sql::CsvReader;
using tabulon::sql::CsvBlock;
using tabulon::sql::CsvBlockFormat;
using tabulon::sql::CsvBlockReader;
using tabulon::sql::Slot;
using tabulon::sql::ValueType;

// Hands out its bytes at most `chunk` at a time, then fails with failure
// when one is set.
class StringReader : public ByteReader {
 public:
  StringReader(std::string bytes, size_t chunk, std::string failure = "")
      : bytes_(std::move(bytes)), chunk_(chunk), failure_(std::move(failure)) {}
  // Returns the byte count, 0 at the end of the input, or -1 with *error set. The failure takes
  // the place of that 0, so it shows up after the last byte has been handed out.
  long read(char *buf, size_t cap, std::string *error) override {
    const size_t n = std::min({cap, chunk_, bytes_.size() - pos_});
    if (n == 0 && !failure_.empty()) {
      *error = failure_;
      return -1;
    }
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  std::string bytes_;
  size_t chunk_;
  std::string failure_;
  // Never passes bytes_.size(): n is capped by what is left, so the subtraction in read() cannot
  // wrap.
  size_t pos_ = 0;
};

// A record's printed fields with the NULLs at its end left off: a record
// short of fields reads them as NULL too.
void trim_nulls(std::string *out) {
  while (out->size() >= 1 && out->back() == 'N') out->pop_back();
}

// Columns as "a|b", then each record as "line:[field][field]" (N for a
// field that reads as NULL, none at the record's end), then "error: ..."
// when reading failed.
std::string ReadAll(const std::string &bytes, const CsvOptions &options, size_t chunk,
                    size_t blockSize, const std::string &failure = "") {
  StringReader in(bytes, chunk, failure);
  CsvReader reader(in, "t.csv", options, blockSize);
  std::string out, error;
  if (!reader.open(&error)) return "error: " + error;
  for (size_t i = 0; i < reader.columns().size(); ++i) out += (i ? "|" : "") + reader.columns()[i];
  // next() returns false both at the end and on failure; error stays empty at a clean end, which
  // is how the two are told apart below.
  while (reader.next(&error)) {
    out += "\n" + std::to_string(reader.line()) + ":";
    const tabulon::sql::CsvFields fields = reader.fields();
    for (size_t i = 0; i < fields.size(); ++i) out += fields.is_null(i) ? "N" : "[" + std::string(fields[i]) + "]";
    // A text field ends in ']', so a field whose text is N is not trimmed, and a record of NULLs
    // alone keeps its "2:".
    trim_nulls(&out);
  }
  if (!error.empty()) out += "\nerror: " + error;
  return out;
}

CsvOptions EmptyAsText() {
  CsvOptions o;
  // An unquoted empty field becomes an empty text: "1,," prints as [1][][] where the default gives
  // [1]. A quoted empty field is a text by default as well.
  o.empty_is_null = false;
  return o;
}

CsvOptions NoHeader() {
  CsvOptions o;
  // The columns become c1, c2 and so on, as many as the first record has fields, and that record
  // still comes out as data.
  o.header = false;
  return o;
}

CsvOptions Tsv(bool quoting = false) {
  CsvOptions o = CsvOptions::tsv();
  o.quoting = quoting;
  return o;
}

CsvOptions Semicolon() {
  CsvOptions o;
  o.delimiter = ';';
  return o;
}

struct Case {
  const char *name;
  std::string input;
  CsvOptions options;
  std::string expected;
};

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n3,4\n", {}, "a|b\n2:[1][2]\n3:[3][4]"},
      {"no final newline", "a,b\n1,2", {}, "a|b\n2:[1][2]"},
      {"crlf", "a,b\r\n1,2\r\n", {}, "a|b\n2:[1][2]"},
      {"cr inside a field is a byte", "a\n1\r2\n", {}, "a\n2:[1\r2]"},
      {"empty fields are NULL", "a,b,c\n,,\n1,,\n,x,\n", {}, "a|b|c\n2:\n3:[1]\n4:N[x]"},
      {"empty fields as texts", "a,b,c\n,,\n1,,\n", EmptyAsText(), "a|b|c\n2:[][][]\n3:[1][][]"},
      {"quoted empty fields are texts", "a,b,c\n\"\",,\"\"\n", {}, "a|b|c\n2:[]N[]"},
      {"quoted separator and quotes", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {},
       "a|b\n2:[x,y][say \"hi\"]"},
      {"quoted newline counts lines", "a,b\n\"1\n2\",x\n3,y\n", {}, "a|b\n2:[1\n2][x]\n4:[3][y]"},
      {"quoted crlf kept", "a\n\"1\r\n2\"\r\n", {}, "a\n2:[1\r\n2]"},
      {"quote at end of input", "a,b\n1,\"2\"", {}, "a|b\n2:[1][2]"},
      {"quoted empty field", "a\n\"\"\n", {}, "a\n2:[]"},
      {"only a doubled quote", "a\n\"\"\"\"\n", {}, "a\n2:[\"]"},
      {"quote inside unquoted field", "a,b\n5\" tv,x\"y\n", {}, "a|b\n2:[5\" tv][x\"y]"},
      {"spaces kept", "a,b\n 1 , \"2\"\n", {}, "a|b\n2:[ 1 ][ \"2\"]"},
      {"blank lines skipped", "a\n\n1\n\r\n\n2\n", {}, "a\n3:[1]\n6:[2]"},
      {"bom skipped", "\xEF\xBB\xBFname\nx\n", {}, "name\n2:[x]"},
      {"bom only", "\xEF\xBB\xBF", {}, ""},
      {"empty input", "", {}, ""},
      {"header only", "a,b\n", {}, "a|b"},
      {"fewer fields than columns", "a,b,c\n1\n1,2\n", {}, "a|b|c\n2:[1]\n3:[1][2]"},
      {"empty header names", "a,,\"\"\n1,2,3\n", {}, "a|c2|c3\n2:[1][2][3]"},
      {"repeated header names", "a,a,b,a\n1,2,3,4\n", {}, "a|a_2|b|a_3\n2:[1][2][3][4]"},
      {"repeats in other ASCII cases", "Name,NAME,name\nx,y,z\n", {}, "Name|NAME_2|name_3\n2:[x][y][z]"},
      {"a repeat's suffix skips header names", "a,a,a_2,A_3\n1,2,3,4\n", {},
       "a|a_4|a_2|A_3\n2:[1][2][3][4]"},
      {"a generated name skips header names", "a,c3,\n1,2,3\n", {}, "a|c3|c3_2\n2:[1][2][3]"},
      {"a later header name keeps its spelling", ",c1\n1,2\n", {}, "c1_2|c1\n2:[1][2]"},
      {"quoted header", "\"x,y\",\"z\"\"\"\n1,2\n", {}, "x,y|z\"\n2:[1][2]"},
      {"bytes kept", "a,b\n\xFF\xC3(,\0\n"s, {}, "a|b\n2:[\xFF\xC3(][\0]"s},
      {"no header", "1,2\n3,4\n", NoHeader(), "c1|c2\n1:[1][2]\n2:[3][4]"},
      {"no header, first record sets the width", "1\n2,3\n", NoHeader(),
       "c1\n1:[1]\nerror: a record of 2 fields, more than the 1 columns (line 2 of 't.csv')"},
      {"semicolons", "a;b\n\"1;2\";3\n", Semicolon(), "a|b\n2:[1;2][3]"},
      {"tsv keeps quotes", "a\tb\n\"Hi,\" she said\t\"x\n", Tsv(),
       "a|b\n2:[\"Hi,\" she said][\"x]"},
      {"tsv with quoting", "a\tb\n\"1\t2\"\t3\n", Tsv(true), "a|b\n2:[1\t2][3]"},
      {"more fields than the header", "a,b\n1,2\n1,2,3\n4,5\n", {},
       "a|b\n2:[1][2]\nerror: a record of 3 fields, more than the 2 columns (line 3 of 't.csv')"},
      {"unterminated quote", "a\n1\n\"2\n3\n", {},
       "a\n2:[1]\nerror: a quoted field has no closing quote (line 3 of 't.csv')"},
      {"lone quote at end", "a\n\"", {},
       "a\nerror: a quoted field has no closing quote (line 2 of 't.csv')"},
      {"text after closing quote", "a,b\n\"1\"x,2\n", {},
       "a|b\nerror: text after the closing quote of a field (line 2 of 't.csv')"},
      {"malformed header", "\"a\n", {},
       "error: a quoted field has no closing quote (line 1 of 't.csv')"},
      {"error line after quoted newlines", "a\n\"1\n\n2\"\n\"\"x\n", {},
       "a\n2:[1\n\n2]\nerror: text after the closing quote of a field (line 5 of 't.csv')"},
  };
  return cases;
}

TEST(CsvReader, ReadsRecordsAlikeInEveryBlockAndChunkSize) {
  const std::vector<Case> &cases = Cases();
  struct Mode {
    size_t chunk, block;
  };
  // The first mode hands over each input whole. The others split it, into single bytes or into
  // blocks of 4 and 16 bytes that some records outgrow, so that a pause falls inside quotes,
  // within a CRLF and within the byte order mark.
  const Mode modes[] = {{1 << 20, 1 << 18}, {1, 1 << 18}, {3, 4}, {1, 4}, {7, 16}};
  for (const Case &c : cases) {
    for (const Mode &m : modes) {
      EXPECT_EQ(ReadAll(c.input, c.options, m.chunk, m.block), c.expected)
          << c.name << " (chunk " << m.chunk << ", block " << m.block << ")";
    }
  }
}

TEST(CsvReader, ReadErrorComesAfterTheRecordsBefore) {
  // The final 2 has no line end. At a normal end of input it would be a record, but after a failed
  // read it may be cut short, so it is dropped.
  EXPECT_EQ(ReadAll("a\n1\n2", {}, 1 << 20, 1 << 18, "'t.csv': Input/output error"),
            "a\n2:[1]\nerror: 't.csv': Input/output error");
}

TEST(CsvReader, RecordLongerThanTheLimitIsAnError) {
  CsvOptions o;
  o.max_record_bytes = 64;
  const std::string longQuote = "a\n1\n\"" + std::string(200, 'x');
  // The quote never closes, so the search for the record's end runs past 64 bytes and the limit
  // stops it. The line named is the one the record starts on.
  EXPECT_EQ(ReadAll(longQuote, o, 1 << 20, 16),
            "a\n2:[1]\nerror: a record longer than 64 bytes (line 3 of 't.csv')");
  // A record under the limit that outgrows the first block still reads.
  const std::string longField = "a\n" + std::string(60, 'y') + "\n";
  EXPECT_EQ(ReadAll(longField, o, 5, 8), "a\n2:[" + std::string(60, 'y') + "]");
}

TEST(CsvReader, FailedReaderKeepsFailing) {
  StringReader in("a\n\"", 100);
  CsvReader reader(in, "t.csv", CsvOptions(), 64);
  std::string error;
  EXPECT_FALSE(reader.next(&error));
  const std::string first = error;
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(reader.next(&error));
  EXPECT_EQ(error, first);
}

TEST(CsvOptions, OptionTexts) {
  struct Row {
    const char *delim, *quote;
    const char *error;  // empty: accepted
  };
  // "\\t" is a backslash and a t, and stands for a tab. The letter C3 A4 is one character but two
  // bytes, and is refused because a delimiter has to be ASCII.
  const Row rows[] = {
      {";", "'", ""},
      {"\\t", "", ""},
      {"|", "\"", ""},
      {"ab", "\"", "delim must be one ASCII character other than CR and LF, not 'ab'"},
      {"\n", "\"", "delim must be one ASCII character other than CR and LF, not '\n'"},
      {"\xC3\xA4", "\"", "delim must be one ASCII character other than CR and LF, not '\xC3\xA4'"},
      {"", "\"", "delim must be one ASCII character other than CR and LF, not ''"},
      {",", "\"\"", "quote must be one ASCII character other than CR and LF, not '\"\"'"},
      {"\"", "\"", "delim and quote must differ"},
      {"\"", "", ""},
  };
  for (const Row &r : rows) {
    CsvOptions o;
    std::string error;
    // The first refusal ends the chain, so error holds its message. check() comes last because two
    // texts that are each fine can still clash, as '"' given for both does.
    const bool ok = o.set_delimiter(r.delim, &error) && o.set_quote(r.quote, &error) &&
                    o.check(&error);
    EXPECT_EQ(ok ? "" : error, r.error) << "delim '" << r.delim << "' quote '" << r.quote << "'";
  }
  CsvOptions o;
  std::string error;
  ASSERT_TRUE(o.set_delimiter("\\t", &error));
  EXPECT_EQ(o.delimiter, '\t');
}

}  // namespace

// As ReadAll, with the records past the header cut into blocks of about
// blockBytes by a CsvBlockReader and each block parsed on its own, as the
// workers of a pool parse them.
std::string ReadInBlocks(const std::string &bytes, const CsvOptions &options, size_t chunk,
                         size_t blockBytes, const std::string &failure = "") {
  StringReader in(bytes, chunk, failure);
  CsvReader header(in, "t.csv", options, 4);
  std::string out, error;
  if (!header.open(&error)) return "error: " + error;
  for (size_t i = 0; i < header.columns().size(); ++i) out += (i ? "|" : "") + header.columns()[i];
  CsvBlockFormat format{options, header.columns().size(), "t.csv"};
  // Goes on with the same stream: first the bytes the header reader took but did not use, then
  // what `in` gives next. open() has to run before this. With no header, the record that set the
  // width is still owed as a row, so the unread bytes have to include it.
  CsvBlockReader blocks(in, header.unread(), header.unread_line(), format, blockBytes);
  CsvBlock block;
  int got;
  while ((got = blocks.next(&block, &error)) > 0) {
    std::vector<Slot> values;
    std::vector<int64_t> lines;
    const bool ok = tabulon::sql::parse_csv_block(block.bytes.get(), block.size, block.firstLine, format,
                                                  &values, &lines, &error);
    // Printed before ok is looked at: a block that fails partway still yields the records ahead of
    // the bad one, as a single reader would.
    for (size_t r = 0; r < lines.size(); ++r) {
      out += "\n" + std::to_string(lines[r]) + ":";
      for (size_t i = 0; i < format.width; ++i) {
        // One flat array with width slots to each record: at width 3, field 2 of record 1 is slot
        // 5. This needs short records filled up with NULLs.
        const Slot &v = values[r * format.width + i];
        out += v.type == ValueType::Text ? "[" + std::string(v.text) + "]" : "N";
      }
      trim_nulls(&out);
    }
    if (!ok) return out + "\nerror: " + error;
  }
  if (got < 0) out += "\nerror: " + error;
  return out;
}

// Records cut at record starts found by following the quotes, then parsed
// block by block, are the records one reader reads: with every read and
// block size, so that a cut is tried at every byte (inside a quoted field,
// between a closing quote and its CR, between CR and LF, on a doubled
// quote).
TEST(CsvBlockReader, GivesTheRecordsAndErrorsOfOneReader) {
  std::vector<Case> cases = Cases();
  // Each row puts a cut where some state has to be carried over it. In "closing quote, cr, then
  // text", whether the CR belongs to a line end depends on the byte after it, which a read ending
  // at the CR has not seen yet.
  const std::vector<Case> seams = {
      {"quoted crlf and doubled quotes", "a,b\r\n\"x\r\ny\",\"\"\"\"\r\n\"p\"\"\nq\",2\r\nz,\"\"\r\n", {}, ""},
      {"closing quote, cr, then text", "a,b\n1,2\n\"x\"\ry,3\n4,5\n", {}, ""},
      {"closing quote, cr at the end", "a,b\n1,2\n\"x\"\r", {}, ""},
      {"closing quote, cr, cr", "a\n1\n\"x\"\r\r\n2\n", {}, ""},
      {"a quote after a cr is a byte", "a,b\n1,\r\"x\ny\n\"z\",2\n", {}, ""},
      {"quotes inside unquoted fields", "a,b\n5\" tv,\"x\ny\"\nw\"\"\"v,\"\"\n", {}, ""},
      {"a quoted field as long as many blocks", "a,b\n\"" + std::string(40, ',') + "\n\n" + std::string(40, '\n') + "\",1\nk,2\n", {}, ""},
      {"blank lines between quoted records", "a\n\n\"\"\n\r\n\n\"\n\"\n\n", {}, ""},
      {"an open quote after many records", "a,b\n1,2\n3,4\n5,6\n\"7,8\n9,10\n", {}, ""},
      {"too many fields after a quoted newline", "a,b\n\"1\n2\",3\n4,5,6\n7,8\n", {}, ""},
      {"no header, quoted first record", "\"x\ny\",1\n2,3\n", NoHeader(), ""},
      {"tsv cut at every line end", "a\tb\n\"x\t1\n\ty\"\n\r\nz\n", Tsv(), ""},
      {"tsv with quoting", "a\tb\n\"1\n2\"\t3\r\n4\t\"5\"\"\"\n", Tsv(true), ""},
  };
  cases.insert(cases.end(), seams.begin(), seams.end());
  // Longer than the cutter's 64-byte steps: every kind of record again and
  // again, shifted by a byte each time.
  std::string longer = "a,b\n";
  for (int i = 0; i < 40; ++i) {
    longer += std::string(static_cast<size_t>(i % 7), 'x') + ",\"q\"\"\n\",\r\n\"" + std::string(static_cast<size_t>(i), ',') +
              "\"\r\n5\" s,\"\"\n\n\"\",\"a\nb\"\n";
  }
  cases.push_back({"records across many 64-byte steps", longer, {}, ""});
  cases.push_back({"then one that fails", longer + "\"x\"\ry\n" + longer, {}, ""});
  for (const Case &c : cases) {
    const std::string want = ReadAll(c.input, c.options, 1 << 20, 1 << 18);
    // Holds the reference to the written answer where there is one. An empty answer for a
    // non-empty input counts as none, so "bom only" is left to the CsvReader test.
    if (!c.expected.empty() || c.input.empty()) {
      ASSERT_EQ(want, c.expected) << c.name;
    }
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      // The small sizes move the cut through short records a byte at a time, 63 to 65 lie around
      // the cutter's step, and the last size takes a whole input as one block.
      for (size_t blockBytes : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 63, 64, 65, 130, 1 << 16}) {
        EXPECT_EQ(ReadInBlocks(c.input, c.options, chunk, blockBytes), want)
            << c.name << " (chunk " << chunk << ", blocks of " << blockBytes << ")";
      }
    }
  }
}

TEST(CsvBlockReader, ReadErrorAndLongRecordComeAfterTheRecordsBefore) {
  const std::string failing = "a,b\n1,x\n\"2\n3\",4\n5";
  for (size_t blockBytes : {4, 64}) {
    EXPECT_EQ(ReadInBlocks(failing, {}, 3, blockBytes, "'t.csv': Input/output error"),
              "a|b\n2:[1][x]\n3:[2\n3][4]\nerror: 't.csv': Input/output error");
  }
  CsvOptions o;
  o.max_record_bytes = 64;
  EXPECT_EQ(ReadInBlocks("a\n1\n\"" + std::string(200, 'x'), o, 1 << 20, 16),
            "a\n2:[1]\nerror: a record longer than 64 bytes (line 3 of 't.csv')");
}
