/*
 * Keeps a single stream of standard input going from one statement to the next. open() prepares it
 * for a statement; lines_ then pulls through Decoded from decoder_, which pulls through Raw, which
 * serves given_ before stream_. When the decoding stays the same the decoder is kept; otherwise
 * switch_decoder() puts what was read ahead back into given_, so that the new decoder starts at
 * the first unused byte.
 */
#include "sql/source/standard_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "sql/source/file_reader.h"

namespace tabulon::sql {
namespace {

// A decoder owns its source; standard input's raw bytes outlive each one.
class Borrowed : public ByteReader {
 public:
  explicit Borrowed(ByteReader &target) : target_(target) {}
  long read(char *buf, size_t cap, std::string *error) override { return target_.read(buf, cap, error); }

 private:
  ByteReader &target_;
};

bool same_word(const std::string &a, const std::string &b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Setting bit 0x20 folds ASCII case, so "UTF-8" matches "utf-8": 'U' is 0x55 and
           // becomes 0x75.
           return (x | 0x20) == (y | 0x20);
         });
}

const char *invalid_word(InvalidBytes mode) {
  switch (mode) {
    case InvalidBytes::Keep: return "keep";
    case InvalidBytes::Replace: return "replace";
    case InvalidBytes::Error: return "error";
  }
  return "keep";
}

}  // namespace

bool names_standard_input(const std::string &path, bool regular_files) {
  if (path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0") return true;
  struct stat in, named;
  if (fstat(STDIN_FILENO, &in) != 0 || stat(path.c_str(), &named) != 0) return false;
  if (in.st_dev != named.st_dev || in.st_ino != named.st_ino) return false;
  // A pipe or terminal counts by identity alone. The fixed names above were accepted before this
  // test, whatever regular_files says.
  return regular_files || !S_ISREG(in.st_mode);
}

StandardInput::StandardInput(FILE *stream) : stream_(stream_reader(stream, "stdin")) {}

long StandardInput::Raw::read(char *buf, size_t cap, std::string *error) {
  StandardInput &in = in_;
  if (in.givenPos_ < in.given_.size()) {
    const size_t n = std::min(cap, in.given_.size() - in.givenPos_);
    std::memcpy(buf, in.given_.data() + in.givenPos_, n);
    in.givenPos_ += n;
    if (in.givenPos_ == in.given_.size()) {
      in.given_.clear();
      in.givenPos_ = 0;
    }
    return static_cast<long>(n);
  }
  return in.stream_->read(buf, cap, error);
}

long StandardInput::Decoded::read(char *buf, size_t cap, std::string *error) {
  StandardInput &in = in_;
  const long n = in.decoder_->read(buf, cap, error);
  // Checked after the read because the decoder sets its notice during its first one.
  if (!in.noticed_ && !in.decoder_->notice().empty()) {
    in.noticed_ = true;
    if (in.notify_) in.notify_(in.decoder_->notice());
  }
  return n;
}

bool StandardInput::switch_decoder(std::unique_ptr<TextDecoder> next, const std::string &asked,
                                   std::string *error) {
  if (decoder_) {
    // What the lines hold came through the decoder: the input's own bytes
    // only when it passes them through.
    const std::string_view held = lines_.held_bytes();
    std::string raw(held);
    // The order matters: take_read_ahead() gives the decoder's bytes up, so it runs after the
    // lines' bytes are known to be returnable. If it refuses, nothing has been moved and the
    // current decoding can go on.
    const bool sound = (held.empty() || decoder_->passes_through()) && decoder_->take_read_ahead(&raw);
    if (!sound) {
      const std::string current = encoding_.empty() ? "with no encoding" : "as " + encoding_;
      *error = "stdin: standard input is being read " + current + " (invalid => '" +
               invalid_word(invalid_) + "') and more of it is decoded than was used; it cannot go on " +
               (asked.empty() ? "with no encoding" : "as " + asked) +
               " (name the same encoding, or none, to go on)";
      return false;
    }
    lines_.drop_held_bytes();
    // Oldest bytes go first: with "ab" in the lines, "cd" in the decoder and "ef" left in given_,
    // the result is "abcdef".
    given_ = raw + given_.substr(givenPos_);
    givenPos_ = 0;
  }
  decoder_ = std::move(next);
  noticed_ = false;
  return true;
}

LineInput *StandardInput::open(const TextOptions &options, const Notify &notify, std::string *error) {
  notify_ = notify;
  const std::string encoding = options.hasEncoding ? options.encoding : encoding_;
  const InvalidBytes invalid = options.hasInvalid ? options.invalid : invalid_;
  lines_.set_newline(options.newline);
  lines_.rearm();
  if (decoder_ && same_word(encoding, encoding_) && invalid == invalid_) {
    decoder_->rearm();
    return &lines_;
  }
  DecoderOptions decoding;
  decoding.encoding = encoding;
  decoding.invalid = invalid;
  decoding.inputName = "stdin";
  decoding.crEndsLine = options.newline == NewlineMode::Any;
  std::string why;
  // Opening reads no input, so an unknown encoding is refused while the old decoder and its bytes
  // are still in place.
  std::unique_ptr<TextDecoder> next = TextDecoder::open(std::make_unique<Borrowed>(raw_), decoding, &why);
  if (!next) {
    *error = why;
    return nullptr;
  }
  if (!switch_decoder(std::move(next), encoding, error)) return nullptr;
  // Recorded after the switch succeeded, so a refused statement does not change the next one's
  // defaults.
  encoding_ = encoding;
  invalid_ = invalid;
  return &lines_;
}

}  // namespace tabulon::sql
