// A strict reader of delimited records (RFC 4180 quoting, any separator and
// record end), for checking what the csv and tsv writers print. Says which
// fields were quoted, so that NULL (empty, unquoted) and an empty text ("")
// can be told apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace csv_records {

struct Field {
  std::string text;
  bool quoted = false;
};
using Record = std::vector<Field>;

// The records of in; false on anything RFC 4180 does not allow (a quote
// inside an unquoted field unless innerQuotes, text after a closing quote,
// an unclosed quote, a last record without its end).
inline bool read(std::string_view in, char separator, std::string_view recordEnd,
                 bool innerQuotes, std::vector<Record> *records) {
  records->clear();
  size_t i = 0;
  while (i < in.size()) {
    Record record;
    for (;;) {
      Field field;
      if (i < in.size() && in[i] == '"') {
        field.quoted = true;
        for (++i;; ++i) {
          if (i >= in.size()) return false;
          if (in[i] == '"') {
            if (i + 1 < in.size() && in[i + 1] == '"') {
              field.text += '"';
              ++i;
              continue;
            }
            ++i;
            break;
          }
          field.text += in[i];
        }
      } else {
        while (i < in.size() && in[i] != separator && in.substr(i, recordEnd.size()) != recordEnd) {
          if (in[i] == '"' && !innerQuotes) return false;
          field.text += in[i++];
        }
      }
      record.push_back(std::move(field));
      if (i < in.size() && in[i] == separator) {
        ++i;
        continue;
      }
      if (in.substr(i, recordEnd.size()) != recordEnd) return false;
      i += recordEnd.size();
      break;
    }
    records->push_back(std::move(record));
  }
  return true;
}

}  // namespace csv_records
