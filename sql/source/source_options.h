// The options every table source takes, about how its bytes become text:
// encoding => 'NAME' (any converter name or alias ICU knows, or 'auto'),
// invalid => 'keep' | 'replace' | 'error', and for lines() and stdin
// newline => 'lf' | 'any'.
#pragma once

#include <string>
#include <string_view>

#include "sql/parse/ast.h"
#include "sql/source/line_splitter.h"
#include "sql/source/text_decoder.h"

namespace tabulon::sql {

struct TextOptions {
  bool hasEncoding = false;
  std::string encoding;  // as given; empty: none
  bool hasInvalid = false;
  InvalidBytes invalid = InvalidBytes::Keep;
  NewlineMode newline = NewlineMode::Lf;
};

// True for the names text_options() reads, which a source's own option
// parser passes over.
bool is_text_option(std::string_view name);

// Reads the text options of ref; false with *error ("lines(): invalid takes
// 'keep', 'replace' or 'error', not 'skip'"). lines() and stdin take every
// option and report an unknown one listing them; csv() and tsv() leave the
// options other than these to csv_options().
bool text_options(const SourceRef &ref, TextOptions *out, std::string *error);

// The function a message names the source by: "lines", "csv", "tsv", "stdin".
const char *source_function(const SourceRef &ref);

}  // namespace tabulon::sql
