// Peak resident size of a benchmark's task, measured in a fresh run of the
// benchmark program itself, so that nothing of the measuring process's own
// memory counts. The run reports its own high-water mark (VmHWM), which
// starts afresh with the program.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// This process's peak resident size in KiB, from /proc/self/status.
inline long own_peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Peak resident size, in bytes, of this program run afresh as
//   PROGRAM --peak-of ARGS
// which must print its own_peak_kib() and nothing else. 0 when it cannot run.
inline long peak_bytes_of_run(const std::string &args) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 0;
  self[n] = '\0';
  const std::string command = std::string("'") + self + "' --peak-of " + args;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return 0;
  long kib = 0;
  if (std::fscanf(p, "%ld", &kib) != 1) kib = 0;
  pclose(p);
  return kib * 1024L;
}

// Runs argv as a child process with its output to outPath (or /dev/null),
// and waits for it: its peak resident size in KiB (wait4's ru_maxrss, the
// child alone), or -1 when it cannot run or fails.
inline long peak_kib_of_child(const std::vector<std::string> &argv, const std::string &outPath = "/dev/null") {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}
