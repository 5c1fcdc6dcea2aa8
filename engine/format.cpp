// The engine's own formatter, used by format_into and the string builder.
// It does not lean on the C library's printf, whose handling of a null %s
// differs between platforms; here a null %s is always "(NULL)".
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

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

void pad(std::string &out, size_t n, char c) { out.append(n, c); }

// Emits body with the directive's width; zero padding goes after a sign.
void emit(std::string &out, const Directive &dir, const std::string &body, bool numeric) {
  size_t width = dir.width > 0 ? static_cast<size_t>(dir.width) : 0;
  if (body.size() >= width) {
    out += body;
    return;
  }
  size_t fill = width - body.size();
  if (dir.left) {
    out += body;
    pad(out, fill, ' ');
  } else if (dir.zero && numeric) {
    size_t signLen = (!body.empty() && body[0] == '-') ? 1 : 0;
    out.append(body, 0, signLen);
    pad(out, fill, '0');
    out.append(body, signLen, std::string::npos);
  } else {
    pad(out, fill, ' ');
    out += body;
  }
}

std::string digits(uint64_t v, unsigned base, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[32];
  size_t i = sizeof buf;
  do {
    buf[--i] = set[v % base];
    v /= base;
  } while (v);
  return std::string(buf + i, sizeof buf - i);
}

// With a precision, numbers get at least that many digits.
std::string with_precision(std::string d, const Directive &dir) {
  if (dir.precision >= 0 && d.size() < static_cast<size_t>(dir.precision)) {
    d.insert(0, static_cast<size_t>(dir.precision) - d.size(), '0');
  }
  return d;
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

void format_impl(std::string &out, const char *fmt, va_list *ap) {
  if (!fmt) return;
  const char *p = fmt;
  while (*p) {
    const char *pct = std::strchr(p, '%');
    if (!pct) {
      out.append(p);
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
      out.append(start);
      return;
    }
    ++p;
    switch (conv) {
      case '%':
        out += '%';
        break;
      case 'd':
      case 'i': {
        int64_t v = signed_arg(ap, dir.length);
        uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::string body = with_precision(digits(mag, 10, false), dir);
        if (v < 0) body.insert(0, 1, '-');
        emit(out, dir, body, dir.precision < 0);
        break;
      }
      case 'u':
        emit(out, dir, with_precision(digits(unsigned_arg(ap, dir.length), 10, false), dir),
             dir.precision < 0);
        break;
      case 'x':
      case 'X':
        emit(out, dir,
             with_precision(digits(unsigned_arg(ap, dir.length), 16, conv == 'X'), dir),
             dir.precision < 0);
        break;
      case 'p': {
        auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
        emit(out, dir, "0x" + digits(v, 16, false), false);
        break;
      }
      case 'c': {
        int c = va_arg(*ap, int);
        emit(out, dir, std::string(1, static_cast<char>(c)), false);
        break;
      }
      case 's': {
        const char *s = va_arg(*ap, const char *);
        if (!s) s = "(NULL)";
        size_t n;
        if (dir.precision >= 0) {
          // Never read past the precision: the text need not be terminated.
          const void *nul = std::memchr(s, 0, static_cast<size_t>(dir.precision));
          n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - s)
                  : static_cast<size_t>(dir.precision);
        } else {
          n = std::strlen(s);
        }
        emit(out, dir, std::string(s, n), false);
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

void format_append(std::string &out, const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  format_impl(out, fmt, &copy);
  va_end(copy);
}

namespace routine {

char *format_into(int nSize, char *zBuf, const char *zFormat, ...) {
  if (nSize <= 0 || !zBuf) return zBuf;
  std::string out;
  va_list ap;
  va_start(ap, zFormat);
  format_append(out, zFormat, ap);
  va_end(ap);
  size_t n = out.size();
  if (n > static_cast<size_t>(nSize) - 1) n = static_cast<size_t>(nSize) - 1;
  std::memcpy(zBuf, out.data(), n);
  zBuf[n] = '\0';
  return zBuf;
}

int ascii_casecmp(const char *zLeft, const char *zRight) {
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
