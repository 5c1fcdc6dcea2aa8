#include "sql/output/display_width.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <array>
#include <climits>
#include <cstring>

#include "sql/common/utf8_scan.h"

namespace tabulon::sql {

namespace {

// Below this, a code point's width and whether it stands alone as a cluster
// come from a table made once; everything above asks ICU each time.
constexpr int32_t kTableEnd = 0x3400;
constexpr uint8_t kAlone = 4;  // bit set: Grapheme_Cluster_Break=Other

bool alone(int32_t c) {
  return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) == U_GCB_OTHER;
}

const std::array<uint8_t, kTableEnd> &low_table() {
  static const std::array<uint8_t, kTableEnd> table = [] {
    std::array<uint8_t, kTableEnd> t{};
    for (int32_t c = 0; c < kTableEnd; ++c) {
      t[c] = static_cast<uint8_t>(code_point_width(c) | (alone(c) ? kAlone : 0));
    }
    return t;
  }();
  return table;
}

// Width in the low bits, kAlone when the code point is a cluster by itself.
uint8_t properties(int32_t c) {
  if (c < kTableEnd) return low_table()[c];
  return static_cast<uint8_t>(code_point_width(c) | (alone(c) ? kAlone : 0));
}

const unsigned char *bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

bool ascii(std::string_view s) {
  for (unsigned char b : s) {
    if (b >= 0x80) return false;
  }
  return true;
}

constexpr std::array<bool, 128> markdown_escaped_table() {
  std::array<bool, 128> t{};
  for (char c : kMarkdownEscaped) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 128> kEscapedInMarkdown = markdown_escaped_table();

// An emoji cluster (presentation asked for, an emoji presentation base, or a
// pictograph with modifiers or joined parts) takes two cells, as terminals
// draw one glyph for it; any other cluster advances by its characters' cells.
// Flags the bytes of eight that do not show as they are, one cell each.
uint64_t not_printable(uint64_t x, bool escapeMarkdown) {
  // For Markdown every punctuation byte leaves the fast path; the byte path
  // escapes those of kMarkdownEscaped.
  return bytes_below(x, 0x20) | bytes_high(x) | bytes_equal(x, 0x7F) | (escapeMarkdown ? bytes_punctuation(x) : 0);
}
uint64_t not_printable8(const unsigned char *p, bool escapeMarkdown) {
  return not_printable(load8(p), escapeMarkdown);
}

size_t cluster_width(std::string_view cluster) {
  const unsigned char *s = bytes_of(cluster);
  size_t i = 0;
  const int32_t first = next_code_point(s, cluster.size(), &i);
  size_t total = first < 0 ? 1 : (properties(first) & 3);
  bool more = false, text = false;
  while (i < cluster.size()) {
    const int32_t c = next_code_point(s, cluster.size(), &i);
    if (c == 0xFE0F) return 2;
    if (c == 0xFE0E) text = true;
    more = true;
    total += c < 0 ? 1 : (properties(c) & 3);
  }
  if (first >= 0 && !text &&
      (u_hasBinaryProperty(first, UCHAR_EMOJI_PRESENTATION) ||
       (more && u_hasBinaryProperty(first, UCHAR_EXTENDED_PICTOGRAPHIC)))) {
    return 2;
  }
  return total;
}

}  // namespace

int code_point_width(int32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  if (c < 0x7F) return 1;
  const int8_t category = u_charType(c);
  if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
      category == U_FORMAT_CHAR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    return 0;
  }
  // Hangul medial vowels and final consonants join the leading consonant's cell.
  const int32_t gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
  if (gcb == U_GCB_V || gcb == U_GCB_T) return 0;
  const int32_t eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  if (u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION)) return 2;
  return 1;
}

DisplayWidth::DisplayWidth() : low_(low_table().data()) {
  UErrorCode status = U_ZERO_ERROR;
  breaks_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    ubrk_close(breaks_);
    breaks_ = nullptr;
  }
}

DisplayWidth::~DisplayWidth() { ubrk_close(breaks_); }

template <typename Visit>
void DisplayWidth::clusters(std::string_view shown, Visit visit) {
  const unsigned char *s = bytes_of(shown);
  const size_t n = shown.size();
  // When every code point stands alone, each is a cluster: no break iterator.
  bool allAlone = true;
  for (size_t i = 0; i < n && allAlone;) {
    const int32_t c = next_code_point(s, n, &i);
    allAlone = c < 0 || (properties(c) & kAlone) != 0;
  }
  if (allAlone || breaks_ == nullptr || n > static_cast<size_t>(INT32_MAX)) {
    for (size_t i = 0; i < n;) {
      const size_t start = i;
      const int32_t c = next_code_point(s, n, &i);
      const size_t w = c < 0 ? 1 : (properties(c) & 3);
      if (!visit(start, i, w)) return;
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText text = UTEXT_INITIALIZER;
  utext_openUTF8(&text, shown.data(), static_cast<int64_t>(n), &status);
  ubrk_setUText(breaks_, &text, &status);
  utext_close(&text);  // the iterator keeps its own shallow clone
  if (U_FAILURE(status)) {
    // Whole code points still keep every character intact.
    for (size_t i = 0; i < n;) {
      const size_t start = i;
      const int32_t c = next_code_point(s, n, &i);
      if (!visit(start, i, c < 0 ? 1 : static_cast<size_t>(properties(c) & 3))) return;
    }
    return;
  }
  size_t start = 0;
  for (int32_t end = ubrk_next(breaks_); end != UBRK_DONE; end = ubrk_next(breaks_)) {
    const size_t stop = static_cast<size_t>(end);
    if (!visit(start, stop, cluster_width(shown.substr(start, stop - start)))) break;
    start = stop;
  }
  // Leave no pointer into the caller's text behind.
  ubrk_setText(breaks_, u"", 0, &status);
}

size_t DisplayWidth::append_visible(std::string_view bytes, OutputBuffer &out, bool escapeMarkdown) {
  const unsigned char *s = bytes_of(bytes);
  const size_t n = bytes.size();
  const size_t first = out.size();
  size_t cells = 0;  // the sum over code points, right when each stands alone
  bool allAlone = true;
  if (n > 0 && s[0] >= 0x80) {
    // A text that opens with a mark, a joiner or a skin tone would join the
    // blank before it in a table's line and be measured apart from it:
    // shown on a no-break space, as a mark alone is drawn.
    size_t j = 0;
    const int32_t c = next_code_point(s, n, &j);
    const int32_t gcb = c >= 0 ? u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK) : U_GCB_OTHER;
    if (gcb == U_GCB_EXTEND || gcb == U_GCB_SPACING_MARK || gcb == U_GCB_ZWJ) {
      out.append("\xC2\xA0", 2);
      allAlone = false;  // the space and what joins it are one cluster
    }
  }
  // In steps of a bounded size, each with room for the most it can write: a
  // byte becomes at most three, and a sequence begun near the end of a step
  // runs at most three bytes past it.
  constexpr size_t kStep = 4096;
  size_t i = 0;
  while (i < n) {
    const size_t stepEnd = n - i > kStep ? i + kStep : n;
    char *d = out.reserve(3 * (stepEnd - i + 3));
    while (i < stepEnd) {
      if (i + 8 <= n) {
        // Eight at a time; up to the first byte that does not show as it is,
        // which the lowest flag marks exactly.
        const uint64_t flags = not_printable8(s + i, escapeMarkdown);
        std::memcpy(d, s + i, 8);
        if (flags == 0) {
          d += 8;
          i += 8;
          cells += 8;
          continue;
        }
        const size_t run = first_flagged(flags);
        d += run;
        i += run;
        cells += run;
      } else if (n >= 8 && not_printable8(s + n - 8, escapeMarkdown) == 0) {
        // The last eight bytes show as they are, so those before i went out
        // one for one: the tail copies over them.
        std::memcpy(d - (i - (n - 8)), s + n - 8, 8);
        d += n - i;
        cells += n - i;
        i = n;
        break;
      } else if (n < 8 && i == 0) {
        // A short text in one word, padded with blanks, which show as they are.
        const uint64_t x = load_short(s, n, kOnes * ' ');
        if (not_printable(x, escapeMarkdown) == 0) {
          std::memcpy(d, &x, 8);
          d += n;
          cells += n;
          i = n;
          break;
        }
      }
      const unsigned char b = s[i];
      if (b >= 0x20 && b < 0x7F) {
        if (escapeMarkdown && kEscapedInMarkdown[b]) {
          *d++ = '\\';
          ++cells;
        }
        *d++ = static_cast<char>(b);
        ++cells;
        ++i;
        continue;
      }
      if (b < 0x20) {
        ++cells;
        *d++ = '\xE2';
        *d++ = '\x90';
        *d++ = static_cast<char>(0x80 + b);
        ++i;
        continue;
      }
      if (b == 0x7F) {
        ++cells;
        std::memcpy(d, "\xE2\x90\xA1", 3);
        d += 3;
        ++i;
        continue;
      }
      if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
        // Two bytes, the Latin, Greek and Cyrillic letters among them: their
        // properties come from the table.
        const int32_t c = static_cast<int32_t>(((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu));
        if (c >= 0xA0) {
          std::memcpy(d, s + i, 2);
          d += 2;
          i += 2;
          const uint8_t p = low_[c];
          cells += p & 3;
          allAlone = allAlone && (p & kAlone) != 0;
          continue;
        }
      }
      const size_t start = i;
      const int32_t c = next_code_point(s, n, &i);
      if (c < 0xA0) {  // ill-formed, or a C1 control
        ++cells;
        std::memcpy(d, kReplacement, 3);
        d += 3;
      } else if (c == 0x2028 || c == 0x2029) {
        ++cells;
        std::memcpy(d, "\xE2\x90\xA4", 3);
        d += 3;
      } else {
        std::memcpy(d, bytes.data() + start, i - start);
        d += i - start;
        const uint8_t p = properties(c);
        cells += p & 3;
        allAlone = allAlone && (p & kAlone) != 0;
      }
    }
    out.commit(d);
  }
  if (allAlone) return cells;
  return width(out.view().substr(first));
}

size_t DisplayWidth::width(std::string_view shown) {
  if (ascii(shown)) return shown.size();
  size_t total = 0;
  clusters(shown, [&](size_t, size_t, size_t w) {
    total += w;
    return true;
  });
  return total;
}

size_t DisplayWidth::append_prefix(std::string_view shown, size_t max, OutputBuffer &out) {
  if (ascii(shown)) {
    const size_t take = shown.size() < max ? shown.size() : max;
    out.append(shown.data(), take);
    return take;
  }
  size_t taken = 0;
  size_t end = 0;
  clusters(shown, [&](size_t, size_t stop, size_t w) {
    if (taken + w > max) return false;
    taken += w;
    end = stop;
    return true;
  });
  out.append(shown.data(), end);
  return taken;
}

size_t DisplayWidth::append_fitted(std::string_view shown, size_t max, OutputBuffer &out) {
  const size_t w = width(shown);
  if (w <= max) {
    out.append(shown.data(), shown.size());
    return w;
  }
  if (max == 0) return 0;
  const size_t taken = append_prefix(shown, max - 1, out);
  out += "\xE2\x80\xA6";  // …
  return taken + 1;
}

}  // namespace tabulon::sql
