/*
 * Collects sequential writes in a buffer, sends them to an already unlinked file, then reads them
 * back through the same buffer. Writers call write() or write_varint(), then finish_writing()
 * once, and only after that the read methods, because used_ changes there from bytes waiting to go
 * out to bytes available to take. Failures return false with *error set, while the end of the file
 * returns false and leaves *error alone, so readers must pass in an empty *error to tell the two
 * apart.
 */
#include "sql/common/temp_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tabulon::sql {

std::unique_ptr<TempFile> TempFile::create(const std::string &directory, size_t bufferBytes,
                                           std::string *error) {
  std::string path = directory;
  if (path.empty() || path.back() != '/') path += '/';
  path += "tabulon-icu-spill-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  // The signals that end the shell wait while the file has a name, so that
  // none can leave it behind.
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  // mkstemp makes the file 0600, so no one else can read what it spills.
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  // Saved at once, because unlink and the calls after it may overwrite errno before the message is
  // built.
  const int err = errno;
  if (fd >= 0) unlink(name.data());
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    *error = "cannot write to temporary directory '" + directory + "': " + std::strerror(err);
    return nullptr;
  }
  return std::unique_ptr<TempFile>(new TempFile(fd, directory, std::max<size_t>(bufferBytes, 4096)));
}

TempFile::TempFile(int fd, std::string directory, size_t bufferBytes)
    : fd_(fd), directory_(std::move(directory)), buffer_(new char[bufferBytes]), capacity_(bufferBytes) {}

TempFile::~TempFile() { close(fd_); }

bool TempFile::failed(const char *what, int err, std::string *error) {
  *error = std::string("cannot ") + what + " temporary directory '" + directory_ + "': " + std::strerror(err);
  return false;
}

bool TempFile::flush(std::string *error) {
  size_t at = 0;
  while (at < used_) {
    const ssize_t n = ::write(fd_, buffer_.get() + at, used_ - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write to", errno, error);
    }
    // A write that accepts nothing is reported as a full disk; going round again could loop
    // forever without progress.
    if (n == 0) return failed("write to", ENOSPC, error);
    at += static_cast<size_t>(n);
  }
  used_ = 0;
  return true;
}

bool TempFile::write(const void *data, size_t n, std::string *error) {
  const char *p = static_cast<const char *>(data);
  written_ += n;
  while (n > 0) {
    // A full buffer is flushed only when another byte arrives. With a capacity of 4096, a first
    // write of 5000 bytes copies 4096, flushes them and leaves 904 buffered until a later flush.
    if (used_ == capacity_ && !flush(error)) return false;
    const size_t k = std::min(n, capacity_ - used_);
    std::memcpy(buffer_.get() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
  }
  return true;
}

bool TempFile::write_varint(uint64_t v, std::string *error) {
  // Ten bytes hold any 64-bit value, since nine groups carry only 63 bits. For example, 300 is
  // stored as 0xAC 0x02: the low seven bits with the continuation bit, then 2.
  uint8_t bytes[10];
  size_t n = 0;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    bytes[n++] = b;
  } while (v);
  return write(bytes, n, error);
}

bool TempFile::finish_writing(std::string *error) {
  if (!flush(error)) return false;
  if (lseek(fd_, 0, SEEK_SET) != 0) return failed("read from", errno, error);
  reading_ = true;
  used_ = at_ = 0;
  return true;
}

void TempFile::set_read_buffer(size_t bytes) {
  bytes = std::max<size_t>(bytes, 4096);
  // Bytes still in the buffer would be lost with it, so the size changes only when none are
  // pending; otherwise the call does nothing.
  if (bytes == capacity_ || at_ != used_) return;
  buffer_.reset(new char[bytes]);
  capacity_ = bytes;
  used_ = at_ = 0;
}

bool TempFile::refill(std::string *error) {
  // Keep what is left unread at the start.
  const size_t left = used_ - at_;
  std::memmove(buffer_.get(), buffer_.get() + at_, left);
  used_ = left;
  at_ = 0;
  for (;;) {
    // There must be free room here, as asking for 0 bytes would look like the end of the file.
    // read() refills only an empty buffer, and read_view() only while fewer than n <= capacity_
    // bytes are left.
    const ssize_t n = ::read(fd_, buffer_.get() + used_, capacity_ - used_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("read from", errno, error);
    }
    used_ += static_cast<size_t>(n);
    return n > 0;
  }
}

bool TempFile::read(void *data, size_t n, std::string *error) {
  char *p = static_cast<char *>(data);
  while (n > 0) {
    if (at_ == used_ && !refill(error)) return false;
    const size_t k = std::min(n, used_ - at_);
    std::memcpy(p, buffer_.get() + at_, k);
    at_ += k;
    p += k;
    n -= k;
  }
  return true;
}

bool TempFile::read_varint(uint64_t *v, std::string *error) {
  uint64_t out = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    uint8_t b;
    if (!read(&b, 1, error)) return false;
    out |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) {
      *v = out;
      return true;
    }
  }
  *error = "temporary file in '" + directory_ + "' is damaged";
  return false;
}

bool TempFile::read_view(size_t n, std::string *scratch, const char **data, std::string *error) {
  // One read may deliver less than asked for, so this refills until n bytes lie side by side, or
  // the file ends or fails.
  while (used_ - at_ < n && n <= capacity_) {
    if (!refill(error)) break;
  }
  if (used_ - at_ >= n) {
    *data = buffer_.get() + at_;
    at_ += n;
    return true;
  }
  // A file that ended too soon also gets past this test; the read() below then uses up what is
  // left and the early end is reported.
  if (!error->empty()) return false;
  // Longer than the buffer: through scratch.
  scratch->resize(n);
  if (!read(scratch->data(), n, error)) {
    if (error->empty()) *error = "temporary file in '" + directory_ + "' ends early";
    return false;
  }
  *data = scratch->data();
  return true;
}

}  // namespace tabulon::sql
