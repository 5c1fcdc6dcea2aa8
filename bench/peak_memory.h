// Peak resident size of a benchmark's task, measured in a fresh run of the
// benchmark program itself, so that nothing of the measuring process's own
// memory counts. The run reports its own high-water mark (VmHWM), which
// starts afresh with the program.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
