/*
 * Turns the records of a CsvReader into one-row batches of slots, and checks a statement's option
 * list before a reader is built from it. Bytes come through the Reading wrapper, which rewords
 * read errors, into the reader, and next() copies each record's views into the batch. The reader's
 * state is shared: csv_blocks() carries on from its unread bytes, and the destructor returns them
 * to standard input.
 */
#include "sql/source/csv_source.h"

#include <algorithm>

#include "sql/source/csv_blocks.h"
#include "sql/source/source_options.h"

namespace tabulon::sql {

// name is copied into name_ before reader_ takes it by move; this relies on name_ being declared
// ahead of reader_.
CsvSource::CsvSource(ByteReader &input, std::unique_ptr<ByteReader> owned, std::string name,
                     CsvOptions options)
    : owned_(std::move(owned)), reading_(input), name_(name), options_(options),
      reader_(reading_, std::move(name), options) {}

CsvSource::CsvSource(LineInput &standardInput, CsvOptions options)
    : CsvSource(standardInput.bytes(), nullptr, standardInput.name(), options) {
  giveBackTo_ = &standardInput;
}

CsvSource::~CsvSource() {
  // The members still exist while this body runs, so reader_ can be asked for its leftover bytes.
  if (giveBackTo_) giveBackTo_->give_back(reader_.unread(), reader_.lines_read());
}

// One record a batch: its fields view the reader's block, which the next
// record may move.
bool CsvSource::next(Batch &b, std::string *error) {
  if (!reader_.next(error)) {
    b.clear();
    return false;
  }
  const size_t width = reader_.columns().size();
  b.width = width;
  b.values.resize(width);
  b.lines.resize(1);
  const CsvFields fields = reader_.fields();
  // A short record fills only its own slots: with 3 columns and the record "a,b", n is 2 and slot
  // 2 becomes NULL below.
  const size_t n = std::min(width, fields.size());
  Slot *out = b.values.data();
  for (size_t i = 0; i < n; ++i) out[i] = fields.is_null(i) ? Slot::null() : Slot::of_text(fields[i], false);
  for (size_t i = n; i < width; ++i) out[i] = Slot::null();
  b.lines[0] = reader_.line();
  return true;
}

// Needs open() first, since the width comes from columns(). Without a header, the unread bytes
// still include the first record, so no row is lost. Standard input gets null, as the destructor
// gives back only what reader_ holds.
std::unique_ptr<CsvBlockReader> CsvSource::csv_blocks(size_t blockBytes) {
  if (giveBackTo_) return nullptr;
  CsvBlockFormat format{options_, reader_.columns().size(), name_};
  return std::make_unique<CsvBlockReader>(reading_, reader_.unread(), reader_.unread_line(),
                                          std::move(format), blockBytes);
}

// Later options overwrite earlier ones, and on failure *out keeps whatever was set before the bad
// option.
bool csv_options(const SourceRef &ref, CsvOptions *out, std::string *error) {
  const char *function = ref.kind == SourceKind::Tsv ? "tsv" : "csv";
  *out = ref.kind == SourceKind::Tsv ? CsvOptions::tsv() : CsvOptions::csv();
  for (const SourceOption &o : ref.options) {
    const std::string where = std::string(function) + "(): ";
    const bool text = o.kind == SourceOption::Kind::Text;
    if (o.name == "header") {
      if (o.kind != SourceOption::Kind::Boolean) {
        *error = where + "header takes true or false";
        return false;
      }
      out->header = o.integer != 0;
    } else if (o.name == "delim" || o.name == "quote") {
      if (!text) {
        *error = where + o.name + " takes a string";
        return false;
      }
      std::string why;
      const bool ok = o.name == "delim" ? out->set_delimiter(o.text, &why) : out->set_quote(o.text, &why);
      if (!ok) {
        *error = where + why;
        return false;
      }
    } else if (o.name == "empty") {
      if (!text || (o.text != "null" && o.text != "text")) {
        *error = where + "empty takes 'null' (an empty field without quotes is NULL) or 'text'";
        return false;
      }
      out->empty_is_null = o.text == "null";
    } else if (o.name == "newline") {
      *error = where + "newline is an option of lines(); records end at LF or CRLF";
      return false;
    } else if (!is_text_option(o.name)) {
      *error = where + "unknown option '" + o.name +
               "'; the options are header, delim, quote, empty, encoding and invalid";
      return false;
    }
  }
  std::string why;
  // Checked after the whole list, because order must not matter: delim => '"' clashes with the
  // default quote until a later quote => '|' replaces it.
  if (!out->check(&why)) {
    *error = std::string(function) + "(): " + why;
    return false;
  }
  return true;
}

}  // namespace tabulon::sql
