// Decodes a source's bytes to UTF-8 on the way in, so that every table source
// can read text in any encoding ICU's converters know.
//
// - No encoding: the bytes pass through as they are (ill-formed UTF-8
//   included); only a byte-order mark at the start is removed.
// - A byte-order mark at the start (UTF-8, UTF-16LE/BE, UTF-32LE/BE) is
//   removed and selects its encoding, whatever encoding was given: the
//   file's own statement wins (notice() says so when it overrules one).
// - "auto": ICU's charset detector looks at the first block; notice() then
//   says which encoding it chose and with what confidence.
// - invalid: Keep copies each byte that cannot be decoded into the output
//   unchanged, whatever the encoding, so that nothing is lost and the rest of
//   the shell sees it as it sees ill-formed UTF-8 read with no encoding;
//   Replace writes U+FFFD for each ill-formed (or unmapped) sequence, as
//   ICU's converter delimits it; Error stops with a message naming the
//   input, the 1-based line and the 0-based byte offset in the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/source/byte_reader.h"

struct UConverter;

namespace tabulon::sql {

enum class InvalidBytes { Keep, Replace, Error };

// "keep", "replace" or "error" (ASCII case ignored). False for anything else.
bool parse_invalid_bytes(std::string_view word, InvalidBytes *out);

struct DecoderOptions {
  std::string encoding;  // empty: none; "auto"; or an ICU converter name or alias
  InvalidBytes invalid = InvalidBytes::Keep;
  std::string inputName;    // names the input in messages ("data.txt", "stdin")
  bool crEndsLine = false;  // count a lone CR as a line end in error messages
  size_t blockSize = 64 * 1024;
};

class TextDecoder : public ByteReader {
 public:
  // Null with *error set when the encoding is unknown to ICU.
  static std::unique_ptr<TextDecoder> open(std::unique_ptr<ByteReader> source,
                                           DecoderOptions options, std::string *error);
  ~TextDecoder() override;
  TextDecoder(const TextDecoder &) = delete;
  TextDecoder &operator=(const TextDecoder &) = delete;

  // A decoding failure comes after the text decoded before it, and stays.
  long read(char *buf, size_t cap, std::string *error) override;
  // How far the source underneath has been read, for a progress line.
  bool position(uint64_t *done, uint64_t *total) const override {
    return source_->position(done, total);
  }

  // Standard input is one stream across statements, which may ask for
  // different encodings. Appends to *raw the bytes read from the source and
  // not yet handed out, as they were read, and gives them up: true when that
  // loses nothing (the pass-through, or nothing held). False when decoded
  // text or a converter's partial sequence would be lost; *raw unchanged.
  bool take_read_ahead(std::string *raw);
  // After the end, with everything handed out: a terminal can be read again.
  void rearm();
  // After the first read: whether bytes go through unchanged (UTF-8 kept as
  // it is), so that what was read ahead of them is the input's own bytes.
  bool passes_through() const { return started_ && passThrough_; }

  // After the first read: what "auto" chose ("'data.txt': encoding
  // ISO-8859-1 detected (confidence 47%)"), or that a byte-order mark
  // overruled the encoding given; empty otherwise. The caller prints it on
  // standard error.
  const std::string &notice() const { return notice_; }
  // After the first read: the encoding in use, as ICU names it ("UTF-8" for
  // the pass-through).
  const std::string &encoding() const { return encodingName_; }

  struct ErrorSite;  // the converter callback's view of the decoder

 private:
  TextDecoder(std::unique_ptr<ByteReader> source, DecoderOptions options);
  bool start(std::string *error);
  bool sniff(std::string *error);
  bool choose_converter(std::string *error);
  bool detect(std::string *error);
  bool open_converter(const std::string &name, std::string *error);
  bool decode_more(std::string *error);
  void build_byte_table();
  bool decode_bytes_through_table(std::string *error);
  void append_utf8(const char16_t *units, size_t n, bool final);
  void count_line_ends(const char *p, size_t n);
  std::string invalid_message(size_t offset, const char *bytes, size_t n) const;

  std::unique_ptr<ByteReader> source_;
  DecoderOptions options_;
  UConverter *converter_ = nullptr;
  bool started_ = false;
  bool passThrough_ = false;
  bool sourceDone_ = false;
  bool finished_ = false;
  std::string encodingName_;
  std::string notice_;
  std::string failure_;  // once set, every later read fails with it

  std::vector<char> in_;  // undecoded bytes [inPos_, inEnd_)
  size_t inPos_ = 0, inEnd_ = 0;
  std::vector<char16_t> units_;
  char16_t pendingLead_ = 0;     // a lead surrogate waiting for its trail
  std::unique_ptr<char[]> out_;  // decoded bytes not yet handed out: [outPos_, outEnd_)
  size_t outPos_ = 0, outEnd_ = 0;
  uint64_t consumed_ = 0;  // input bytes handed to the converter so far
  uint64_t lineEnds_ = 0;  // line ends decoded so far (for Error messages)
  bool lastWasCR_ = false;
  std::unique_ptr<ErrorSite> site_;
  // Single-byte encodings: what ICU's converter makes of each byte value,
  // as UTF-8, so that a block decodes by table look-up.
  struct ByteMapping {
    char utf8[4];
    uint8_t length;
    bool invalid;
  };
  std::unique_ptr<ByteMapping[]> byteTable_;
  bool asciiIdentity_ = false;  // bytes below 0x80 map to themselves
};

}  // namespace tabulon::sql
