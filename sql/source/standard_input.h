// Standard input as the table sources read it: one stream for the whole run,
// so that a later statement goes on where an earlier one stopped, whether it
// reads lines, CSV or TSV. Its bytes are decoded as the first statement that
// reads it says; a later statement's encoding and invalid options default to
// the ones in use. A later statement may name another decoding only when
// nothing decoded would be lost: when the bytes read ahead are the input's
// own (read with no encoding, or UTF-8 kept as it is), or none are held.
// Otherwise it fails and says so.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sql/source/byte_reader.h"
#include "sql/source/lines_source.h"
#include "sql/source/source_options.h"
#include "sql/source/text_decoder.h"

namespace tabulon::sql {

// Says a decoder's one-line notice ('auto' chose ISO-8859-1, ...) on
// standard error, or wherever the shell sends its messages.
using Notify = std::function<void(const std::string &)>;

// True when path names standard input: /dev/stdin, /dev/fd/0,
// /proc/self/fd/0, or any path to the file that descriptor 0 is open on (the
// same device and inode). A regular file there counts only when
// regular_files says so: when standard input is not the data (it holds the
// script), a script may still read a file by its name.
bool names_standard_input(const std::string &path, bool regular_files);

class StandardInput {
 public:
  explicit StandardInput(FILE *stream);
  StandardInput(const StandardInput &) = delete;
  StandardInput &operator=(const StandardInput &) = delete;

  // The input, decoded as options say, for one statement; null with *error.
  LineInput *open(const TextOptions &options, const Notify &notify, std::string *error);

 private:
  // The raw bytes: any given back at a change of decoding, then the stream's.
  class Raw : public ByteReader {
   public:
    explicit Raw(StandardInput &in) : in_(in) {}
    long read(char *buf, size_t cap, std::string *error) override;

   private:
    StandardInput &in_;
  };
  // The decoder in use, its notice said once.
  class Decoded : public ByteReader {
   public:
    explicit Decoded(StandardInput &in) : in_(in) {}
    long read(char *buf, size_t cap, std::string *error) override;

   private:
    StandardInput &in_;
  };

  bool switch_decoder(std::unique_ptr<TextDecoder> next, const std::string &asked, std::string *error);

  std::unique_ptr<ByteReader> stream_;
  std::string given_;  // raw bytes given back, read before the stream's
  size_t givenPos_ = 0;
  std::unique_ptr<TextDecoder> decoder_;
  std::string encoding_;  // as the statement that opened decoder_ named it
  InvalidBytes invalid_ = InvalidBytes::Keep;
  bool noticed_ = false;
  Notify notify_;
  Raw raw_{*this};
  Decoded decoded_{*this};
  LineInput lines_{decoded_, "stdin"};
};

}  // namespace tabulon::sql
