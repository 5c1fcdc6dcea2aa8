/*
 * Builds the Source for a table reference. Options are checked first, so a bad one fails before
 * any input is opened. The path '-' then goes to the shared standard input, and other paths to a
 * file reader wrapped in a decoder; the bytes feed either a LinesSource or a CsvSource. *out is
 * set only on success.
 */
#include "sql/source/source_open.h"

#include "sql/source/csv_source.h"
#include "sql/source/file_reader.h"
#include "sql/source/lines_source.h"

namespace tabulon::sql {
namespace {

// A file's decoder, its notice said after the first read.
class NoticedDecoder : public ByteReader {
 public:
  NoticedDecoder(std::unique_ptr<TextDecoder> decoder, Notify notify)
      : decoder_(std::move(decoder)), notify_(std::move(notify)) {}
  long read(char *buf, size_t cap, std::string *error) override {
    const long n = decoder_->read(buf, cap, error);
    // Checked after every read, a failed one too, until a notice appears; noticed_ is set even
    // without a notify_, so the notice is passed on at most once.
    if (!noticed_ && !decoder_->notice().empty()) {
      noticed_ = true;
      if (notify_) notify_(decoder_->notice());
    }
    return n;
  }
  bool position(uint64_t *done, uint64_t *total) const override {
    return decoder_->position(done, total);
  }

 private:
  std::unique_ptr<TextDecoder> decoder_;
  Notify notify_;
  bool noticed_ = false;
};

std::unique_ptr<ByteReader> open_decoded_file(const SourceRef &ref, const TextOptions &text,
                                              const Notify &notify, std::string *error) {
  std::unique_ptr<ByteReader> file = open_file_reader(ref.path, error);
  if (!file) return nullptr;
  DecoderOptions decoding;
  decoding.encoding = text.encoding;
  decoding.invalid = text.invalid;
  decoding.inputName = ref.path;
  // Stays false for csv() and tsv(), because text_options() reads newline only for lines and
  // stdin.
  decoding.crEndsLine = text.newline == NewlineMode::Any;
  std::string why;
  std::unique_ptr<TextDecoder> decoder = TextDecoder::open(std::move(file), decoding, &why);
  if (!decoder) {
    *error = std::string(source_function(ref)) + "(): " + why;
    return nullptr;
  }
  return std::make_unique<NoticedDecoder>(std::move(decoder), notify);
}

}  // namespace

bool open_table_source(const SourceRef &ref, StandardInput *standardInput, const Notify &notify,
                       std::unique_ptr<Source> *out, std::string *error) {
  TextOptions text;
  if (!text_options(ref, &text, error)) return false;
  const bool lines = ref.kind == SourceKind::Lines || ref.kind == SourceKind::Stdin;
  CsvOptions csv;
  if (!lines && !csv_options(ref, &csv, error)) return false;
  LineInput *input = nullptr;
  if (ref.path == "-") {
    // standardInput must not be null here. The input it returns is borrowed, so it has to outlive
    // the source built on it.
    input = standardInput->open(text, notify, error);
    if (!input) {
      // rfind from position 0 tests only the prefix: a message that already starts with "stdin:"
      // stays as it is, others gain the function's name, such as "csv(): ".
      if (error->rfind("stdin:", 0) != 0) *error = std::string(source_function(ref)) + "(): " + *error;
      return false;
    }
  }
  if (lines) {
    if (input) {
      *out = std::make_unique<LinesSource>(input);
      return true;
    }
    std::unique_ptr<ByteReader> reader = open_decoded_file(ref, text, notify, error);
    if (!reader) return false;
    auto owned = std::make_unique<LineInput>(std::move(reader), ref.path);
    // A LineInput starts in Lf mode, so this must come before the first read; line_blocks() passes
    // the same mode on to its reader.
    owned->set_newline(text.newline);
    *out = std::make_unique<LinesSource>(nullptr, std::move(owned));
    return true;
  }
  std::unique_ptr<CsvSource> source;
  if (input) {
    source = std::make_unique<CsvSource>(*input, csv);
  } else {
    std::unique_ptr<ByteReader> reader = open_decoded_file(ref, text, notify, error);
    if (!reader) return false;
    // Taken before the move: argument order is unspecified, so *reader in the call itself could be
    // read after reader was emptied. The object keeps its address when ownership passes.
    ByteReader &bytes = *reader;
    source = std::make_unique<CsvSource>(bytes, std::move(reader), ref.path, csv);
  }
  // On failure the source is destroyed here and *out keeps its old value.
  if (!source->open(error)) return false;
  *out = std::move(source);
  return true;
}

}  // namespace tabulon::sql
