/*
 * Runs one table of inputs through LineSplitter by each way of reading it: line by line, in
 * batches, and with lines and bytes handed back midway. ChunkedReader supplies the input in small
 * reads and the splitter gets a block of 4 or 8 bytes, so line ends and long lines fall across
 * reads and block edges. Each loop collects copies of the lines, checks that numbers run on from
 * 1, and compares the whole list with the row's. Two further tests cover a failing source and the
 * parsing of mode words.
 */
#include "sql/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chunked_reader.h"

namespace {

using tabulon::sql::Line;
using tabulon::sql::LineSplitter;
using tabulon::sql::NewlineMode;
using tabulon::test_support::ChunkedReader;

// Lf ends a line at \n alone and leaves a \r in the text; Any ends one at \n, \r or \r\n, the pair
// counting once.
const NewlineMode LF = NewlineMode::Lf, ANY = NewlineMode::Any;

struct Row {
  const char *name;
  // A std::string, so that a row can hold a NUL byte; such a row must give its length explicitly.
  std::string input;
  NewlineMode mode;
  std::vector<std::string> lines;
};

// In the mixed row, a\r\r\n\nb\n\rc, the first \r ends "a", \r\n ends an empty line, \n another,
// \n ends "b", the last \r ends a third empty line, and "c" needs no end.
const std::vector<Row> &rows() {
  static const std::vector<Row> r = {
      {"empty input", "", LF, {}},
      {"empty input any", "", ANY, {}},
      {"one line without an end", "a", LF, {"a"}},
      {"one line", "a\n", LF, {"a"}},
      {"an empty line", "\n", LF, {""}},
      {"empty last line", "a\n\n", LF, {"a", ""}},
      {"lf keeps the cr", "a\r\nb", LF, {"a\r", "b"}},
      {"lf keeps a lone cr", "a\rb\n", LF, {"a\rb"}},
      {"lf keeps a cr at the end", "a\r", LF, {"a\r"}},
      {"any crlf", "a\r\nb\r\n", ANY, {"a", "b"}},
      {"any lone cr", "a\rb", ANY, {"a", "b"}},
      {"any cr at the very end", "a\r", ANY, {"a"}},
      {"any only a cr", "\r", ANY, {""}},
      {"any only a crlf", "\r\n", ANY, {""}},
      {"any mixed", "a\r\r\n\nb\n\rc", ANY, {"a", "", "", "b", "", "c"}},
      {"any lf cr is two ends", "a\n\rb", ANY, {"a", "", "b"}},
      {"bytes kept", std::string("\0x\xFF\n", 4), LF, {std::string("\0x\xFF", 3)}},
      {"line longer than the block", std::string(40, 'x') + "\ny", ANY, {std::string(40, 'x'), "y"}},
      {"long lines any", std::string(20, 'x') + "\r" + std::string(17, 'y') + "\r\n" + std::string(33, 'z') + "\r",
       ANY, {std::string(20, 'x'), std::string(17, 'y'), std::string(33, 'z')}},
  };
  return r;
}

// Every row, fed 1 to 7 bytes a read, through a block too small for some of
// its lines.
TEST(LineSplitter, SplitsEveryRowAtEveryBlockSize) {
  for (const Row &row : rows()) {
    for (size_t chunk = 1; chunk <= 8; chunk++) {
      // The eighth pass reads 4096 bytes, more than any row holds; the one-byte pass parts every
      // \r from its \n.
      const size_t bytes = chunk == 8 ? 4096 : chunk;
      ChunkedReader reader(row.input, bytes);
      LineSplitter splitter(reader, row.mode, 4);
      std::vector<std::string> got;
      Line line;
      std::string error;
      int r;
      // 1 means a line was delivered, 0 the end of input and -1 an error, so the check after the
      // loop also catches a failure.
      while ((r = splitter.next(&line, &error)) == 1) {
        EXPECT_EQ(line.number, static_cast<int64_t>(got.size()) + 1) << row.name;
        got.emplace_back(line.text);
      }
      EXPECT_EQ(r, 0) << row.name << ": " << error;
      EXPECT_EQ(got, row.lines) << row.name << " (chunk " << bytes << ")";
    }
  }
}

TEST(LineSplitter, BatchesViewOneBlockAndMatchLineByLine) {
  for (const Row &row : rows()) {
    for (size_t maxLines : {1, 2, 100}) {
      ChunkedReader reader(row.input, 3);
      LineSplitter splitter(reader, row.mode, 8);
      std::vector<std::string> got;
      std::vector<Line> batch;
      std::string error;
      int r;
      // Clearing before every call keeps lines already collected from being counted twice.
      while (batch.clear(), (r = splitter.next_batch(&batch, maxLines, &error)) == 1) {
        EXPECT_LE(batch.size(), maxLines) << row.name;
        // All views of a batch stay valid together.
        for (const Line &line : batch) {
          EXPECT_EQ(line.number, static_cast<int64_t>(got.size()) + 1) << row.name;
          got.emplace_back(line.text);
        }
      }
      EXPECT_EQ(r, 0) << row.name << ": " << error;
      EXPECT_EQ(got, row.lines) << row.name << " (max " << maxLines << ")";
    }
  }
}

// A statement that stops early gives back the rest of its batch; a CSV
// reader on the same input gives back the bytes it read ahead. Either way
// the lines come again, numbered as before.
TEST(LineSplitter, WhatIsGivenBackComesAgain) {
  for (const Row &row : rows()) {
    for (size_t chunk : {1, 3, 4096}) {
      ChunkedReader reader(row.input, chunk);
      LineSplitter splitter(reader, row.mode, 8);
      std::vector<std::string> got;
      std::vector<Line> batch;
      std::string error;
      bool giveBack = true;
      int r;
      while (batch.clear(), (r = splitter.next_batch(&batch, 100, &error)) == 1) {
        size_t keep = batch.size();
        // A batch of 5 keeps 2 and returns 3; a batch of 1 keeps none. The next batch is kept
        // whole, so the loop always advances.
        if (giveBack) keep = batch.size() / 2;  // every other batch gives back its second half
        giveBack = !giveBack;
        for (size_t i = 0; i < keep; i++) {
          EXPECT_EQ(batch[i].number, static_cast<int64_t>(got.size()) + 1) << row.name;
          got.emplace_back(batch[i].text);
        }
        // Also called with a count of zero, when the whole batch was kept.
        splitter.unread_lines(batch.data() + keep, batch.size() - keep);
        if (keep == 0) {
          // Bytes taken past the lines and handed back.
          char bytes[5];
          const long n = splitter.read_bytes(bytes, sizeof bytes, &error);
          ASSERT_GE(n, 0) << row.name;
          splitter.unread_bytes(std::string_view(bytes, static_cast<size_t>(n)), 0);
        }
      }
      EXPECT_EQ(r, 0) << row.name << ": " << error;
      EXPECT_EQ(got, row.lines) << row.name << " (chunk " << chunk << ")";
    }
  }
}

TEST(LineSplitter, PassesOnTheSourceError) {
  ChunkedReader reader("a\nb\nc", 2, 2);
  LineSplitter splitter(reader, LF, 4);
  Line line;
  std::string error;
  ASSERT_EQ(splitter.next(&line, &error), 1);
  EXPECT_EQ(line.text, "a");
  // The line completed before the failure is still delivered; the error comes on the following
  // call.
  EXPECT_EQ(splitter.next(&line, &error), -1);
  EXPECT_EQ(error, "'fixture': Input/output error");
}

TEST(LineSplitter, ParsesModes) {
  const struct {
    const char *word;
    bool ok;
    NewlineMode mode;
  } cases[] = {{"lf", true, LF}, {"ANY", true, ANY}, {"Any", true, ANY},
               {"crlf", false, LF}, {"", false, LF}};
  for (const auto &c : cases) {
    NewlineMode mode = LF;
    EXPECT_EQ(tabulon::sql::parse_newline_mode(c.word, &mode), c.ok) << c.word;
    // The mode is compared only for accepted words; after a refusal its value is left unchecked.
    if (c.ok) {
      EXPECT_EQ(mode, c.mode) << c.word;
    }
  }
}

}  // namespace
