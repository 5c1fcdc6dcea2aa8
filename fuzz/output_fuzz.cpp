// Random rows through every output mode: nothing crashes; json and ndjson
// parse and hold every row and key; csv and tsv read back as the same rows
// under RFC 4180's quoting (tsv leaving inner quotes as text); every line of a table or markdown table is as
// wide as the others, and a table fits its width when it can.
//
// Input: a byte of settings (columns 1..4, max width), then the column names
// and the cells, each as a type byte (0 NULL, 1 integer of 8 bytes, else a
// text of up to 63 bytes, its length the byte's low six bits).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "csv_records.h"
#include "fuzz_support.h"
#include "sql/output/display_width.h"
#include "sql/output/output_writer.h"

namespace {

using tabulon::sql::ValueType;
using tabulon::sql::Cell;
using tabulon::sql::OutputMode;

struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> texts;  // reserved up front, so the cells' views stay valid
};

Cell next_cell(fuzz_support::Reader &in, Table &t) {
  const uint8_t kind = in.byte();
  if (kind == 0) return Cell::null();
  if (kind == 1) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | in.byte();
    return Cell::of_integer(static_cast<int64_t>(v));
  }
  t.texts.push_back(in.take(kind & 63));
  return Cell::of_text(t.texts.back());
}

std::string render(OutputMode mode, const tabulon::sql::OutputOptions &options, const Table &t) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  if (f == nullptr) fuzz_support::fail("open_memstream failed");
  {
    auto w = tabulon::sql::make_output_writer(mode, options, f);
    bool ok = w->begin(t.names);
    for (const auto &r : t.rows) ok = ok && w->row(r);
    ok = ok && w->finish();
    if (!ok) fuzz_support::fail("%s: %s", tabulon::sql::output_mode_name(mode), w->error().c_str());
  }
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

std::string as_text(const Cell &c) {
  return c.type == ValueType::Integer ? std::to_string(c.integer) : std::string(c.text);
}

void check_json(const Table &t, const std::string &json, const std::string &ndjson) {
  if (!nlohmann::json::accept(json)) fuzz_support::fail("json does not parse: %s", json.c_str());
  const nlohmann::json all = nlohmann::json::parse(json);
  if (all.size() != t.rows.size()) fuzz_support::fail("json has %zu rows", all.size());
  std::istringstream lines(ndjson);
  std::string line;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    if (all[r].size() != t.names.size()) fuzz_support::fail("json keys collide: %s", json.c_str());
    if (!std::getline(lines, line) || !nlohmann::json::accept(line) ||
        nlohmann::json::parse(line) != all[r]) {
      fuzz_support::fail("ndjson line %zu differs from json: %s", r, ndjson.c_str());
    }
  }
  if (std::getline(lines, line)) fuzz_support::fail("ndjson has more lines than rows");
}

void check_delimited(const Table &t, const std::string &out, char separator,
                     std::string_view recordEnd) {
  const bool tsv = separator == '\t';
  std::vector<csv_records::Record> records;
  if (!csv_records::read(out, separator, recordEnd, tsv, &records)) {
    fuzz_support::fail("not RFC 4180: %s", fuzz_support::hex(out).c_str());
  }
  if (records.size() != t.rows.size() + 1) fuzz_support::fail("%zu records", records.size());
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const csv_records::Record &got = records[r + 1];
    for (size_t i = 0; i < t.names.size(); ++i) {
      const Cell &c = t.rows[r][i];
      // NULL is empty, and unquoted in csv unless it is a record's only field.
      const bool same =
          c.type == ValueType::Null
              ? got[i].text.empty() && (tsv || !got[i].quoted || t.names.size() == 1)
              : got[i].text == as_text(c);
      if (!same) fuzz_support::fail("row %zu field %zu reads back differently", r, i);
    }
  }
}

void check_grid(const std::string &out, size_t maxWidth, size_t columns) {
  tabulon::sql::DisplayWidth measure;
  std::istringstream lines(out);
  std::string line;
  size_t first = SIZE_MAX;
  while (std::getline(lines, line)) {
    const size_t w = measure.width(line);
    if (first == SIZE_MAX) first = w;
    if (w != first) fuzz_support::fail("a line of %zu cells among %zu:\n%s", w, first, out.c_str());
  }
  if (maxWidth >= 4 * columns + 1 && first > maxWidth) {
    fuzz_support::fail("%zu cells wide for at most %zu", first, maxWidth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  fuzz_support::Reader in{data, data + size};
  const uint8_t settings = in.byte();
  const size_t columns = 1 + (settings & 3);
  tabulon::sql::OutputOptions options;
  options.max_width = settings >> 2;  // 0 (no limit) to 63
  Table t;
  t.texts.reserve(size + columns);
  for (size_t i = 0; i < columns; ++i) {
    const Cell c = next_cell(in, t);
    t.names.push_back(as_text(c));
  }
  while (in.p < in.end) {
    std::vector<Cell> row;
    for (size_t i = 0; i < columns; ++i) row.push_back(next_cell(in, t));
    t.rows.push_back(std::move(row));
  }

  options.header = true;
  check_json(t, render(OutputMode::Json, options, t), render(OutputMode::Ndjson, options, t));
  check_delimited(t, render(OutputMode::Csv, options, t), ',', "\r\n");
  check_delimited(t, render(OutputMode::Tsv, options, t), '\t', "\n");
  check_grid(render(OutputMode::Table, options, t), options.max_width, columns);
  check_grid(render(OutputMode::Markdown, options, t), 0, columns);
  render(OutputMode::List, options, t);
  return 0;
}
