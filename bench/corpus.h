// The benchmarks' inputs: the system's word lists (one word a line), read
// whole or by line, made-up words of the same kind where a list is missing,
// and the files built of them in a directory of the run's own under /tmp.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace corpus {

constexpr char kGerman[] = "/usr/share/dict/ngerman";
constexpr char kFrench[] = "/usr/share/dict/french";
constexpr char kSwedish[] = "/usr/share/dict/swedish";
constexpr char kEnglish[] = "/usr/share/dict/words";
// Words in the German list, as many as its generated stand-in has.
constexpr size_t kGermanWords = 356010;

// A file's bytes; empty when it cannot be read.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::string();
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The lines of a text, without their '\n' (a last line without one too).
inline std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each line followed by '\n', the whole times over.
inline std::string join_lines(const std::vector<std::string> &lines, int times = 1) {
  size_t bytes = 0;
  for (const std::string &l : lines) bytes += l.size() + 1;
  std::string out;
  out.reserve(bytes * static_cast<size_t>(times));
  for (int t = 0; t < times; ++t) {
    for (const std::string &l : lines) {
      out += l;
      out += '\n';
    }
  }
  return out;
}

// The words of a list, its empty lines left out; none when it is missing.
inline std::vector<std::string> read_words(const std::string &path) {
  std::vector<std::string> out;
  for (std::string &w : split_lines(slurp(path))) {
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

// count made-up words of minLetters to maxLetters pieces of German spelling
// (umlauts, ß, capitals, and "stra" and "ung", so that the benchmarks'
// patterns find some), the same for the same seed.
inline std::vector<std::string> generated_words(size_t count, unsigned seed, size_t minLetters = 4,
                                                size_t maxLetters = 13) {
  static const char *const kPieces[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "k", "l", "m",
                                        "n", "o", "p", "r", "s", "t", "u", "w", "z", "S", "M", "B",
                                        "E", "\xC3\xA4", "\xC3\xB6", "\xC3\xBC", "\xC3\x9F", "\xC3\xA9",
                                        "stra", "sse", "ung"};
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string w;
    const size_t n = minLetters + rng() % (maxLetters - minLetters + 1);
    for (size_t k = 0; k < n; ++k) w += kPieces[rng() % kCount];
    out.push_back(std::move(w));
  }
  return out;
}

// The words of the list at path, or (it missing) count generated ones, with
// *generated set to say so.
inline std::vector<std::string> words_or_generated(const std::string &path, size_t count, unsigned seed,
                                                   bool *generated) {
  std::vector<std::string> words = read_words(path);
  *generated = words.empty();
  if (*generated) words = generated_words(count, seed);
  return words;
}

// A new directory /tmp/<prefix>-XXXXXX; the run ends when it cannot be made.
inline std::string make_temp_dir(const std::string &prefix) {
  std::string name = "/tmp/" + prefix + "-XXXXXX";
  if (!mkdtemp(name.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return name;
}

}  // namespace corpus
