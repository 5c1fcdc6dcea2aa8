// The shell's script reading and row output over the descriptors themselves,
// so that every failure comes with its errno: the C++ streams and stdio say
// no more than that something failed, and read a directory as an empty file.
#include "shell_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace tabulon::shell {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Reads fd to its end; false with the errno of what failed.
bool read_all(int fd, std::string *text, int *error) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = EISDIR;
    return false;
  }
  text->clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
}

int g_exitStatus = 1;

[[noreturn]] void end_on_write_error(int error) {
  if (error == EPIPE) {
    // Whoever reads our output has gone: end as the signal would have ended
    // us had it not been ignored.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    _exit(128 + SIGPIPE);
  }
  std::fflush(stderr);
  std::fprintf(stderr, "Error: cannot write to standard output: %s\n", std::strerror(error));
  std::fflush(stderr);
  _exit(g_exitStatus);
}

ssize_t write_out(void *, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(STDOUT_FILENO, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      end_on_write_error(n < 0 ? errno : EIO);
    }
  }
  return static_cast<ssize_t>(size);
}

int close_out(void *) { return 0; }  // standard output itself stays open

}  // namespace

bool read_script_file(const std::string &path, std::string *text, std::string *error) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = "cannot open '" + path + "': " + reason(errno);
    return false;
  }
  int why = 0;
  const bool ok = read_all(fd, text, &why);
  close(fd);
  if (!ok) *error = "cannot read '" + path + "': " + reason(why);
  return ok;
}

bool read_script_stdin(std::string *text, std::string *error) {
  int why = 0;
  if (read_all(STDIN_FILENO, text, &why)) return true;
  *error = "cannot read standard input: " + reason(why);
  return false;
}

FILE *open_checked_stdout(int exitStatus) {
  g_exitStatus = exitStatus;
  cookie_io_functions_t io{};
  io.write = write_out;
  io.close = close_out;
  FILE *out = fopencookie(nullptr, "w", io);
  if (out) setvbuf(out, nullptr, _IOFBF, 1 << 16);
  return out;
}

void close_checked_stdout(FILE *out) {
  if (out) std::fclose(out);  // flushes; a failed write ends the run inside
}

int finish_stdout(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  end_on_write_error(errno != 0 ? errno : EIO);
}

}  // namespace tabulon::shell
