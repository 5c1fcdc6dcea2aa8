// How wide a text is at a terminal, in cells: East Asian wide and fullwidth
// characters and emoji presentation take two, combining marks, format
// characters and other default ignorables none. Grapheme clusters stay whole:
// an emoji cluster (a ZWJ sequence, a base with a skin tone, a flag, anything
// with U+FE0F) takes two cells, as terminals draw one glyph for it; any other
// cluster (a base with its marks, a Hangul syllable of jamo) advances by the
// cells of its characters, as a terminal that measures characters moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sql/output/output_buffer.h"

struct UBreakIterator;

namespace tabulon::sql {

// Cells of one code point outside any cluster: 0, 1 or 2.
int code_point_width(int32_t c);

// Shows texts as a single line of a terminal and measures them by grapheme
// clusters. Owns a character break iterator; one per thread.
// What a Markdown table cell writes with a backslash before it, so that a
// renderer shows the text rather than taking it for markup: the escape
// itself, code spans, emphasis, strikethrough, links and images, autolinks
// and HTML, entities, the cell's bar, and the characters that open blocks
// and lists. CommonMark lets any ASCII punctuation be escaped so; the rest
// (, . : ; ( ) ' " and so on) means nothing inside a cell and stays as it is.
constexpr std::string_view kMarkdownEscaped = "\\`*_~[]<>!&|#+-{}";

class DisplayWidth {
 public:
  DisplayWidth();
  ~DisplayWidth();
  DisplayWidth(const DisplayWidth &) = delete;
  DisplayWidth &operator=(const DisplayWidth &) = delete;

  // Appends bytes to out as a single line of a terminal can show them: C0
  // controls and DEL as their Control Pictures (U+2400..U+241F, U+2421), C1
  // controls and ill-formed subparts as U+FFFD, U+2028 and U+2029 as U+2424;
  // with escapeMarkdown, each byte of kMarkdownEscaped with a backslash
  // before it. What it appends is well-formed UTF-8, and it returns the
  // cells that takes.
  size_t append_visible(std::string_view bytes, OutputBuffer &out, bool escapeMarkdown = false);

  // The cells a visible text (as append_visible makes it) takes.
  size_t width(std::string_view shown);
  // Appends the longest leading run of whole clusters that takes at most max
  // cells; returns the cells it takes.
  size_t append_prefix(std::string_view shown, size_t max, OutputBuffer &out);
  // Appends shown cut to at most max cells: unchanged when it fits, otherwise
  // a leading run of whole clusters and '…'. Returns the cells it takes.
  size_t append_fitted(std::string_view shown, size_t max, OutputBuffer &out);

 private:
  // Calls visit(begin, end, cells) for each cluster in order until it returns false.
  template <typename Visit>
  void clusters(std::string_view shown, Visit visit);
  UBreakIterator *breaks_ = nullptr;  // null when ICU could not open one: code points then
  const uint8_t *low_;  // the properties of the code points below U+3400, looked up once
};

}  // namespace tabulon::sql
