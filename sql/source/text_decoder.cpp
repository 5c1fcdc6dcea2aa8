/*
 * Turns input bytes into UTF-8 by one of three routes, settled on the first read(). start() looks
 * for a byte-order mark, runs the detector if asked, picks the converter and tries to build a byte
 * table. After that read() either passes bytes straight through, or calls decode_more(), which
 * fills out_ by table look-up or by ICU's converter and append_utf8(). The state in in_, out_,
 * pendingLead_ and the converter carries over between calls, and an error kept in failure_ ends
 * decoding for good.
 */
#include "sql/source/text_decoder.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucsdet.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sql/common/ascii.h"

namespace tabulon::sql {
namespace {

// Bytes that cannot be decoded travel from the converter callback to the
// UTF-8 writer as lone trail surrogates U+DC00 + byte, which no converter
// produces on its own (they decode unpaired surrogates as ill-formed).
constexpr char16_t kEscapeBase = 0xDC00;
constexpr char16_t kReplacement = 0xFFFD;

// The size is stored because the UTF-32 marks contain zero bytes, at which a C string would end.
struct Bom {
  const char *bytes;
  size_t size;
  const char *encoding;
};

// Longer marks first: a UTF-32LE mark starts with the UTF-16LE one.
const Bom kBoms[] = {
    {"\xFF\xFE\x00\x00", 4, "UTF-32LE"},
    {"\x00\x00\xFE\xFF", 4, "UTF-32BE"},
    {"\xEF\xBB\xBF", 3, "UTF-8"},
    {"\xFF\xFE", 2, "UTF-16LE"},
    {"\xFE\xFF", 2, "UTF-16BE"},
};

std::string quoted(const std::string &name) { return "'" + name + "'"; }

// Writes code point c as UTF-8 at p; answers the length.
int write_utf8(uint32_t c, char *p) {
  // The caller provides room for four bytes and keeps surrogates out; neither is checked here.
  if (c < 0x80) {
    p[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    p[0] = static_cast<char>(0xC0 | (c >> 6));
    p[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  // U+20AC, for example, splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
  if (c < 0x10000) {
    p[0] = static_cast<char>(0xE0 | (c >> 12));
    p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    p[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  p[0] = static_cast<char>(0xF0 | (c >> 18));
  p[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  p[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  p[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

bool parse_invalid_bytes(std::string_view word, InvalidBytes *out) {
  if (ascii_iequal(word, "keep")) {
    *out = InvalidBytes::Keep;
  } else if (ascii_iequal(word, "replace")) {
    *out = InvalidBytes::Replace;
  } else if (ascii_iequal(word, "error")) {
    *out = InvalidBytes::Error;
  } else {
    // *out keeps its old value for an unknown word.
    return false;
  }
  return true;
}

// What the converter callback needs, and what it leaves behind for an error.
struct TextDecoder::ErrorSite {
  InvalidBytes mode = InvalidBytes::Keep;
  // Set in Error mode alone; decode_more() tests it to tell an undecodable sequence from other ICU
  // failures.
  bool failed = false;
  char bytes[32] = {};
  size_t length = 0;
};

namespace {

void on_undecodable(const void *context, UConverterToUnicodeArgs *args, const char *codeUnits,
                    int32_t length, UConverterCallbackReason reason, UErrorCode *err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to do
  // ICU hands the context back as a const pointer, but the site is the decoder's own object and
  // Error mode writes to it.
  auto *site = static_cast<TextDecoder::ErrorSite *>(const_cast<void *>(context));
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  switch (site->mode) {
    case InvalidBytes::Keep: {
      char16_t escaped[32];
      const size_t k = std::min(n, sizeof escaped / sizeof escaped[0]);
      for (size_t i = 0; i < k; i++) {
        // Byte 0xE9 travels as U+DCE9, and append_utf8() writes it out as 0xE9 again.
        escaped[i] = static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(codeUnits[i]));
      }
      *err = U_ZERO_ERROR;
      // The status had to be cleared first: ICU functions do nothing when entered with a failure,
      // and one left in *err would stop the conversion.
      ucnv_cbToUWriteUChars(args, escaped, static_cast<int32_t>(k), 0, err);
      return;
    }
    case InvalidBytes::Replace:
      *err = U_ZERO_ERROR;
      // One U+FFFD stands for the whole sequence, however many bytes it has.
      ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
      return;
    case InvalidBytes::Error:
      site->failed = true;
      site->length = std::min(n, sizeof site->bytes);
      std::memcpy(site->bytes, codeUnits, site->length);
      return;  // *err stays a failure: the conversion stops here
  }
}

}  // namespace

TextDecoder::TextDecoder(std::unique_ptr<ByteReader> source, DecoderOptions options)
    : source_(std::move(source)), options_(std::move(options)), site_(new ErrorSite) {
  // sniff() wants four bytes in in_ at once, so a block must not be smaller than that.
  if (options_.blockSize < 16) options_.blockSize = 16;
  site_->mode = options_.invalid;
}

TextDecoder::~TextDecoder() {
  if (converter_) ucnv_close(converter_);
}

std::unique_ptr<TextDecoder> TextDecoder::open(std::unique_ptr<ByteReader> source,
                                               DecoderOptions options, std::string *error) {
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<TextDecoder> decoder(new TextDecoder(std::move(source), std::move(options)));
  const std::string &name = decoder->options_.encoding;
  // A named encoding is opened now, so that an unknown name fails before any input is read. An
  // empty name and "auto" are left for start() to settle.
  if (!name.empty() && !ascii_iequal(name, "auto") && !decoder->open_converter(name, error)) {
    return nullptr;
  }
  return decoder;
}

namespace {

// How messages name a converter: by the charset name of the MIME or else
// the IANA standard (Shift_JIS, windows-1252), not by ICU's own name for
// its table (ibm-943_P15A-2003), which only ICU knows.
std::string standard_name(const char *converter) {
  for (const char *standard : {"MIME", "IANA"}) {
    // Reset for each standard, since a failure left from the first would make the second call do
    // nothing.
    UErrorCode status = U_ZERO_ERROR;
    const char *name = ucnv_getStandardName(converter, standard, &status);
    if (U_SUCCESS(status) && name && *name) return name;
  }
  return converter;
}

}  // namespace

bool TextDecoder::open_converter(const std::string &name, std::string *error) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter *converter = ucnv_open(name.c_str(), &status);
  if (U_FAILURE(status) || !converter) {
    if (converter) ucnv_close(converter);
    *error = "unknown encoding " + quoted(name) + " (not a converter name or alias that ICU knows)";
    return false;
  }
  // The old converter goes once the new one is open. A name that fails therefore leaves converter_
  // and encodingName_ as they were, which lets detect() try several names in turn.
  if (converter_) ucnv_close(converter_);
  converter_ = converter;
  status = U_ZERO_ERROR;
  const char *canonical = ucnv_getName(converter_, &status);
  encodingName_ = U_SUCCESS(status) && canonical ? standard_name(canonical) : name;
  return true;
}

bool TextDecoder::start(std::string *error) {
  // Set before anything can fail, so that start() runs once. Its error lands in failure_, and
  // later reads report that instead of starting again.
  started_ = true;
  in_.resize(options_.blockSize);
  if (!sniff(error) || !choose_converter(error)) return false;
  if (passThrough_) return true;
  UErrorCode status = U_ZERO_ERROR;
  // Installed after the converter is final: a mark or the detector may have replaced the one
  // opened earlier, and a fresh converter comes with ICU's default callback.
  ucnv_setToUCallBack(converter_, on_undecodable, site_.get(), nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    *error =
        quoted(options_.inputName) + ": ICU error: ucnv_setToUCallBack(): " + u_errorName(status);
    return false;
  }
  units_.resize(options_.blockSize);
  // Room for a block written as UTF-8: 3 bytes a unit, 4 a byte through
  // the table, and a held-back lead.
  out_.reset(new char[4 * options_.blockSize + 8]);
  build_byte_table();
  return true;
}

// Reads the first few bytes and removes a byte-order mark found there.
bool TextDecoder::sniff(std::string *error) {
  // A pipe may deliver fewer than four bytes at a time, so reading goes on until the longest mark
  // can be compared or the input ends.
  while (inEnd_ < 4 && !sourceDone_) {
    const long n = source_->read(in_.data() + inEnd_, in_.size() - inEnd_, error);
    if (n < 0) return false;
    if (n == 0) sourceDone_ = true;
    inEnd_ += static_cast<size_t>(n);
  }
  for (const Bom &bom : kBoms) {
    if (inEnd_ >= bom.size && std::memcmp(in_.data(), bom.bytes, bom.size) == 0) {
      // The mark is skipped in the block yet counted in consumed_, so offsets in messages stay
      // offsets in the input itself.
      inPos_ = bom.size;
      consumed_ = bom.size;
      // Copied before open_converter() overwrites it. With "auto" or no encoding it is empty, and
      // no notice about overruling is given.
      const std::string asked = encodingName_;  // ICU's name for the encoding given, if any
      if (!open_converter(bom.encoding, error)) return false;
      // Say so when the mark overrules an encoding given ("UTF-16" is just
      // completed by the mark).
      if (!asked.empty() && encodingName_.rfind(asked, 0) != 0) {
        notice_ = quoted(options_.inputName) + ": byte-order mark found, reading " +
                  encodingName_ + " instead of " + asked;
      }
      return true;
    }
  }
  // A mark has returned by now, so the detector sees only input without one.
  if (ascii_iequal(options_.encoding, "auto")) return detect(error);
  return true;
}

// Runs ICU's detector over the first block.
bool TextDecoder::detect(std::string *error) {
  // More text makes a better guess, so this waits for a full block or the end of the input. The
  // bytes stay in in_ and are decoded from there later.
  while (inEnd_ < in_.size() && !sourceDone_) {
    const long n = source_->read(in_.data() + inEnd_, in_.size() - inEnd_, error);
    if (n < 0) return false;
    if (n == 0) sourceDone_ = true;
    inEnd_ += static_cast<size_t>(n);
  }
  if (inEnd_ == 0) return true;  // nothing to look at: UTF-8
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector *detector = ucsdet_open(&status);
  ucsdet_setText(detector, in_.data(), static_cast<int32_t>(inEnd_), &status);
  int32_t count = 0;
  // The matches come best first and belong to the detector, which is why it is closed after the
  // loop over them.
  const UCharsetMatch **matches = ucsdet_detectAll(detector, &count, &status);
  if (status == U_INVALID_CHAR_FOUND) {  // what the detector says when nothing fits
    status = U_ZERO_ERROR;
    count = 0;
  }
  if (U_FAILURE(status)) {
    ucsdet_close(detector);
    *error = quoted(options_.inputName) + ": ICU error: ucsdet_detectAll(): " + u_errorName(status);
    return false;
  }
  // The detector knows a few names (visual-order Hebrew, Arabic) that no
  // converter opens: take the best match that does.
  std::string discard;
  for (int32_t i = 0; i < count; i++) {
    UErrorCode s = U_ZERO_ERROR;
    const char *name = ucsdet_getName(matches[i], &s);
    const int32_t confidence = ucsdet_getConfidence(matches[i], &s);
    if (U_FAILURE(s) || !name || !open_converter(name, &discard)) continue;
    notice_ = quoted(options_.inputName) + ": encoding " + encodingName_ +
              " detected (confidence " + std::to_string(confidence) + "%)";
    break;
  }
  ucsdet_close(detector);
  // Still empty when no match could be opened. converter_ is then null, and choose_converter()
  // falls back to UTF-8.
  if (notice_.empty()) {
    notice_ = quoted(options_.inputName) + ": no encoding detected, reading UTF-8";
  }
  return true;
}

bool TextDecoder::choose_converter(std::string *) {
  // Reached without a converter when no encoding was given and no mark found, or when detection
  // gave none.
  if (!converter_) {
    encodingName_ = "UTF-8";
    // Keep needs no converter for UTF-8, because ill-formed bytes would come out unchanged anyway.
    // Replace and Error need one to find them.
    passThrough_ = options_.invalid == InvalidBytes::Keep;
    if (passThrough_) return true;
    std::string error;
    return open_converter("UTF-8", &error);
  }
  // UTF-8 that was named, marked or detected takes the same short way. The comparison works for
  // aliases too, since encodingName_ holds the standard name.
  passThrough_ = encodingName_ == "UTF-8" && options_.invalid == InvalidBytes::Keep;
  if (passThrough_) {
    ucnv_close(converter_);
    converter_ = nullptr;
  }
  return true;
}

long TextDecoder::read(char *buf, size_t cap, std::string *error) {
  if (!started_ && !start(&failure_)) {
    *error = failure_;
    return -1;
  }
  if (cap == 0) return 0;
  if (passThrough_) {
    // Bytes that sniff() or detect() read ahead go out first; after them the source writes
    // directly into the caller's buffer.
    if (inPos_ < inEnd_) {
      const size_t n = std::min(cap, inEnd_ - inPos_);
      std::memcpy(buf, in_.data() + inPos_, n);
      inPos_ += n;
      return static_cast<long>(n);
    }
    if (!failure_.empty()) {
      *error = failure_;
      return -1;
    }
    // Once the end was seen the source is not asked again until rearm(), so a terminal does not
    // need a second end-of-file.
    if (sourceDone_) return 0;
    const long n = source_->read(buf, cap, error);
    if (n < 0) return -1;
    if (n == 0) sourceDone_ = true;
    return n;
  }
  // What was decoded before a failure is handed out before the failure is.
  while (outPos_ == outEnd_ && !finished_ && failure_.empty()) {
    // A block may decode to nothing, for instance when it holds just the first byte of a two-byte
    // character. Returning 0 for it would look like the end of the input, hence the loop. Starting
    // again at 0 is allowed because out_ has been handed out in full.
    outPos_ = outEnd_ = 0;
    decode_more(&failure_);
  }
  if (outPos_ == outEnd_) {
    if (failure_.empty()) return 0;
    *error = failure_;
    return -1;
  }
  const size_t n = std::min(cap, outEnd_ - outPos_);
  std::memcpy(buf, out_.get() + outPos_, n);
  outPos_ += n;
  return static_cast<long>(n);
}

bool TextDecoder::take_read_ahead(std::string *raw) {
  if (!failure_.empty()) return false;
  // Before the first read in_ is empty, so nothing is appended and the answer is still true.
  if (passThrough_ || !started_) {
    raw->append(in_.data() + inPos_, inEnd_ - inPos_);
    inPos_ = inEnd_;
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Counts input that the converter has taken in but not yet turned into text, such as half of a
  // UTF-16 unit. It appears in neither in_ nor out_.
  const int32_t held = converter_ ? ucnv_toUCountPending(converter_, &status) : 0;
  return outPos_ == outEnd_ && inPos_ == inEnd_ && pendingLead_ == 0 && U_SUCCESS(status) &&
         held == 0;
}

void TextDecoder::rearm() {
  if (!failure_.empty() || !sourceDone_) return;
  // With bytes or text still waiting, the end stays in force and a later call can clear it.
  if (inPos_ != inEnd_ || outPos_ != outEnd_) return;
  // Both flags must go: sourceDone_ holds back reads of the source and finished_ ends the loop in
  // read(). started_ stays set, so no new byte-order mark is looked for.
  sourceDone_ = false;
  finished_ = false;
}

// A single-byte encoding decodes each byte on its own, so ICU's answer for
// each of the 256 values, asked once, is its answer for any text.
void TextDecoder::build_byte_table() {
  const UConverterType type = ucnv_getType(converter_);
  const bool singleByte = type == UCNV_SBCS || type == UCNV_LATIN_1 || type == UCNV_US_ASCII ||
                          (type == UCNV_MBCS && ucnv_getMaxCharSize(converter_) == 1);
  if (!singleByte) return;
  std::unique_ptr<ByteMapping[]> table(new ByteMapping[256]());
  UErrorCode status = U_ZERO_ERROR;
  // The probing uses a clone, so that converter_ keeps its state and on_undecodable() records
  // nothing in site_.
  UConverter *probe = ucnv_clone(converter_, &status);
  if (U_FAILURE(status)) return;
  // With this callback an undecodable byte comes back as a failure in s, which marks its entry
  // invalid.
  ucnv_setToUCallBack(probe, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  bool identity = true;
  for (int b = 0; b < 256 && U_SUCCESS(status); b++) {
    ByteMapping &m = table[b];
    const char byte = static_cast<char>(b);
    char16_t units[4];
    UErrorCode s = U_ZERO_ERROR;
    ucnv_resetToUnicode(probe);
    const int32_t n = ucnv_toUChars(probe, units, 4, &byte, 1, &s);
    UChar32 c = 0;
    if (U_SUCCESS(s) && n > 0) {
      const bool pair = n > 1 && U16_IS_LEAD(units[0]) && U16_IS_TRAIL(units[1]);
      c = pair ? U16_GET_SUPPLEMENTARY(units[0], units[1]) : units[0];
    }
    // True for exactly one code point: one unit, or two that form a surrogate pair.
    const bool one = U_SUCCESS(s) && n > 0 && n == U16_LENGTH(c) && !U_IS_SURROGATE(c);
    if (U_SUCCESS(s) && !one) {
      // Any such byte drops the whole table, and decode_more() goes through the converter instead.
      status = U_UNSUPPORTED_ERROR;  // more than one character for a byte: not for the table
      break;
    }
    m.invalid = !one;
    if (one) {
      m.length = static_cast<uint8_t>(write_utf8(static_cast<uint32_t>(c), m.utf8));
    } else if (options_.invalid == InvalidBytes::Replace) {
      std::memcpy(m.utf8, "\xEF\xBF\xBD", 3);
      m.length = 3;
    } else {
      // Keep copies this byte to the output. Error stores it too, but decoding stops before the
      // entry is used.
      m.utf8[0] = byte;
      m.length = 1;
    }
    // One ASCII value that maps elsewhere, as in EBCDIC code pages, rules out the eight-byte copy.
    if (b < 0x80 && !(one && m.length == 1 && m.utf8[0] == byte)) identity = false;
  }
  ucnv_close(probe);
  if (U_FAILURE(status)) return;
  // Published when complete; a null byteTable_ is what sends decode_more() to the converter.
  byteTable_ = std::move(table);
  asciiIdentity_ = identity;
}

bool TextDecoder::decode_bytes_through_table(std::string *error) {
  const unsigned char *in = reinterpret_cast<const unsigned char *>(in_.data()) + inPos_;
  const size_t n = inEnd_ - inPos_;
  char *const start = out_.get() + outEnd_;
  char *p = start;
  const ByteMapping *table = byteTable_.get();
  const bool stopAtInvalid = options_.invalid == InvalidBytes::Error;
  size_t i = 0;
  while (i < n) {
    if (asciiIdentity_) {
      // Eight ASCII bytes at a time while they last.
      while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, in + i, 8);
        // The mask picks the top bit of each byte, so a nonzero result means that at least one of
        // the eight is not ASCII.
        if (word & 0x8080808080808080ull) break;
        std::memcpy(p, in + i, 8);
        p += 8;
        i += 8;
      }
      if (i == n) break;
    }
    const ByteMapping &m = table[in[i]];
    if (m.invalid && stopAtInvalid) {
      // The text before the bad byte is counted first, so that the message has the right line, and
      // added to out_, so that read() hands it out before the failure.
      const size_t written = static_cast<size_t>(p - start);
      count_line_ends(start, written);
      outEnd_ += written;
      // consumed_ still stands at the block's first undecoded byte: with 65536 there and i at 10,
      // the message says offset 65546.
      const char bad = static_cast<char>(in[i]);
      *error = invalid_message(consumed_ + i, &bad, 1);
      return false;
    }
    // Copying a fixed four bytes avoids a branch on the length, and the next character overwrites
    // the surplus. In ISO-8859-1, 0xE9 gives C3 A9 and moves p by 2. out_ has four bytes for each
    // input byte, so the last copy fits as well.
    std::memcpy(p, m.utf8, 4);
    p += m.length;
    i++;
  }
  const size_t written = static_cast<size_t>(p - start);
  if (stopAtInvalid) count_line_ends(start, written);
  outEnd_ += written;
  consumed_ += n;
  inPos_ = inEnd_;
  // This route uses up its whole block and holds nothing back, so the end of the source is the end
  // of the text.
  finished_ = sourceDone_;
  return true;
}

bool TextDecoder::decode_more(std::string *error) {
  // Skipped while input is left over, as after a call that filled units_.
  if (inPos_ == inEnd_ && !sourceDone_) {
    inPos_ = inEnd_ = 0;
    const long n = source_->read(in_.data(), in_.size(), error);
    if (n < 0) return false;
    if (n == 0) sourceDone_ = true;
    inEnd_ = static_cast<size_t>(n);
  }
  if (byteTable_) return decode_bytes_through_table(error);
  const char *src = in_.data() + inPos_;
  const char *srcStart = src;
  char16_t *target = units_.data();
  UErrorCode status = U_ZERO_ERROR;
  // sourceDone_ is the flush flag: at the end of the input it makes ICU treat an incomplete
  // character as an error instead of waiting for the rest.
  ucnv_toUnicode(converter_, &target, units_.data() + units_.size(), &src, in_.data() + inEnd_,
                 nullptr, sourceDone_, &status);
  inPos_ += static_cast<size_t>(src - srcStart);
  consumed_ += static_cast<uint64_t>(src - srcStart);
  const size_t produced = static_cast<size_t>(target - units_.data());
  // A full units_ is no failure. ICU keeps the surplus, and done stays false so that another call
  // fetches it.
  const bool overflow = status == U_BUFFER_OVERFLOW_ERROR;
  const bool done = sourceDone_ && inPos_ == inEnd_ && !overflow;
  // Runs before the failure checks, so that text decoded ahead of an error is kept and its line
  // ends are counted for the message.
  append_utf8(units_.data(), produced, done && !site_->failed);
  // The sequence's bytes are already in consumed_, so its length is taken off again: 103 consumed
  // and 2 bad bytes give offset 101.
  if (site_->failed) {
    *error = invalid_message(consumed_ - site_->length, site_->bytes, site_->length);
    return false;
  }
  if (U_FAILURE(status) && !overflow) {
    *error = quoted(options_.inputName) + ": ICU error: ucnv_toUnicode(): " + u_errorName(status);
    return false;
  }
  finished_ = done;
  return true;
}

// UTF-16 to UTF-8, turning escaped bytes back into themselves.
void TextDecoder::append_utf8(const char16_t *units, size_t n, bool final) {
  char *const start = out_.get() + outEnd_;
  char *p = start;
  auto put = [&p](uint32_t c) { p += write_utf8(c, p); };

  size_t i = 0;
  if (pendingLead_ != 0 && n > 0) {
    if (units[0] >= 0xDC00 && units[0] <= 0xDFFF) {
      // Lead D83D from the last block and trail DE00 here make 0x10000 + 0xF400 + 0x200, which is
      // U+1F600.
      put(0x10000 + ((static_cast<uint32_t>(pendingLead_) - 0xD800) << 10) + (units[0] - 0xDC00u));
      i = 1;
    } else {
      // The lead alone is replaced; units[0] is still to be handled by the loop below.
      put(kReplacement);
    }
    pendingLead_ = 0;
  }
  while (i < n) {
    const char16_t c = units[i];
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
      i++;
      continue;
    }
    if (c < 0x800) {
      p[0] = static_cast<char>(0xC0 | (c >> 6));
      p[1] = static_cast<char>(0x80 | (c & 0x3F));
      p += 2;
      i++;
      continue;
    }
    if (c < 0xD800 || c > 0xDFFF) {
      p[0] = static_cast<char>(0xE0 | (c >> 12));
      p[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      p[2] = static_cast<char>(0x80 | (c & 0x3F));
      p += 3;
      i++;
      continue;
    }
    // Surrogates: a pair, a lead whose trail comes with the next block, an
    // escaped byte, or (from no converter we know) a stray one.
    if (c <= 0xDBFF) {
      // Held over because the trail may open the next block. Writing U+FFFD now would split a
      // valid character.
      if (i + 1 == n) {
        pendingLead_ = c;
        i++;
        break;
      }
      const char16_t d = units[i + 1];
      if (d >= 0xDC00 && d <= 0xDFFF) {
        put(0x10000 + ((static_cast<uint32_t>(c) - 0xD800) << 10) + (d - 0xDC00u));
        i += 2;
      } else {
        // Steps over the lead only, so the unit after it is decoded in its own right.
        put(kReplacement);
        i++;
      }
      continue;
    }
    // Only U+DC00 to U+DCFF carry escaped bytes; a trail above that range becomes U+FFFD.
    if (c <= kEscapeBase + 0xFF) {
      *p++ = static_cast<char>(c - kEscapeBase);
    } else {
      put(kReplacement);
    }
    i++;
  }
  // No further block can bring the trail, so the waiting lead is ill-formed.
  if (final && pendingLead_ != 0) {
    put(kReplacement);
    pendingLead_ = 0;
  }
  const size_t written = static_cast<size_t>(p - start);
  // Line numbers appear only in Error's messages, so the other modes skip the scan.
  if (options_.invalid == InvalidBytes::Error) count_line_ends(start, written);
  outEnd_ += written;
}

void TextDecoder::count_line_ends(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // CR LF counts once, here at the LF. A lone CR is counted when the byte after it turns out not
    // to be LF: with crEndsLine, "a\rb\r\nc" counts one at b and one at the LF. lastWasCR_
    // outlives the call, so a CR LF split between blocks still counts once.
    if (p[i] == '\n') {
      lineEnds_++;
    } else if (lastWasCR_ && options_.crEndsLine) {
      lineEnds_++;  // the CR before was a line end of its own
    }
    lastWasCR_ = p[i] == '\r';
  }
}

std::string TextDecoder::invalid_message(size_t offset, const char *bytes, size_t n) const {
  const uint64_t line = lineEnds_ + 1 + (lastWasCR_ && options_.crEndsLine ? 1 : 0);
  std::string hex;
  for (size_t i = 0; i < n; i++) {
    // Exactly enough for a space, two digits and the terminating zero. The cast to unsigned char
    // keeps a byte such as 0xE2 from being widened to a negative number with more digits.
    char b[4];
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", static_cast<unsigned char>(bytes[i]));
    hex += b;
  }
  return quoted(options_.inputName) + ": line " + std::to_string(line) + ", byte offset " +
         std::to_string(offset) + ": invalid " + encodingName_ + " sequence (" + hex + ")";
}

}  // namespace tabulon::sql
