// Runs the shell examples of the documents and compares what they print with
// what the documents show. An example is a fenced block opened with
// "```sh example" (indented or not): each command in it (its lines up to
// where its quotes close and no '\' ends the line)
// is followed by its output, standard output and standard error together, a
// line per "# " line ("#" alone for an empty line). Commands run from the
// project's top directory, with scripts/run.sh standing for the shell that
// this build made (run.sh builds the same shell and passes its arguments on).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

const std::string kRoot = TABULON_SOURCE_DIR;
const std::string kShell = TABULON_ICU_SHELL;

struct Example {
  int line;  // where the command starts in its document
  std::string command;
  std::string output;
};

// Whether the quotes of a shell command are all closed.
bool quotes_closed(const std::string &command) {
  char open = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (open == 0 && c == '\\') {
      ++i;
    } else if (open == 0 && (c == '\'' || c == '"')) {
      open = c;
    } else if (open == '"' && c == '\\') {
      ++i;
    } else if (c == open) {
      open = 0;
    }
  }
  return open == 0;
}

// Whether a command goes on on the next line: an open quote or a '\' at the end.
bool continues(const std::string &command) {
  return !quotes_closed(command) || (!command.empty() && command.back() == '\\');
}

std::vector<Example> examples_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<Example> out;
  std::string text;
  bool inside = false;
  bool inCommand = false;
  int number = 0;
  size_t indent = 0;  // of the fence, in a list item: the block's lines have it too
  while (std::getline(in, text)) {
    ++number;
    const size_t lead = std::min(text.find_first_not_of(' '), text.size());
    if (!inside) {
      inside = text.compare(lead, std::string::npos, "```sh example") == 0;
      indent = lead;
      continue;
    }
    text.erase(0, std::min(lead, indent));
    if (text.rfind("```", 0) == 0) {
      inside = false;
      continue;
    }
    if (inCommand) {
      out.back().command += "\n" + text;
      inCommand = continues(out.back().command);
    } else if (text == "#" || text.rfind("# ", 0) == 0) {
      if (out.empty()) {
        ADD_FAILURE() << path << ":" << number << ": output before any command";
        continue;
      }
      out.back().output += (text.size() > 2 ? text.substr(2) : std::string()) + "\n";
    } else if (!text.empty()) {
      out.push_back({number, text, ""});
      inCommand = continues(text);
    }
  }
  return out;
}

std::string replace_all(std::string text, const std::string &what, const std::string &with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// run.sh passes its arguments on to the shell, but without any it runs a
// demonstration of its own: an example must give one ('-' for a script on
// standard input).
bool calls_run_sh_bare(const std::string &command) {
  const std::string name = "scripts/run.sh";
  for (size_t at = command.find(name); at != std::string::npos; at = command.find(name, at + 1)) {
    const size_t next = command.find_first_not_of(" \t", at + name.size());
    if (next == std::string::npos || std::string("|;&)\n").find(command[next]) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Runs command through bash in the top directory; its output, both streams.
std::string run(const std::string &command, int *status) {
  const std::string script =
      "exec 2>&1\ncd '" + kRoot + "' || exit 99\n" + replace_all(command, "scripts/run.sh", kShell) + "\n";
  std::FILE *p = popen(("bash -c " + [&] {
                          std::string quoted = "'";
                          for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                          return quoted + "'";
                        }())
                           .c_str(),
                       "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int w = pclose(p);
  *status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return out;
}

class DocExamples : public ::testing::TestWithParam<const char *> {};

TEST_P(DocExamples, PrintWhatTheyShow) {
  const std::string path = kRoot + "/" + GetParam();
  const std::vector<Example> examples = examples_of(path);
  ASSERT_FALSE(examples.empty()) << "no ```sh example blocks in " << path;
  for (const Example &e : examples) {
    SCOPED_TRACE(std::string(GetParam()) + ":" + std::to_string(e.line) + ": " + e.command);
    EXPECT_FALSE(calls_run_sh_bare(e.command)) << "scripts/run.sh without arguments runs its own demonstration";
    int status = -1;
    // A document cannot show a CR: CSV records, which end in CR LF, are
    // compared as lines.
    EXPECT_EQ(replace_all(run(e.command, &status), "\r\n", "\n"), e.output);
    EXPECT_NE(status, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, DocExamples, ::testing::Values("README.md", "docs/functions.md"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                           std::string name = param.param;
                           for (char &c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
