/*
 * Reads the options on encoding, invalid bytes and newlines into a TextOptions, and supplies the
 * function name that opens each error message. A failure stops at the first bad option, with those
 * before it already stored in *out.
 */
#include "sql/source/source_options.h"

namespace tabulon::sql {

bool is_text_option(std::string_view name) {
  return name == "encoding" || name == "invalid" || name == "newline";
}

const char *source_function(const SourceRef &ref) {
  switch (ref.kind) {
    case SourceKind::Lines: return "lines";
    case SourceKind::Csv: return "csv";
    case SourceKind::Tsv: return "tsv";
    default: return "stdin";
  }
}

bool text_options(const SourceRef &ref, TextOptions *out, std::string *error) {
  *out = TextOptions();
  const bool lines = ref.kind == SourceKind::Lines || ref.kind == SourceKind::Stdin;
  const std::string where = std::string(source_function(ref)) + "(): ";
  // Options apply in order, so a repeated name keeps its last value. For csv() and tsv() a name
  // not read here, newline included, matches no branch and is passed over without an error.
  for (const SourceOption &o : ref.options) {
    const bool text = o.kind == SourceOption::Kind::Text;
    if (o.name == "encoding") {
      // An empty name is refused because an empty encoding in TextOptions means that none was
      // given.
      if (!text || o.text.empty()) {
        *error = where + "encoding takes an encoding's name as a string, or 'auto'";
        return false;
      }
      out->hasEncoding = true;
      out->encoding = o.text;
    } else if (o.name == "invalid") {
      // The value is quoted in the message only when it was a string; for other kinds the sentence
      // ends after the choices.
      if (!text || !parse_invalid_bytes(o.text, &out->invalid)) {
        *error = where + "invalid takes 'keep', 'replace' or 'error'" + (text ? ", not '" + o.text + "'" : "");
        return false;
      }
      out->hasInvalid = true;
    } else if (o.name == "newline" && lines) {
      if (!text || !parse_newline_mode(o.text, &out->newline)) {
        *error = where + "newline takes 'lf' or 'any'" + (text ? ", not '" + o.text + "'" : "");
        return false;
      }
    } else if (lines) {
      *error = where + "unknown option '" + o.name + "'; the options are encoding, invalid and newline";
      return false;
    }
  }
  return true;
}

}  // namespace tabulon::sql
