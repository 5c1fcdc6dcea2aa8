/*
 * Supplies bytes from files and open streams behind one interface, in which a read gives a count,
 * 0 at the end or -1 with a message. Paths and streams with a descriptor go through read(2); other
 * streams go through fread. Only the descriptor reader counts its progress, and it reports that
 * against the size taken at construction.
 */
#include "sql/source/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tabulon::sql {
namespace {

class FdReader : public ByteReader {
 public:
  FdReader(int fd, bool owned, std::string name) : fd_(fd), owned_(owned), name_(std::move(name)) {
    struct stat st;
    // Pipes and terminals keep total_ at 0, which makes position() return false; so does an empty
    // file.
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) total_ = static_cast<uint64_t>(st.st_size);
  }
  ~FdReader() override {
    if (owned_) ::close(fd_);
  }
  long read(char *buf, size_t cap, std::string *error) override {
    // The count is returned as a long, so a larger request could not be reported.
    if (cap > static_cast<size_t>(LONG_MAX)) cap = static_cast<size_t>(LONG_MAX);
    for (;;) {
      const ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) {
        // Relaxed order is enough: the counter stands alone and publishes no other data.
        done_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        return static_cast<long>(n);
      }
      // A signal arrived before any byte was read, so the call is simply repeated.
      if (errno == EINTR) continue;
      *error = "'" + name_ + "': " + std::strerror(errno);
      return -1;
    }
  }
  bool position(uint64_t *done, uint64_t *total) const override {
    if (total_ == 0) return false;
    *done = done_.load(std::memory_order_relaxed);
    *total = total_;
    return true;
  }

 private:
  int fd_;
  bool owned_;
  std::string name_;
  uint64_t total_ = 0;  // a regular file's size; 0 when unknown
  std::atomic<uint64_t> done_{0};
};

// A stream without a descriptor (a memory stream in tests).
class StdioReader : public ByteReader {
 public:
  StdioReader(FILE *f, std::string name) : f_(f), name_(std::move(name)) {}
  long read(char *buf, size_t cap, std::string *error) override {
    const size_t n = std::fread(buf, 1, cap, f_);
    // An error after some bytes is held over: those bytes are returned first, and the stream's
    // error flag stays set for a later call that reads none.
    if (n == 0 && std::ferror(f_)) {
      *error = "'" + name_ + "': " + std::strerror(errno != 0 ? errno : EIO);
      std::clearerr(f_);
      return -1;
    }
    // A terminal or a stream that ends can be read again later.
    if (n == 0) std::clearerr(f_);
    return static_cast<long>(n);
  }

 private:
  FILE *f_;
  std::string name_;
};

}  // namespace

std::unique_ptr<ByteReader> open_file_reader(const std::string &path, std::string *error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FdReader>(fd, true, path);
}

std::unique_ptr<ByteReader> stream_reader(FILE *stream, const std::string &name) {
  const int fd = fileno(stream);
  // This bypasses the stream's own buffer, so bytes stdio has already buffered are not seen here.
  // The descriptor stays open when the reader goes.
  if (fd >= 0) return std::make_unique<FdReader>(fd, false, name);
  return std::make_unique<StdioReader>(stream, name);
}

}  // namespace tabulon::sql
