/*
 * Runs the steps common to the output modes and leaves the formatting to the subclass hooks.
 * begin(), row() and finish() check the call order through stage_, call the matching hook, which
 * appends to out_, and then hand the buffer on through drain(). The first error stays in error_
 * and makes later calls fail at once. Mode names are looked up in one table, and
 * make_output_writer() picks the subclass.
 */
#include "sql/output/output_writer.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "sql/output/output_modes.h"

namespace tabulon::sql {

namespace {

struct ModeName {
  const char *name;
  OutputMode mode;
};
constexpr ModeName kModes[] = {
    {"list", OutputMode::List},     {"csv", OutputMode::Csv},       {"tsv", OutputMode::Tsv},
    {"json", OutputMode::Json},     {"ndjson", OutputMode::Ndjson}, {"table", OutputMode::Table},
    {"markdown", OutputMode::Markdown},
};

}  // namespace

// The match is exact, case included; for an unknown name *mode keeps its old value.
bool parse_output_mode(std::string_view name, OutputMode *mode) {
  for (const ModeName &m : kModes) {
    if (name == m.name) {
      *mode = m.mode;
      return true;
    }
  }
  return false;
}

const char *output_mode_names() { return "list, csv, tsv, json, ndjson, table, markdown"; }

const char *output_mode_name(OutputMode mode) {
  for (const ModeName &m : kModes) {
    if (m.mode == mode) return m.name;
  }
  return "list";
}

void append_integer(OutputBuffer &out, int64_t v) {
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room.
  char *at = out.reserve(24);
  out.commit(std::to_chars(at, at + 24, v).ptr);
}

bool OutputWriter::fail(std::string message) {
  // failed() tests whether error_ is empty, so message must hold text; a later failure does not
  // replace the first reason.
  if (error_.empty()) error_ = std::move(message);
  return false;
}

bool OutputWriter::drain() {
  if (failed()) return false;
  if (out_.empty()) return true;
  // fwrite may fall short without setting errno, and a stale code would then give a false reason.
  errno = 0;
  const size_t written = std::fwrite(out_.data(), 1, out_.size(), file_);
  if (written != out_.size()) {
    const int code = errno;
    return fail(std::string("cannot write the output: ") +
                (code != 0 ? std::strerror(code) : "write error"));
  }
  out_.clear();
  return true;
}

bool OutputWriter::begin(const std::vector<std::string> &names) {
  if (failed()) return false;
  if (stage_ != Stage::New) return fail("the column names were given twice");
  stage_ = Stage::Rows;
  columns_ = names.size();
  on_begin(names);
  return drain_if_full();
}

bool OutputWriter::row(const Cell *cells, size_t count) {
  if (failed()) return false;
  if (stage_ != Stage::Rows) return fail("a row outside begin() and finish()");
  // on_row() gets no count and reads columns_ cells, so a shorter row would be read past its end.
  if (count != columns_) {
    return fail("a row of " + std::to_string(count) + " values for " + std::to_string(columns_) +
                " columns");
  }
  on_row(cells);
  if (!options_.flush_rows) return drain_if_full();
  if (!drain()) return false;
  if (std::fflush(file_) != 0) {
    return fail(std::string("cannot write the output: ") + std::strerror(errno));
  }
  return true;
}

bool OutputWriter::finish() {
  if (failed()) return false;
  if (stage_ == Stage::Done) return fail("finish() was called twice");
  // Without a begin() the hook is skipped and nothing is printed, not even the [] of an empty JSON
  // array.
  if (stage_ == Stage::Rows) on_finish();
  stage_ = Stage::Done;
  if (!drain()) return false;
  errno = 0;
  if (std::fflush(file_) != 0 || std::ferror(file_)) {
    const int code = errno;
    return fail(std::string("cannot write the output: ") +
                (code != 0 ? std::strerror(code) : "write error"));
  }
  return true;
}

std::unique_ptr<OutputWriter> make_output_writer(OutputMode mode, const OutputOptions &options,
                                                 FILE *out) {
  switch (mode) {
    case OutputMode::List:
    case OutputMode::Csv:
    case OutputMode::Tsv: return make_delimited_writer(mode, options, out);
    case OutputMode::Json:
    case OutputMode::Ndjson: return make_json_writer(mode, options, out);
    case OutputMode::Table:
    case OutputMode::Markdown: return make_grid_writer(mode, options, out);
  }
  return make_delimited_writer(OutputMode::List, options, out);
}

}  // namespace tabulon::sql
