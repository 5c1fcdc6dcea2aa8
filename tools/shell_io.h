// The shell's own input and output: reading a script whole, and the stream
// that result rows go to, whose failed write ends the run.
#pragma once

#include <cstdio>
#include <string>

namespace tabulon::shell {

// Reads the script file at path whole. False with *error naming the path and
// the reason when it cannot be opened or read to its end (a directory, no
// permission, an I/O error part way).
bool read_script_file(const std::string &path, std::string *text, std::string *error);
// The same for a script on standard input.
bool read_script_stdin(std::string *text, std::string *error);

// A stream onto standard output for the rows. When a write to it fails the
// run ends there: for a closed pipe quietly, as by SIGPIPE, the way other
// command-line tools end; otherwise with "Error: cannot write to standard
// output: <reason>" and exit status exitStatus. Null when it cannot be made;
// use stdout then.
FILE *open_checked_stdout(int exitStatus);
// Flushes and closes the stream (standard output itself stays open).
void close_checked_stdout(FILE *out);
// Flushes stdout itself (help, prompts); a failed write ends the run as for
// the checked stream. Answers status when all was written.
int finish_stdout(int status);

}  // namespace tabulon::shell
