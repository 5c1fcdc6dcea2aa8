#include "lines_source.h"

#include <algorithm>
#include <cstring>

namespace tabulon::sql {
namespace {

constexpr size_t kBlockBytes = size_t{1} << 18;

}  // namespace

LineInput::LineInput(std::unique_ptr<ByteReader> reader, std::string name)
    : reader_(std::move(reader)), name_(std::move(name)), buf_(kBlockBytes) {}

bool LineInput::fill(std::string *error) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // One byte stays free past the data, for the terminator of a last line
  // without a newline.
  if (end_ + 1 >= buf_.size()) {
    if (buf_.size() > kMaxLineBytes) {
      *error = "cannot read '" + name_ + "': a line is longer than " +
               std::to_string(kMaxLineBytes) + " bytes";
      return false;
    }
    buf_.resize(buf_.size() * 2);
  }
  std::string why;
  const long n = reader_->read(buf_.data() + end_, buf_.size() - end_ - 1, &why);
  if (n < 0) {
    *error = "cannot read " + why;
    return false;
  }
  if (n == 0) eof_ = true;
  end_ += static_cast<size_t>(n);
  return true;
}

bool LineInput::next(Batch &b, std::string *error) {
  b.clear();
  b.width = 1;
  for (;;) {
    char *data = buf_.data();
    while (start_ < end_) {
      char *p = data + start_;
      auto *nl = static_cast<char *>(std::memchr(p, '\n', end_ - start_));
      if (!nl) break;
      *nl = '\0';
      const auto n = static_cast<size_t>(nl - p);
      b.values.push_back(Slot::of_text(std::string_view(p, n), true));
      b.lines.push_back(++line_);
      start_ += n + 1;
    }
    if (b.rows() > 0) return true;
    if (eof_) {
      if (start_ >= end_) return false;
      data[end_] = '\0';
      b.values.push_back(Slot::of_text(std::string_view(data + start_, end_ - start_), true));
      b.lines.push_back(++line_);
      start_ = end_;
      return true;
    }
    if (!fill(error)) return false;
  }
}

void LineInput::unread_from(const Batch &b, size_t first) {
  if (first >= b.rows()) return;
  const char *data = buf_.data();
  start_ = static_cast<size_t>(b.values[first].text.data() - data);
  for (size_t i = first; i < b.rows(); ++i) {
    const size_t terminator = static_cast<size_t>(b.values[i].text.data() - data) + b.values[i].text.size();
    if (terminator < end_) buf_[terminator] = '\n';
  }
  line_ -= static_cast<int64_t>(b.rows() - first);
}

long LineInput::Bytes::read(char *buf, size_t cap, std::string *error) {
  LineInput &in = input_;
  if (in.start_ < in.end_) {
    const size_t n = std::min(cap, in.end_ - in.start_);
    std::memcpy(buf, in.buf_.data() + in.start_, n);
    in.start_ += n;
    return static_cast<long>(n);
  }
  if (in.eof_) return 0;
  return in.reader_->read(buf, cap, error);
}

LinesSource::LinesSource(LineInput *input, std::unique_ptr<LineInput> owned)
    : input_(owned ? owned.get() : input), owned_(std::move(owned)) {}

bool LinesSource::next(Batch &b, std::string *error) {
  last_ = &b;
  return input_->next(b, error);
}

void LinesSource::unread_from(size_t first) {
  if (last_) input_->unread_from(*last_, first);
}

}  // namespace tabulon::sql
