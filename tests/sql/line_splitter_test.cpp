/*
 * Checks that bytes are cut into the same lines however they arrive. A ChunkedReader hands out a
 * text in small reads; a LineSplitter turns them into lines one at a time or in batches, while a
 * LineBlockReader cuts them into blocks that a LineCursor then walks. The table from rows() gives
 * input, mode and expected lines to both ways. The reading loops rest on one convention: 1 means
 * something was delivered, 0 the end of the input, -1 a failure with its message in error.
 */
#include "sql/source/line_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sql/source/line_blocks.h"

#include "chunked_reader.h"

namespace {

using tabulon::sql::Line;
using tabulon::sql::LineBlock;
using tabulon::sql::LineBlockReader;
using tabulon::sql::LineCursor;
using tabulon::sql::LineSplitter;
using tabulon::sql::NewlineMode;
using tabulon::test_support::ChunkedReader;

const NewlineMode LF = NewlineMode::Lf, ANY = NewlineMode::Any;

// The expected lines leave out their line ends, and an end closes a line without opening another:
// "a\n" is one line, "a\n\n" is two, the second empty.
struct Row {
  const char *name;
  std::string input;
  NewlineMode mode;
  std::vector<std::string> lines;
};

// Built at the first call and kept for the whole run, so callers may hold references into it; a
// test that adds rows works on its own copy.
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
    // The eighth round stands for a read of 4096 bytes, which takes any row of the table whole, as
    // the longest has 74 bytes.
    for (size_t chunk = 1; chunk <= 8; chunk++) {
      const size_t bytes = chunk == 8 ? 4096 : chunk;
      ChunkedReader reader(row.input, bytes);
      LineSplitter splitter(reader, row.mode, 4);
      std::vector<std::string> got;
      Line line;
      std::string error;
      int r;
      while ((r = splitter.next(&line, &error)) == 1) {
        // Taken before the line is appended, so with nothing collected yet the expected number is
        // 1.
        EXPECT_EQ(line.number, static_cast<int64_t>(got.size()) + 1) << row.name;
        got.emplace_back(line.text);
      }
      // The loop also ends on -1, so the result has to be checked for 0 before the lines mean
      // anything.
      EXPECT_EQ(r, 0) << row.name << ": " << error;
      EXPECT_EQ(got, row.lines) << row.name << " (chunk " << bytes << ")";
    }
  }
}

TEST(LineSplitter, BatchesViewOneBlockAndMatchLineByLine) {
  for (const Row &row : rows()) {
    // No row has more than six lines, so 100 never limits a batch, while 1 and 2 do.
    for (size_t maxLines : {1, 2, 100}) {
      ChunkedReader reader(row.input, 3);
      LineSplitter splitter(reader, row.mode, 8);
      std::vector<std::string> got;
      std::vector<Line> batch;
      std::string error;
      int r;
      // The comma clears the batch before every call, the last one too, so no line of the round
      // before is counted twice.
      while (batch.clear(), (r = splitter.next_batch(&batch, maxLines, &error)) == 1) {
        EXPECT_LE(batch.size(), maxLines) << row.name;
        // All views of a batch stay valid together.
        for (const Line &line : batch) {
          // The count runs on across batches, so numbering that began again with a new batch would
          // fail here.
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
        // Half rounds down: a batch of three keeps one line and gives back two, a batch of one
        // keeps none. The round after keeps its whole batch, and without that turn a single line
        // would be given back forever.
        if (giveBack) keep = batch.size() / 2;  // every other batch gives back its second half
        giveBack = !giveBack;
        for (size_t i = 0; i < keep; i++) {
          EXPECT_EQ(batch[i].number, static_cast<int64_t>(got.size()) + 1) << row.name;
          got.emplace_back(batch[i].text);
        }
        // The kept texts were copied into got before this call, so the comparison at the end does
        // not rely on the batch's views. With everything kept the range is empty.
        splitter.unread_lines(batch.data() + keep, batch.size() - keep);
        if (keep == 0) {
          // Bytes taken past the lines and handed back.
          char bytes[5];
          const long n = splitter.read_bytes(bytes, sizeof bytes, &error);
          // Stops before a negative result is cast to size_t, where it would become a huge length.
          // Fewer than five bytes, even none, are fine, and just those n go back.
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
  // The source fails after two bytes: the first read brings "a\n", which is a whole line, and the
  // next one fails.
  ChunkedReader reader("a\nb\nc", 2, 2);
  LineSplitter splitter(reader, LF, 4);
  Line line;
  std::string error;
  ASSERT_EQ(splitter.next(&line, &error), 1);
  EXPECT_EQ(line.text, "a");
  EXPECT_EQ(splitter.next(&line, &error), -1);
  EXPECT_EQ(error, "'fixture': Input/output error");
}

// The lines of blocks cut by a LineBlockReader and walked by a LineCursor;
// *blocks counts the blocks.
std::vector<std::string> lines_of_blocks(const std::string &input, NewlineMode mode, size_t readBytes,
                                         size_t blockBytes, size_t *blocks, std::string *error, int *result) {
  ChunkedReader reader(input, readBytes);
  LineBlockReader blockReader(reader, mode, blockBytes, "fixture");
  std::vector<std::string> got;
  LineBlock block;
  *blocks = 0;
  // The last value of *result stays for the caller, who tells the end of the input from a failure
  // by it.
  while ((*result = blockReader.next(&block, error)) == 1) {
    ++*blocks;
    EXPECT_GT(block.size, 0u);
    LineCursor cursor(block.bytes.get(), block.size, mode);
    std::string_view line;
    while (cursor.next(&line)) {
      // Looks one byte past the view: the line end there must have been overwritten with a NUL,
      // and a last line without an end needs a spare byte behind it in the block.
      EXPECT_EQ(line.data()[line.size()], '\0');
      got.emplace_back(line);
    }
  }
  return got;
}

// Blocks of 1 to 9 bytes (a block per line, CRLF and CR at every block edge,
// lines longer than a block) and of 4 KiB, read 1 to 7 bytes at a time or
// whole: the lines the splitter gives.
TEST(LineBlocks, GiveTheSplittersLinesAtEveryBlockEdge) {
  std::vector<Row> all = rows();
  // A fixed seed gives the same inputs in every run, so a failure can be repeated.
  std::mt19937 rng(16);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0'};
  for (int i = 0; i < 60; i++) {
    std::string input;
    const size_t n = rng() % 40;
    for (size_t k = 0; k < n; k++) input += alphabet[rng() % sizeof alphabet];
    for (NewlineMode mode : {LF, ANY}) {
      ChunkedReader reader(input, 4096);
      // For random inputs the expected lines come from the splitter itself, so these rows check
      // that the two ways agree. At most 39 bytes fit whole into its block of 64.
      LineSplitter splitter(reader, mode, 64);
      Row row{"random", input, mode, {}};
      Line line;
      std::string error;
      while (splitter.next(&line, &error) == 1) row.lines.emplace_back(line.text);
      all.push_back(row);
    }
  }
  for (const Row &row : all) {
    for (size_t blockBytes : {1, 2, 3, 4, 5, 6, 7, 8, 9, 4096}) {
      for (size_t readBytes : {1, 2, 3, 7, 4096}) {
        size_t blocks = 0;
        std::string error;
        int r = 0;
        const std::vector<std::string> got = lines_of_blocks(row.input, row.mode, readBytes, blockBytes, &blocks, &error, &r);
        EXPECT_EQ(r, 0) << row.name << ": " << error;
        EXPECT_EQ(got, row.lines) << row.name << " '" << row.input << "' (blocks of " << blockBytes << ", reads of "
                                  << readBytes << ")";
        // A block holds at least one whole line, so there can be no more blocks than lines; the
        // maximum only keeps the bound at 1 for inputs without lines.
        EXPECT_LE(blocks, std::max<size_t>(1, row.lines.size())) << row.name;
      }
    }
  }
}

// A failing source: the lines that were whole before the failure, then its
// message; a line the failure cut short is not given.
TEST(LineBlocks, PassOnTheSourceErrorAfterTheWholeLines) {
  const struct {
    const char *input;
    NewlineMode mode;
    // Bytes delivered before the failure. Of "a\nb\nc", 3 delivers "a\nb" and b is cut short,
    // while 4 also delivers its LF and b counts as whole.
    long failAfter;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\nc", LF, 2, {"a"}},
      {"a\nb\nc", LF, 3, {"a"}},
      {"a\nb\nc", LF, 4, {"a", "b"}},
      {"a\r\nb", ANY, 2, {}},  // the CR's LF is not known yet
      {"a\r\nb", ANY, 3, {"a"}},
      {"", LF, 0, {}},
  };
  for (const auto &c : cases) {
    for (size_t blockBytes : {1, 3, 4096}) {
      ChunkedReader reader(c.input, 1, c.failAfter);
      LineBlockReader blockReader(reader, c.mode, blockBytes, "fixture");
      std::vector<std::string> got;
      LineBlock block;
      std::string error;
      int r;
      // Lines that were whole before the failure have to come with a result of 1 first, even when
      // a block of 4096 bytes is far from full; the -1 follows in a later call.
      while ((r = blockReader.next(&block, &error)) == 1) {
        LineCursor cursor(block.bytes.get(), block.size, c.mode);
        std::string_view line;
        while (cursor.next(&line)) got.emplace_back(line);
      }
      EXPECT_EQ(r, -1) << c.input;
      EXPECT_EQ(error, "cannot read 'fixture': Input/output error") << c.input;
      EXPECT_EQ(got, c.lines) << c.input << " failing after " << c.failAfter << " (blocks of " << blockBytes << ")";
    }
  }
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
    // A refused word is checked by its result alone; the mode in its table row is only a filler.
    if (c.ok) {
      EXPECT_EQ(mode, c.mode) << c.word;
    }
  }
}

}  // namespace
