// The CSV reader on arbitrary bytes, read twice: in small blocks handed out
// in chunks of random sizes, and in one block read at once. Both readings
// must give the same columns, records, line numbers and error; a crash, a
// leak or a difference aborts.
//
// Input layout:
//   byte 0   options: bits 0-1 the separator (',', ';', TAB, '|'); bit 2
//            no quoting; bit 3 no header; bit 4 quote '\'' instead of '"';
//            bit 5 empty fields as texts, not NULL
//   byte 1   seed of the chunk sizes; bits 0-5 also the first block's size
//   then the bytes to read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "sql/source/csv_reader.h"

namespace {

using tabulon::sql::CsvOptions;
using tabulon::sql::CsvReader;

class ChunkReader : public tabulon::sql::ByteReader {
 public:
  ChunkReader(const uint8_t *data, size_t size, uint32_t seed, bool whole)
      : data_(data), size_(size), rng_(seed), whole_(whole) {}
  long read(char *buf, size_t cap, std::string *) override {
    size_t n = std::min(cap, size_ - pos_);
    if (!whole_ && n > 0) n = 1 + rng_() % std::min<size_t>(n, 37);
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  bool whole_;
};

// Everything one reading gives, as text.
std::string ReadAll(const uint8_t *data, size_t size, const CsvOptions &options, uint32_t seed,
                    size_t blockSize, bool whole) {
  ChunkReader in(data, size, seed, whole);
  CsvReader reader(in, "fuzz.csv", options, blockSize);
  std::string out, error;
  if (!reader.open(&error)) return "error " + error;
  for (const std::string &c : reader.columns()) out += c + '\x1F';
  while (reader.next(&error)) {
    if (reader.fields().size() > reader.columns().size()) std::abort();
    out += '\n' + std::to_string(reader.line());
    const tabulon::sql::CsvFields fields = reader.fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields.is_null(i)) {
        out += "\x1FN";
        continue;
      }
      out += '\x1F' + std::to_string(fields[i].size()) + ':';
      out.append(fields[i].data(), fields[i].size());
    }
  }
  return out + "\nend " + error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const unsigned flags = data[0];
  const unsigned seed = data[1];
  static const char kDelimiters[] = {',', ';', '\t', '|'};
  CsvOptions options;
  options.delimiter = kDelimiters[flags & 3];
  options.quoting = (flags & 4) == 0;
  options.header = (flags & 8) == 0;
  if (flags & 16) options.quote = '\'';
  options.empty_is_null = (flags & 32) == 0;
  const size_t blockSize = 4 + (seed & 63);
  const std::string pieces = ReadAll(data + 2, size - 2, options, seed, blockSize, false);
  const std::string whole = ReadAll(data + 2, size - 2, options, seed, size + 16, true);
  if (pieces != whole) {
    std::fprintf(stderr, "readings differ (block %zu):\n--- in pieces\n%s\n--- whole\n%s\n", blockSize,
                 pieces.c_str(), whole.c_str());
    std::abort();
  }
  return 0;
}
