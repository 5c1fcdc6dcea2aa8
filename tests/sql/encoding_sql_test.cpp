// Text at the shell's edges, through SQL: sources read in other encodings and
// line-end conventions, standard input as one stream across statements, and
// the Unicode functions with COLLATE. The fixtures are small files written
// here, each byte spelled out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/connection.h"
#include "sql/session.h"
#include "test_support.h"

namespace tabulon::sql {
namespace {

struct Fixture {
  const char *name;
  // A std::string because the UTF-16 fixtures hold NUL bytes, at which a C string would end.
  std::string bytes;
};

// UTF-16 of ASCII text, either byte order.
std::string utf16(const std::string &ascii, bool bigEndian) {
  std::string out;
  for (char c : ascii) {
    // The braces make a string of two characters; with parentheses the arguments would be a count
    // and a fill character. 'a' becomes 61 00 in little-endian order and 00 61 in big-endian. This
    // holds for ASCII, where the high byte is zero.
    out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}

// A literal is split where a \x escape is followed by a letter that is also a hex digit: the
// escape would take it in, so "\xE4" and "ftor" stand apart. SetUpTestSuite writes each entry as a
// file, and TearDownTestSuite removes the files by the same list.
const Fixture kFixtures[] = {
    {"latin1.txt", "\xD6l\nabborrtr\xE4sk\nKr\xE4" "ftor\n"},
    // 0x80 is the euro sign, 0x93 and 0x94 curly quotes; 0x81 maps to U+0081.
    {"cp1252.txt", "\x80 \x93q\x94 \x81\n"},
    {"utf16le-bom.txt", "\xFF\xFE" + utf16("ab\ncd\n", false)},
    {"utf16be-bom.txt", "\xFE\xFF" + utf16("ab\ncd", true)},
    {"utf16le.txt", utf16("ab\r\ncd\r\n", false)},
    {"utf16be.txt", utf16("ab\ncd\n", true)},
    {"utf16-odd.txt", "\xFF\xFE" + utf16("ab\n", false) + "c"},
    {"bom-only.txt", "\xEF\xBB\xBF"},
    {"utf8-bom.txt", "\xEF\xBB\xBFname\nb\n"},
    {"crlf.txt", "\xC3\x96l\r\nb\r\n"},
    {"cr.txt", "a\rb\r\rc\r"},
    {"bad.txt", "ok\nfine\nbad \xFF here\nafter\n"},
    {"latin1.csv", "name,city\nJ\xFCrgen,K\xF6ln\n\"M\xFCller, A.\",Z\xFCrich\n"},
    {"utf16.tsv", "\xFF\xFE" + utf16("a\tb\n1\t2\n", false)},
    {"bad.csv", "a,b\n1,2\n3,\xC3\n"},
    // Enough Latin-1 German for the detector.
    {"detect.txt",
     "Die K\xF6nigin \xFC"
     "ber alle Ma\xDF"
     "en sch\xF6n, die Stra\xDF"
     "e entlang gr\xFC"
     "\xDF"
     "t sie \xE4lter und M\xE4"
     "dchen.\nF\xFC"
     "r Gr\xF6\xDF"
     "e und Sch\xF6nheit w\xE4hlt man \xFC"
     "berall Bl\xFCmen.\n"},
};

class EncodingSql : public test_support::IcuTest<> {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char pattern[] = "/tmp/encoding_sql_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const Fixture &f : kFixtures) {
      // The stream is a temporary, closed at the end of this statement, so each file is complete
      // before a test reads it.
      std::ofstream(dir_ + "/" + f.name, std::ios::binary) << f.bytes;
    }
  }
  static void TearDownTestSuite() {
    for (const Fixture &f : kFixtures) std::remove((dir_ + "/" + f.name).c_str());
    // rmdir takes an empty directory only, so the files go first.
    rmdir(dir_.c_str());
  }

  static std::string path(const char *name) { return dir_ + "/" + name; }

  // Runs a script, standard input reading `input` when given: rows, then what
  // went to standard error (notices and "Error: " lines).
  std::string run(const std::string &sql, const std::string *input = nullptr) {
    // A copy, because fmemopen takes a writable buffer; it has to live until stdinFile is closed.
    // Without input the session gets a null stream.
    std::string in = input ? *input : std::string();
    FILE *stdinFile = input ? fmemopen(in.data(), in.size(), "r") : nullptr;
    char *outBuf = nullptr, *errBuf = nullptr;
    size_t outLen = 0, errLen = 0;
    FILE *out = open_memstream(&outBuf, &outLen);
    FILE *err = open_memstream(&errBuf, &errLen);
    {
      // The inner block ends the session before the streams it was given are closed.
      Session session(conn_, stdinFile);
      session.run_script(sql, FormatOptions(), out, err);
    }
    // open_memstream settles the buffer and its length on a flush or close, so this has to come
    // before they are read. The buffers then belong to the caller, hence the free() calls.
    std::fclose(out);
    std::fclose(err);
    if (stdinFile) std::fclose(stdinFile);
    // Standard output comes first whatever the order in time, so an expected text lists the rows
    // of a later statement ahead of an earlier statement's error.
    std::string text = std::string(outBuf, outLen) + std::string(errBuf, errLen);
    std::free(outBuf);
    std::free(errBuf);
    return text;
  }

  // Set by SetUpTestSuite, and static because that runs with no test object.
  static std::string dir_;
};

std::string EncodingSql::dir_;

struct Row {
  const char *name;
  std::string sql;
  std::string want;
};

// $name in a row's SQL stands for the fixture's path.
std::string expand(std::string sql, const std::string &dir) {
  // The search goes on from the start of the path just put in, and ends because that path has no
  // '$' of its own. Expected texts go through here as well, since errors name the file's path.
  for (size_t at = sql.find('$'); at != std::string::npos; at = sql.find('$', at)) {
    sql.replace(at, 1, dir + "/");
  }
  return sql;
}

TEST_F(EncodingSql, SourcesDecodeAndSplitAsTheirOptionsSay) {
  // Lengths show what became of the line ends. "Öl" has length 3 with its CR kept and 2 with
  // newline any. cr.txt has no LF, so without that option it is one line of 7 characters; with it
  // the doubled CR gives an empty line, and the last CR opens no further one. The cp1252 line has
  // length 7 because byte 81 becomes a single character, though UTF-8 writes it as the two bytes
  // C2 81.
  const Row rows[] = {
      {"latin-1", "SELECT line, upper(line) FROM lines('$latin1.txt', encoding => 'ISO-8859-1')",
       "Öl|ÖL\nabborrträsk|ABBORRTRÄSK\nKräftor|KRÄFTOR\n"},
      {"latin-1 alias, LIKE", "SELECT line FROM lines('$latin1.txt', encoding => 'latin1') WHERE line LIKE '%ä%'",
       "abborrträsk\nKräftor\n"},
      {"no option keeps the bytes", "SELECT count(*), sum(line LIKE '%ä%') FROM lines('$latin1.txt')", "3|0\n"},
      {"windows-1252 as ICU maps it",
       "SELECT line = '€ “q” ' || X'C281', length(line) FROM lines('$cp1252.txt', encoding => 'windows-1252')",
       "1|7\n"},
      {"UTF-16LE mark, no option", "SELECT line FROM lines('$utf16le-bom.txt')", "ab\ncd\n"},
      {"UTF-16BE mark, no last line end", "SELECT line FROM lines('$utf16be-bom.txt')", "ab\ncd\n"},
      {"UTF-16LE without a mark, CRLF", "SELECT line FROM lines('$utf16le.txt', encoding => 'UTF-16LE', newline => 'any')",
       "ab\ncd\n"},
      {"UTF-16BE without a mark", "SELECT line FROM lines('$utf16be.txt', encoding => 'UTF-16BE')", "ab\ncd\n"},
      {"UTF-16 without a mark reads big-endian", "SELECT line FROM lines('$utf16be.txt', encoding => 'UTF-16')",
       "ab\ncd\n"},
      {"UTF-16 odd byte count: the stray byte kept", "SELECT line FROM lines('$utf16-odd.txt')", "ab\nc\n"},
      {"UTF-16 odd byte count replaced", "SELECT line FROM lines('$utf16-odd.txt', invalid => 'replace')",
       "ab\n\xEF\xBF\xBD\n"},
      {"only a mark: no lines", "SELECT count(*) FROM lines('$bom-only.txt')", "0\n"},
      {"only a mark: no columns", "SELECT count(*) FROM csv('$bom-only.txt')", "0\n"},
      {"a UTF-8 mark goes", "SELECT line, length(line) FROM lines('$utf8-bom.txt') LIMIT 1", "name|4\n"},
      {"CRLF kept by default", "SELECT line = 'Öl', length(line) FROM lines('$crlf.txt') LIMIT 1", "0|3\n"},
      {"CRLF with newline any", "SELECT line = 'Öl', length(line) FROM lines('$crlf.txt', newline => 'any') LIMIT 1",
       "1|2\n"},
      {"lone CRs with newline any", "SELECT '[' || line || ']' FROM lines('$cr.txt', newline => 'ANY')",
       "[a]\n[b]\n[]\n[c]\n"},
      {"lone CRs without", "SELECT count(*), length(line) FROM lines('$cr.txt', newline => 'lf')", "1|7\n"},
      {"replace", "SELECT line FROM lines('$bad.txt', invalid => 'replace') WHERE line LIKE 'bad%'",
       "bad \xEF\xBF\xBD here\n"},
      {"keep", "SELECT octet_length(line) FROM lines('$bad.txt', invalid => 'keep') WHERE line LIKE 'bad%'",
       "10\n"},
      {"error after the rows before it", "SELECT line FROM lines('$bad.txt', invalid => 'error')",
       "ok\nfine\nError: cannot read '$bad.txt': line 3, byte offset 12: invalid UTF-8 sequence (FF)\n"},
      {"error counts lines as newline any does",
       "SELECT count(*) FROM lines('$bad.txt', encoding => 'UTF-8', invalid => 'error', newline => 'any')",
       "Error: cannot read '$bad.txt': line 3, byte offset 12: invalid UTF-8 sequence (FF)\n"},
      {"csv in Latin-1", "SELECT city, name FROM csv('$latin1.csv', encoding => 'ISO-8859-1')",
       "Köln|Jürgen\nZürich|Müller, A.\n"},
      {"tsv in UTF-16 by its mark", "SELECT b, a FROM tsv('$utf16.tsv')", "2|1\n"},
      {"csv error names the line", "SELECT a FROM csv('$bad.csv', invalid => 'error')",
       "1\nError: cannot read '$bad.csv': line 3, byte offset 10: invalid UTF-8 sequence (C3)\n"},
      {"Shift_JIS", "SELECT count(*) FROM lines('$latin1.txt', encoding => 'Shift_JIS')", "3\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // With invalid => 'error' a plain SELECT prints the rows ahead of the bad bytes, while
    // count(*) prints none, as it needs the whole file before it has a row.
    EXPECT_EQ(run(expand(row.sql, dir_)), expand(row.want, dir_));
  }
}

TEST_F(EncodingSql, OptionErrorsSaySo) {
  // Each refusal is the entire output, so no row comes before it, and it names the source the
  // query called. newline is taken by lines() and stdin() but refused by csv(), whose records end
  // at LF or CRLF in any case.
  const Row rows[] = {
      {"unknown encoding", "SELECT * FROM lines('$latin1.txt', encoding => 'klingon-8')",
       "Error: lines(): unknown encoding 'klingon-8' (not a converter name or alias that ICU knows)\n"},
      {"unknown encoding on csv", "SELECT * FROM csv('$latin1.csv', encoding => 'klingon-8')",
       "Error: csv(): unknown encoding 'klingon-8' (not a converter name or alias that ICU knows)\n"},
      {"unknown encoding on stdin", "SELECT * FROM stdin(encoding => 'klingon-8')",
       "Error: stdin(): unknown encoding 'klingon-8' (not a converter name or alias that ICU knows)\n"},
      {"encoding is a name", "SELECT * FROM lines('$latin1.txt', encoding => 8859)",
       "Error: lines(): encoding takes an encoding's name as a string, or 'auto'\n"},
      {"invalid value", "SELECT * FROM tsv('$utf16.tsv', invalid => 'skip')",
       "Error: tsv(): invalid takes 'keep', 'replace' or 'error', not 'skip'\n"},
      {"newline value", "SELECT * FROM lines('$cr.txt', newline => 'cr')",
       "Error: lines(): newline takes 'lf' or 'any', not 'cr'\n"},
      {"newline is for lines", "SELECT * FROM csv('$latin1.csv', newline => 'any')",
       "Error: csv(): newline is an option of lines(); records end at LF or CRLF\n"},
      {"unknown option of stdin", "SELECT * FROM stdin(header => true)",
       "Error: stdin(): unknown option 'header'; the options are encoding, invalid and newline\n"},
  };
  // Given to each row because the stdin() ones need a stream; the rest name a file.
  const std::string input = "x\n";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(expand(row.sql, dir_), &input), expand(row.want, dir_));
  }
}

TEST_F(EncodingSql, AutoSaysWhatItChoseOnStandardError) {
  const std::string out =
      run("SELECT count(*), sum(line LIKE '%ö%') FROM lines('" + path("detect.txt") + "', encoding => 'auto')");
  // Both lines of the fixture have an ö, so a decoding that lost it would change the 2 after the
  // bar. These four characters are the whole row; the notice follows because run() puts standard
  // error last.
  EXPECT_EQ(out.substr(0, 4), "2|2\n") << out;
  // Compared up to the confidence, whose value is left to the detector.
  EXPECT_NE(out.find("'" + path("detect.txt") + "': encoding ISO-8859-1 detected (confidence "), std::string::npos)
      << out;
  // A mark needs no detection and says nothing.
  EXPECT_EQ(run("SELECT line FROM lines('" + path("utf16le-bom.txt") + "', encoding => 'auto') LIMIT 1"), "ab\n");
}

// Standard input is one stream: each statement goes on where the one before
// stopped, whichever source reads it and however it is decoded.
TEST_F(EncodingSql, StandardInputGoesOnAcrossStatements) {
  struct StdinRow {
    const char *name;
    std::string input;
    // The statements of a row go through one run(), since each run() opens a new stream and
    // Session.
    std::string sql;
    std::string want;
  };
  // What a row gives depends on what the statement before left over. After the LIMIT 1 of "csv
  // then lines", 3,4 is still unused, so the next statement gets it. Bytes read ahead with no
  // encoding named are still raw and can be decoded afresh; text already decoded cannot, so
  // another encoding is refused while some of it is left. The refused statement uses nothing up:
  // the third one still reads b, which stands ahead of the error because run() puts standard
  // output first.
  const StdinRow rows[] = {
      {"csv then lines", "a,b\n1,2\n3,4\nrest\n", "SELECT a FROM csv('-') LIMIT 1; SELECT line FROM stdin",
       "1\n3,4\nrest\n"},
      {"csv twice, each with its header", "a\n1\nb\n2\n",
       "SELECT a FROM csv('-') LIMIT 1; SELECT * FROM csv('-')", "1\n2\n"},
      {"lines then tsv", "skip\nx\ty\n1\t2\n", "SELECT line FROM stdin LIMIT 1; SELECT y FROM tsv('-')", "skip\n2\n"},
      {"a decoding goes on when none is named", "\xD6l\nb\n\xE4\n",
       "SELECT line FROM stdin(encoding => 'latin1') LIMIT 1; SELECT line FROM stdin", "Öl\nb\nä\n"},
      {"the bytes read ahead with none are read again", "a\n\xD6l\n",
       "SELECT line FROM stdin LIMIT 1; SELECT line FROM lines('-', encoding => 'ISO-8859-1')", "a\nÖl\n"},
      {"csv on decoded stdin", "\xFF\xFE" + utf16("k\n1\n2\n", false),
       "SELECT k FROM csv('-') LIMIT 1; SELECT line FROM stdin", "1\n2\n"},
      {"newline changes between statements", "a\r\nb\r\nc\r\n",
       "SELECT length(line) FROM stdin LIMIT 1; SELECT length(line) FROM stdin(newline => 'any')", "2\n1\n1\n"},
      {"a mark is read at the start only", "\xEF\xBB\xBF" "a\n\xEF\xBB\xBF" "b\n",
       "SELECT length(line) FROM stdin LIMIT 1; SELECT length(line) FROM stdin", "1\n2\n"},
      {"another decoding after decoded read-ahead fails", "\xD6l\nb\n",
       "SELECT line FROM stdin(encoding => 'latin1') LIMIT 1; SELECT line FROM stdin(encoding => 'UTF-16LE'); "
       "SELECT line FROM stdin",
       "Öl\nb\nError: stdin: standard input is being read as latin1 (invalid => 'keep') and more of it is decoded "
       "than was used; it cannot go on as UTF-16LE (name the same encoding, or none, to go on)\n"},
      {"another decoding at the end is fine", "\xD6l\n",
       "SELECT line FROM stdin(encoding => 'latin1'); SELECT count(*) FROM stdin(encoding => 'UTF-16LE')",
       "Öl\n0\n"},
      {"a decoding error after the rows before it", "a\n\xFF\n",
       "SELECT line FROM stdin(invalid => 'error')",
       "a\nError: cannot read 'stdin': line 2, byte offset 2: invalid UTF-8 sequence (FF)\n"},
  };
  for (const StdinRow &row : rows) {
    SCOPED_TRACE(row.name);
    // No expand() here, as no row names a fixture; a decoding error calls the source 'stdin'.
    EXPECT_EQ(run(row.sql, &row.input), row.want);
  }
}

TEST_F(EncodingSql, UnicodeFunctionsAndCollatedSearch) {
  // Prints a row of its own with two empty columns, hence the "|\n" that opens the expected texts
  // of the rows using it. At PRIMARY strength case and accents do not count, and ß matches SS.
  const std::string collations =
      "SELECT icu_load_collation('fr_FR', 'fr1', 'PRIMARY'), icu_load_collation('de_DE', 'de1', 'PRIMARY'); ";
  // instr counts characters from 1, not bytes: in 'Un Café noir' the é is the 7th. Under fr2,
  // which tells accents apart, the first 'cafe' is passed over because a combining accent follows
  // its e; with that accent at 5 and the space at 6, the plain word starts at 7. Under fr1 the
  // accent makes no difference and the match is at 1. strip_accents leaves Ł as it is because
  // Unicode has no decomposition of it into a letter and a mark.
  const Row rows[] = {
      {"normalize", "SELECT normalize(X'65CC81') = 'é', normalize('é', 'NFD') = X'65CC81', normalize('ﬁ', 'NFKC')",
       "1|1|fi\n"},
      {"normalize composes Hangul", "SELECT normalize(X'E18480E185A1E186A8') = '각'", "1\n"},
      {"is_normalized", "SELECT is_normalized('é'), is_normalized(X'65CC81'), is_normalized(X'65CC81', 'NFD')",
       "1|0|1\n"},
      {"strip_accents", "SELECT strip_accents('Crème Brûlée à Łódź')", "Creme Brulee a Łodz\n"},
      {"transliterate", "SELECT transliterate('Москва', 'Any-Latin; Latin-ASCII')", "Moskva\n"},
      {"contains without COLLATE compares bytes", "SELECT contains('Un Café noir', 'cafe'), contains('Café', 'fé')",
       "0|1\n"},
      {"contains under fr1", collations + "SELECT contains('Un Café noir', 'cafe' COLLATE fr1)", "|\n1\n"},
      {"contains under de1", collations + "SELECT contains('Hauptstraße', 'STRASSE' COLLATE de1)", "|\n1\n"},
      {"instr without COLLATE", "SELECT instr('Un Café noir', 'cafe'), instr('Un Café noir', 'é n')", "0|7\n"},
      {"instr under a collation on either side",
       collations + "SELECT instr('Un Café noir', 'CAFE' COLLATE fr1), instr('Hauptstraße' COLLATE de1, 'STRASSE')",
       "|\n4|6\n"},
      {"instr: empty pattern, absent, NULL",
       collations + "SELECT instr('abc', '' COLLATE fr1), instr('abc', 'x' COLLATE fr1), instr(NULL, 'a' COLLATE fr1)",
       "|\n1|0|\n"},
      {"instr: no match ends inside a combining sequence",
       collations + "SELECT instr('cafe' || X'CC81', 'cafe' COLLATE fr1), instr('x cafe' || X'CC81', 'café' COLLATE fr1)",
       "|\n1|3\n"},
      {"a strength that sees accents: the combining accent belongs to the match",
       "SELECT icu_load_collation('fr_FR', 'fr2', 'SECONDARY'); SELECT instr('cafe' || X'CC81' || ' cafe', "
       "'cafe' COLLATE fr2), contains('cafe' || X'CC81', 'cafe' COLLATE fr2), contains('cafe' || X'CC81', 'café' COLLATE fr2)",
       "\n7|0|1\n"},
      {"search over a decoded file", collations + "SELECT line FROM lines('$latin1.txt', encoding => 'latin1') "
                                                  "WHERE contains(line, 'KRAFT' COLLATE de1)",
       "|\nKräftor\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The last row is the one with a '$' to fill in; expand() returns the others unchanged.
    EXPECT_EQ(run(expand(row.sql, dir_)), expand(row.want, dir_));
  }
}

}  // namespace
}  // namespace tabulon::sql
