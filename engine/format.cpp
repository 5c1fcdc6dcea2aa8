// The engine's own formatter, used by format_into and the string builder.
// It does not lean on the C library's printf, whose handling of a null %s
// differs between platforms; here a null %s is always "(NULL)".
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "internal.h"

namespace tabulon {
namespace {

enum class Length { Default, Short, Long, LongLong, Size };

struct Directive {
  bool left = false;  // '-'
  bool zero = false;  // '0'
  int width = 0;
  int precision = -1;  // -1: none
  Length length = Length::Default;
};

// A directive's output: a prefix (sign or "0x"), zeros from a precision, and
// the body, padded to the width.
struct Piece {
  const char *prefix = "";
  size_t zeros = 0;
  const char *body = "";
  size_t bodyLen = 0;
  bool numeric = false;  // zero padding applies
};

void emit(FormatSink &out, const Directive &dir, const Piece &p) {
  const size_t prefixLen = std::strlen(p.prefix);
  const size_t len = prefixLen + p.zeros + p.bodyLen;
  const size_t width = dir.width > 0 ? static_cast<size_t>(dir.width) : 0;
  const size_t fill = width > len ? width - len : 0;
  if (!dir.left && !(dir.zero && p.numeric)) out.fill(' ', fill);
  out.append(p.prefix, prefixLen);
  if (!dir.left && dir.zero && p.numeric) out.fill('0', fill);
  out.fill('0', p.zeros);
  out.append(p.body, p.bodyLen);
  if (dir.left) out.fill(' ', fill);
}

// Writes v's digits at the end of buf and answers where they start.
const char *digits(uint64_t v, unsigned base, bool upper, char (&buf)[32], size_t *len) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  size_t i = sizeof buf;
  do {
    buf[--i] = set[v % base];
    v /= base;
  } while (v);
  *len = sizeof buf - i;
  return buf + i;
}

// A number's piece: with a precision, at least that many digits.
Piece number(const Directive &dir, const char *prefix, uint64_t v, unsigned base, bool upper,
             char (&buf)[32]) {
  Piece p;
  p.prefix = prefix;
  p.body = digits(v, base, upper, buf, &p.bodyLen);
  if (dir.precision >= 0 && p.bodyLen < static_cast<size_t>(dir.precision)) {
    p.zeros = static_cast<size_t>(dir.precision) - p.bodyLen;
  }
  p.numeric = dir.precision < 0;
  return p;
}

// The argument list travels by pointer: a va_list passed by value may not be
// used again by the caller once the callee read from it.
int64_t signed_arg(va_list *ap, Length length) {
  switch (length) {
    case Length::Long:
      return va_arg(*ap, long);
    case Length::LongLong:
      return va_arg(*ap, long long);
    case Length::Size:
      return static_cast<int64_t>(va_arg(*ap, size_t));
    case Length::Short:
      return static_cast<short>(va_arg(*ap, int));
    case Length::Default:
      break;
  }
  return va_arg(*ap, int);
}

uint64_t unsigned_arg(va_list *ap, Length length) {
  switch (length) {
    case Length::Long:
      return va_arg(*ap, unsigned long);
    case Length::LongLong:
      return va_arg(*ap, unsigned long long);
    case Length::Size:
      return va_arg(*ap, size_t);
    case Length::Short:
      return static_cast<unsigned short>(va_arg(*ap, unsigned int));
    case Length::Default:
      break;
  }
  return va_arg(*ap, unsigned int);
}

void format_impl(FormatSink &out, const char *fmt, va_list *ap) {
  if (!fmt) return;
  const char *p = fmt;
  while (*p) {
    const char *pct = std::strchr(p, '%');
    if (!pct) {
      out.append(p, std::strlen(p));
      return;
    }
    out.append(p, static_cast<size_t>(pct - p));
    const char *start = pct;
    p = pct + 1;
    Directive dir;
    for (;; ++p) {
      if (*p == '-') {
        dir.left = true;
      } else if (*p == '0') {
        dir.zero = true;
      } else {
        break;
      }
    }
    if (*p == '*') {
      int w = va_arg(*ap, int);
      if (w < 0) {
        dir.left = true;
        w = w == INT32_MIN ? 0 : -w;
      }
      dir.width = w;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') {
        if (dir.width < 100000) dir.width = dir.width * 10 + (*p - '0');
        ++p;
      }
    }
    if (*p == '.') {
      ++p;
      dir.precision = 0;
      if (*p == '*') {
        int prec = va_arg(*ap, int);
        dir.precision = prec < 0 ? -1 : prec;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          if (dir.precision < 100000) dir.precision = dir.precision * 10 + (*p - '0');
          ++p;
        }
      }
    }
    if (*p == 'l') {
      ++p;
      dir.length = Length::Long;
      if (*p == 'l') {
        ++p;
        dir.length = Length::LongLong;
      }
    } else if (*p == 'z') {
      ++p;
      dir.length = Length::Size;
    } else if (*p == 'h') {
      ++p;
      dir.length = Length::Short;
    }
    const char conv = *p;
    if (conv == '\0') {
      // A directive cut off by the end of the format stands as written.
      out.append(start, std::strlen(start));
      return;
    }
    ++p;
    char buf[32];
    switch (conv) {
      case '%':
        out.append("%", 1);
        break;
      case 'd':
      case 'i': {
        int64_t v = signed_arg(ap, dir.length);
        uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        emit(out, dir, number(dir, v < 0 ? "-" : "", mag, 10, false, buf));
        break;
      }
      case 'u':
        emit(out, dir, number(dir, "", unsigned_arg(ap, dir.length), 10, false, buf));
        break;
      case 'x':
      case 'X':
        emit(out, dir, number(dir, "", unsigned_arg(ap, dir.length), 16, conv == 'X', buf));
        break;
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
        Piece piece;
        piece.prefix = "0x";
        piece.body = digits(v, 16, false, buf, &piece.bodyLen);
        emit(out, dir, piece);
        break;
      }
      case 'c': {
        buf[0] = static_cast<char>(va_arg(*ap, int));
        Piece piece;
        piece.body = buf;
        piece.bodyLen = 1;
        emit(out, dir, piece);
        break;
      }
      case 's': {
        const char *str = va_arg(*ap, const char *);
        if (!str) str = "(NULL)";
        Piece piece;
        piece.body = str;
        if (dir.precision >= 0) {
          // Never read past the precision: the text need not be terminated.
          const void *nul = std::memchr(str, 0, static_cast<size_t>(dir.precision));
          piece.bodyLen = nul ? static_cast<size_t>(static_cast<const char *>(nul) - str)
                              : static_cast<size_t>(dir.precision);
        } else {
          piece.bodyLen = std::strlen(str);
        }
        emit(out, dir, piece);
        break;
      }
      default:
        // Unknown directives stand as written and consume no argument.
        out.append(start, static_cast<size_t>(p - start));
        break;
    }
  }
}

}  // namespace

void FormatSink::fill(char c, size_t n) noexcept {
  char chunk[64];
  std::memset(chunk, c, sizeof chunk);
  for (; n > sizeof chunk; n -= sizeof chunk) append(chunk, sizeof chunk);
  append(chunk, n);
}

void format_to(FormatSink &out, const char *fmt, va_list ap) noexcept {
  va_list copy;
  va_copy(copy, ap);
  format_impl(out, fmt, &copy);
  va_end(copy);
}

namespace routine {

namespace {

// format_into's sink: the caller's buffer, cut at size-1 bytes.
class BoundedSink final : public FormatSink {
 public:
  BoundedSink(char *buf, size_t room) : buf_(buf), room_(room) {}
  void append(const char *s, size_t n) noexcept override {
    if (n > room_ - len_) n = room_ - len_;
    if (n) std::memcpy(buf_ + len_, s, n);
    len_ += n;
  }
  size_t size() const { return len_; }

 private:
  char *buf_;
  size_t room_;
  size_t len_ = 0;
};

}  // namespace

char *format_into(int nSize, char *zBuf, const char *zFormat, ...) noexcept {
  if (nSize <= 0 || !zBuf) return zBuf;
  BoundedSink out(zBuf, static_cast<size_t>(nSize) - 1);
  va_list ap;
  va_start(ap, zFormat);
  format_to(out, zFormat, ap);
  va_end(ap);
  zBuf[out.size()] = '\0';
  return zBuf;
}

int ascii_casecmp(const char *zLeft, const char *zRight) noexcept {
  // A null first text equals nothing, not even another null.
  if (!zLeft) return 1;
  if (!zRight) return 1;
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
  const auto *a = reinterpret_cast<const unsigned char *>(zLeft);
  const auto *b = reinterpret_cast<const unsigned char *>(zRight);
  for (;; ++a, ++b) {
    int d = lower(*a) - lower(*b);
    if (d != 0 || *a == 0) return d;
  }
}

}  // namespace routine
}  // namespace tabulon
