/*
 * Checks TextDecoder, which turns bytes in a given, marked or detected encoding into UTF-8 and
 * keeps, replaces or refuses what does not decode. Nearly every test goes through decode(), which
 * opens a decoder over a ChunkedReader, reads it to its end or first error, and gathers text,
 * error and notice in one Decoded. The main table is run at several chunk sizes, so a sequence cut
 * between two reads has to come out the same as one read whole. Later tests cover detection,
 * notices, line counting and source errors, and the last ones compare against independently
 * computed Latin-1 and against random bytes.
 */
#include "sql/source/text_decoder.h"

#include <gtest/gtest.h>

#include <unicode/utf8.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chunked_reader.h"

namespace {

using tabulon::sql::DecoderOptions;
using tabulon::sql::InvalidBytes;
using tabulon::sql::TextDecoder;
using tabulon::test_support::ChunkedReader;

// The fields are not exclusive: after an error in mid-input, text still holds what was read before
// it, and notice stays empty because it is fetched only on success.
struct Decoded {
  bool ok = false;
  std::string text;   // when ok
  std::string error;  // when not
  std::string notice;
};

// Decodes input fed chunk bytes at a time, read back chunk bytes at a time.
Decoded decode(const std::string &input, const std::string &encoding, InvalidBytes invalid,
               size_t chunk, bool crEndsLine = false, size_t blockSize = 16) {
  // ok starts out false and is set only at the end of input, so both early returns below report
  // failure without touching it.
  Decoded d;
  DecoderOptions options;
  options.encoding = encoding;
  options.invalid = invalid;
  options.inputName = "t.txt";
  options.crEndsLine = crEndsLine;
  // With the default of 16, inputs such as the random ones of up to 39 bytes are longer than one
  // block.
  options.blockSize = blockSize;
  std::unique_ptr<TextDecoder> decoder =
      TextDecoder::open(std::make_unique<ChunkedReader>(input, chunk), options, &d.error);
  if (!decoder) return d;
  // With a chunk of 1 the buffer is smaller than one UTF-8 character, so the decoder must hand out
  // a two- to four-byte character over several reads.
  std::vector<char> buf(chunk);
  for (;;) {
    const long n = decoder->read(buf.data(), buf.size(), &d.error);
    // A negative count is an error and zero is the end of input. The text gathered so far is
    // returned with the error, which HandsOutWhatCameBeforeAnError relies on.
    if (n < 0) return d;
    if (n == 0) break;
    d.text.append(buf.data(), static_cast<size_t>(n));
  }
  d.ok = true;
  d.notice = decoder->notice();
  return d;
}

// U+FFFD, the replacement character, in UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";
using S = std::string;

// One decoding case. input and expected are std::string because several of them contain NUL bytes;
// those are built with S(bytes, length), since construction from a bare literal would stop at the
// first NUL.
struct Row {
  const char *name;
  std::string input;
  const char *encoding;
  InvalidBytes invalid;
  std::string expected;       // decoded text, when error is empty
  // Left empty by rows that must succeed. When it is set, expected is not looked at.
  const char *error = "";     // a part of the expected error
};

const InvalidBytes K = InvalidBytes::Keep, R = InvalidBytes::Replace, E = InvalidBytes::Error;

const std::vector<Row> &rows() {
  // Some literals are split, as in "a\xFF" "b", because a hex escape takes in every hex digit
  // after it and would swallow the b. The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark,
  // so its row fails if the shorter one is matched first. Replacement goes by maximal subparts: E2
  // 82 before x is one cut-off sequence and gives one U+FFFD, while ED A0 80 gives three, as A0
  // can never follow ED.
  static const std::vector<Row> r = {
      // No encoding: bytes as they are, only a leading mark removed.
      {"plain", "a\nb", "", K, "a\nb"},
      {"utf8 mark removed", "\xEF\xBB\xBFx\n", "", K, "x\n"},
      {"only a utf8 mark", "\xEF\xBB\xBF", "", K, ""},
      {"half a mark is kept", "\xEF\xBB", "", K, "\xEF\xBB"},
      {"mark later on is kept", "a\xEF\xBB\xBF", "", K, "a\xEF\xBB\xBF"},
      {"ill-formed kept", "a\xFF" "b\xE2\x82", "", K, "a\xFF" "b\xE2\x82"},
      {"empty", "", "", K, ""},
      // Marks that select an encoding.
      {"utf16le mark", S("\xFF\xFEh\0i\0", 6), "", K, "hi"},
      {"utf16be mark", S("\xFE\xFF\0h\0i", 6), "", K, "hi"},
      {"utf32le mark", S("\xFF\xFE\0\0" "A\0\0\0", 8), "", K, "A"},
      {"utf32be mark", S("\0\0\xFE\xFF\0\0\0A", 8), "", K, "A"},
      {"only a utf16 mark", "\xFF\xFE", "", K, ""},
      {"mark wins over the encoding", S("\xFF\xFEh\0", 4), "ISO-8859-1", K, "h"},
      {"utf8 mark with an encoding", "\xEF\xBB\xBF\xC3\xA9", "UTF-8", R, "\xC3\xA9"},
      // A UTF-16 file with an odd byte count.
      {"odd utf16 keep", S("\xFF\xFEh\0\xE9", 5), "", K, "h\xE9"},
      {"odd utf16 replace", S("\xFF\xFEh\0\xE9", 5), "", R, "h" + kFFFD},
      {"odd utf16 error", S("\xFF\xFEh\0\xE9", 5), "", E, "", "line 1, byte offset 4"},
      // Named encodings.
      {"latin1", "caf\xE9\n", "ISO-8859-1", K, "caf\xC3\xA9\n"},
      {"latin1 alias", "\xE4", "latin1", K, "\xC3\xA4"},
      {"windows-1252 euro", "\x80", "windows-1252", K, "\xE2\x82\xAC"},
      {"latin-3 unmapped keep", "a\xA5" "b", "ISO-8859-3", K, "a\xA5" "b"},
      {"latin-3 unmapped replace", "a\xA5" "b", "ISO-8859-3", R, "a" + kFFFD + "b"},
      {"latin-3 unmapped error", "a\nb\xA5", "ISO-8859-3", E, "", "line 2, byte offset 3"},
      {"ascii rejects high bytes", "a\xC3", "US-ASCII", R, "a" + kFFFD},
      {"ascii keeps high bytes", "a\xC3", "US-ASCII", K, "a\xC3"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R", K,
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"ebcdic line feed", "\xC1\x81\x25", "IBM037", K, "Aa\n"},
      {"shift_jis", "\x82\xA0\x41", "Shift_JIS", K, "\xE3\x81\x82" "A"},
      // Errors name the charset, not ICU's table for it.
      {"shift_jis error names the charset", "a\x85\x40", "sjis", E, "", "invalid Shift_JIS sequence (85 40)"},
      {"utf16le surrogate pair", S("=\xD8\x00\xDE", 4), "UTF-16LE", K, "\xF0\x9F\x98\x80"},
      {"utf16le lone surrogate keep", S("\x00\xD8" "a\x00", 4), "UTF-16LE", K, S("\x00\xD8" "a", 3)},
      {"utf16le lone surrogate replace", S("\x00\xD8" "a\x00", 4), "UTF-16LE", R, kFFFD + "a"},
      {"utf16 without a mark is big-endian", S("\0h", 2), "UTF-16", K, "h"},
      // UTF-8 checked.
      {"utf8 replace", "a\xE9 b", "UTF-8", R, "a" + kFFFD + " b"},
      {"utf8 maximal subparts", "\xE2\x82x\xF0\x9F\x98", "UTF-8", R, kFFFD + "x" + kFFFD},
      {"utf8 surrogate code point", "\xED\xA0\x80", "UTF-8", R, kFFFD + kFFFD + kFFFD},
      {"utf8 error line and offset", "l1\nl2\n\xFF", "UTF-8", E, "", "line 3, byte offset 6"},
      {"utf8 error after a mark", "\xEF\xBB\xBF" "a\xFF", "UTF-8", E, "", "line 1, byte offset 4"},
      {"utf8 error truncated at the end", "ab\xE2\x82", "UTF-8", E, "", "byte offset 2"},
      {"no encoding checked", "ok\xC3", "", R, "ok" + kFFFD},
      {"error names the bytes", "\xC3(", "", E, "", "invalid UTF-8 sequence (C3)"},
      {"error names the input", "\xFF", "", E, "", "'t.txt'"},
  };
  return r;
}

// The sizes 1 to 7 place read boundaries inside marks, surrogate pairs and multi-byte characters;
// 4096 takes each input in one piece and serves as the plain case.
TEST(TextDecoder, DecodesEveryRowAtEveryBlockSize) {
  for (const Row &row : rows()) {
    for (size_t chunk : {1, 2, 3, 4, 5, 6, 7, 4096}) {
      const Decoded d = decode(row.input, row.encoding, row.invalid, chunk);
      const std::string where = std::string(row.name) + " (chunk " + std::to_string(chunk) + ")";
      // Tests for a non-empty C string, not for a null pointer. The message is matched as a
      // substring, so a row can check just the position, the bytes or the input name.
      if (*row.error) {
        EXPECT_FALSE(d.ok) << where << ": decoded to '" << d.text << "'";
        EXPECT_NE(d.error.find(row.error), std::string::npos) << where << ": " << d.error;
      } else {
        EXPECT_TRUE(d.ok) << where << ": " << d.error;
        EXPECT_EQ(d.text, row.expected) << where;
      }
    }
  }
}

// invalid => 'error' stops where the bad sequence starts: what was decoded
// before it is handed out first, so that the rows before it are read.
TEST(TextDecoder, HandsOutWhatCameBeforeAnError) {
  // Each input has good text followed by one bad sequence, and before is everything ahead of it.
  // The three rows cover UTF-8, a single-byte charset with an unmapped byte, and a UTF-16 input
  // with an odd length.
  const struct {
    const char *name;
    std::string input;
    const char *encoding;
    std::string before;
  } rows[] = {
      {"utf8", "l1\nl2\n\xFF", "UTF-8", "l1\nl2\n"},
      {"single-byte table", "a\nb\xA5", "ISO-8859-3", "a\nb"},
      {"utf16 odd byte", S("\xFF\xFEh\0\xE9", 5), "", "h"},
  };
  for (const auto &row : rows) {
    for (size_t chunk : {1, 2, 3, 4096}) {
      const Decoded d = decode(row.input, row.encoding, E, chunk);
      EXPECT_FALSE(d.ok) << row.name;
      EXPECT_EQ(d.text, row.before) << row.name << " (chunk " << chunk << ")";
    }
  }
}

// Words match in any letter case but must match whole: the empty string and "keep " with a
// trailing space are refused.
TEST(TextDecoder, ParsesInvalidModes) {
  const struct {
    const char *word;
    bool ok;
    InvalidBytes mode;
  } cases[] = {{"keep", true, K},      {"REPLACE", true, R}, {"Error", true, E},
               {"", false, K},         {"ignore", false, K}, {"keep ", false, K}};
  for (const auto &c : cases) {
    InvalidBytes mode = InvalidBytes::Keep;
    EXPECT_EQ(tabulon::sql::parse_invalid_bytes(c.word, &mode), c.ok) << c.word;
    // After a refusal only the return value is checked, so nothing is promised here about what
    // mode then holds.
    if (c.ok) {
      EXPECT_EQ(mode, c.mode) << c.word;
    }
  }
}

TEST(TextDecoder, UnknownEncodingSaysSo) {
  const Decoded d = decode("x", "no-such-charset", K, 4);
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.error.find("unknown encoding 'no-such-charset'"), std::string::npos) << d.error;
}

TEST(TextDecoder, LoneCrCountsAsLineEndWhenAsked) {
  const std::string input = "a\rb\r\n\xFF";
  EXPECT_NE(decode(input, "UTF-8", E, 3, true).error.find("line 3,"), std::string::npos);
  EXPECT_NE(decode(input, "UTF-8", E, 3, false).error.find("line 2,"), std::string::npos);
}

TEST(TextDecoder, AutoDetectsLatin1AndSaysSo) {
  std::string latin1;
  for (int i = 0; i < 20; i++) latin1 += "R\xE4ksm\xF6rg\xE5s och \xE5l \xE4r gott f\xF6r alla. ";
  const Decoded d = decode(latin1, "auto", K, 4096);
  ASSERT_TRUE(d.ok) << d.error;
  // The 13 bytes are the 10 characters of the first word, three of which take two bytes in UTF-8.
  // Only the start is compared, and the notice checks below leave the charset name open.
  EXPECT_EQ(d.text.substr(0, 13), "R\xC3\xA4ksm\xC3\xB6rg\xC3\xA5s");
  EXPECT_NE(d.notice.find("'t.txt': encoding "), std::string::npos) << d.notice;
  EXPECT_NE(d.notice.find("detected (confidence "), std::string::npos) << d.notice;
}

// What the detector chose is named by its charset name (MIME, else IANA).
TEST(TextDecoder, AutoNamesTheCharsetItChose) {
  // In the second sample the bytes 80, 93, 94 and 96 are a euro sign, quotes and a dash in
  // windows-1252 but control codes in ISO-8859-1, which is what sets the two apart.
  const struct {
    const char *what;
    std::string sample;  // repeated to give the detector enough to go on
    const char *notice;
  } cases[] = {
      {"Japanese",
       "\x82\xB1\x82\xEA\x82\xCD\x95\xB6\x8E\x9A\x83\x52\x81\x5B\x83\x68\x82\xCC\x8E\xA9\x93\xAE\x94\xBB\x92\xE8"
       "\x82\xCC\x82\xBD\x82\xDF\x82\xCC\x83\x65\x83\x58\x83\x67\x82\xCC\x95\xB6\x8F\xCD\x82\xC5\x82\xB7\x81\x42"
       "\x93\x8C\x8B\x9E\x81\x41\x91\xE5\x8D\xE3\x81\x41\x8B\x9E\x93\x73\x81\x42\n",
       "'t.txt': encoding Shift_JIS detected"},
      {"quotes and a euro sign", "Caf\xE9 \x93quoted\x94 \x96 na\xEFve r\xE9sum\xE9, \x80" "5. ",
       "'t.txt': encoding windows-1252 detected"},
  };
  for (const auto &c : cases) {
    std::string input;
    for (int i = 0; i < 20; i++) input += c.sample;
    const Decoded d = decode(input, "auto", K, 4096, false, 1 << 16);  // the detector sees it all
    ASSERT_TRUE(d.ok) << c.what << ": " << d.error;
    // Compared as a prefix, so the confidence that follows is not tied to a number that could
    // change with the detector.
    EXPECT_EQ(d.notice.substr(0, std::string(c.notice).size()), c.notice) << c.what;
  }
}

// A notice is due only when the mark contradicts the name given. UTF-16 leaves the byte order
// open, so a little-endian mark agrees with it, while UTF-16BE is contradicted. With no encoding
// given there is nothing to overrule.
TEST(TextDecoder, SaysWhenAMarkOverrulesTheEncodingGiven) {
  const struct {
    const char *encoding;
    std::string input;
    const char *notice;
  } cases[] = {
      {"ISO-8859-1", S("\xFF\xFEh\0", 4),
       "'t.txt': byte-order mark found, reading UTF-16LE instead of ISO-8859-1"},
      {"UTF-16BE", S("\xFF\xFEh\0", 4),
       "'t.txt': byte-order mark found, reading UTF-16LE instead of UTF-16BE"},
      {"UTF-16", S("\xFF\xFEh\0", 4), ""},
      {"utf8", "\xEF\xBB\xBFh", ""},
      {"", "\xEF\xBB\xBFh", ""},
  };
  for (const auto &c : cases) {
    const Decoded d = decode(c.input, c.encoding, K, 2);
    EXPECT_EQ(d.text, "h") << c.encoding;
    EXPECT_EQ(d.notice, c.notice) << c.encoding;
  }
}

// A single FF gives the detector nothing to go on and is not valid UTF-8 either, so Keep hands the
// byte back as it is and the notice reports the fallback.
TEST(TextDecoder, AutoFallsBackToUtf8WhenNothingFits) {
  const Decoded d = decode("\xFF", "auto", K, 1);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.text, "\xFF");
  EXPECT_EQ(d.notice, "'t.txt': no encoding detected, reading UTF-8");
}

// FF FE settles the encoding before any guessing, so E9 00 is read as U+00E9 and no notice is
// given. The upper-case AUTO also shows that the word matches in any letter case.
TEST(TextDecoder, AutoLeavesDetectionToAMark) {
  const Decoded d = decode(S("\xFF\xFE\xE9\0", 4), "AUTO", K, 3);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.text, "\xC3\xA9");
  EXPECT_EQ(d.notice, "");
}

// The three encodings stand for bytes passed through, a named charset and detection. In each,
// open() must still succeed and the source's failure must come out of read() with its message
// unchanged.
TEST(TextDecoder, PassesOnTheSourceError) {
  for (const char *encoding : {"", "ISO-8859-1", "auto"}) {
    DecoderOptions options;
    options.encoding = encoding;
    std::string error;
    auto decoder = TextDecoder::open(std::make_unique<ChunkedReader>("abcdefgh", 3, 5), options,
                                     &error);
    ASSERT_TRUE(decoder) << error;
    char buf[64];
    long n = 0;
    // The body is empty because the decoded bytes do not matter here; only the count that ends the
    // loop does, and it must be -1, not the 0 of a normal end.
    while ((n = decoder->read(buf, sizeof buf, &error)) > 0) {
    }
    EXPECT_EQ(n, -1) << encoding;
    EXPECT_EQ(error, "'fixture': Input/output error") << encoding;
    // And keeps failing.
    EXPECT_EQ(decoder->read(buf, sizeof buf, &error), -1) << encoding;
  }
}

// Independent answer: every Latin-1 byte is the code point of the same
// value.
TEST(TextDecoder, Latin1MatchesTheCodePoints) {
  std::string input, expected;
  for (int b = 1; b < 256; b++) {
    input += static_cast<char>(b);
    // Below 0x80 the byte is its own UTF-8 form. Above, the top two bits go into the lead byte and
    // the low six into the second: E9 gives C0|3 = C3 and 80|29 = A9.
    if (b < 0x80) {
      expected += static_cast<char>(b);
    } else {
      expected += static_cast<char>(0xC0 | (b >> 6));
      expected += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  for (size_t chunk : {1, 7, 100}) {
    // Run with Error, so a byte the decoder took for unmapped would cut the text short instead of
    // passing through unnoticed.
    EXPECT_EQ(decode(input, "ISO-8859-1", E, chunk).text, expected) << chunk;
  }
}

// True for the empty string. U8_NEXT moves i past each sequence itself, which is why the loop
// header has no step, and it sets c negative when the sequence is ill-formed.
bool well_formed(const std::string &s) {
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Random bytes: replacing gives well-formed UTF-8, no encoding gives the
// input back, and how the input is split into reads changes nothing.
TEST(TextDecoder, RandomBytesDecodeAlikeAtEveryBlockSize) {
  // The fixed seed makes every run use the same inputs, so a failing round can be repeated. Values
  // are reduced with % because the standard fixes the output of mt19937 but not that of its
  // distributions.
  std::mt19937 rng(15);
  const char *encodings[] = {"UTF-8", "UTF-16LE", "UTF-32BE", "Shift_JIS", "GB18030", "ISO-8859-3",
                             "windows-1252", "auto", ""};
  for (int round = 0; round < 200; round++) {
    std::string input(rng() % 40, '\0');
    // One byte in four is forced to 0x80 or above and the rest are uniform, so about five in eight
    // are high, which makes multi-byte and broken sequences frequent. Lengths run from 0 to 39.
    for (char &c : input) c = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 128 : rng() % 256);
    for (const char *encoding : encodings) {
      // The one-piece decoding is the reference for the chunked ones below. Replace must never
      // fail, whatever the bytes are.
      const Decoded whole = decode(input, encoding, R, 4096);
      ASSERT_TRUE(whole.ok) << encoding << ": " << whole.error;
      EXPECT_TRUE(well_formed(whole.text)) << encoding << " round " << round;
      for (size_t chunk : {1, 3}) {
        EXPECT_EQ(decode(input, encoding, R, chunk).text, whole.text) << encoding << " " << chunk;
        const Decoded kept = decode(input, encoding, K, chunk);
        EXPECT_TRUE(kept.ok) << encoding;
        EXPECT_EQ(kept.text, decode(input, encoding, K, 4096).text) << encoding << " " << chunk;
        const Decoded strict = decode(input, encoding, E, chunk);
        // Stopping either finds nothing to stop at or names the place.
        if (strict.ok) {
          // If Error found nothing to refuse, Replace had nothing to replace, so both must give
          // the same text.
          EXPECT_EQ(strict.text, whole.text) << encoding << " " << chunk;
        } else {
          EXPECT_NE(strict.error.find("byte offset "), std::string::npos) << strict.error;
        }
      }
    }
    const Decoded asIs = decode(input, "", K, 2);
    // Inputs that begin with a mark are left out of the comparison, since the mark is removed and
    // may select another encoding. The UTF-32LE mark needs no test of its own because it starts
    // with FF FE. rfind(x, 0) == 0 means "starts with x", and the last mark is given a length
    // because it begins with NUL bytes.
    const bool bom = input.rfind("\xEF\xBB\xBF", 0) == 0 || input.rfind("\xFF\xFE", 0) == 0 ||
                     input.rfind("\xFE\xFF", 0) == 0 || input.rfind(std::string("\0\0\xFE\xFF", 4), 0) == 0;
    if (!bom) {
      EXPECT_EQ(asIs.text, input) << "round " << round;
    }
  }
}

}  // namespace

