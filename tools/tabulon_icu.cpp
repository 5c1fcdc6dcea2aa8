// tabulon-icu: a command-line shell that loads the ICU module into a
// connection of our engine and runs SQL over literals and the lines of text
// files.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "connection.h"
#include "heap.h"
#include "shell_io.h"
#include "sql/lexer.h"
#include "sql/session.h"

#ifdef TABULON_HAVE_READLINE
#include <readline/history.h>
#include <readline/readline.h>
#endif

namespace {

constexpr int kExitFailed = 1;  // a statement failed
constexpr int kExitUsage = 2;   // bad arguments, no module, unreadable script

const char kUsage[] =
    "Usage: tabulon-icu [OPTIONS] [FILE]\n"
    "Runs SQL statements with the ICU text functions: from -c, from FILE, from\n"
    "standard input, or at a prompt when standard input is a terminal.\n"
    "\n"
    "  -c SQL             run the statements in SQL and exit\n"
    "  --module PATH      load the module from PATH instead of the one found\n"
    "                     beside the shell\n"
    "  --separator SEP    put SEP between the fields of a row (default '|';\n"
    "                     \\t stands for a tab)\n"
    "  --null TEXT        print NULL as TEXT (default: an empty field)\n"
    "  --header           print the column names before the first row\n"
    "  --help             show this help and exit\n"
    "\n"
    "Statements: SELECT [DISTINCT] * | expr [AS name], ...\n"
    "  [FROM stdin | lines('path') | csv('path', ...) | tsv('path', ...)]\n"
    "  [WHERE expr] [GROUP BY expr [COLLATE name], ... [HAVING expr]]\n"
    "  [ORDER BY expr [COLLATE name] [ASC|DESC], ...] [LIMIT n [OFFSET m]];\n"
    "Exit status: 0 when every statement ran, 1 when one failed, 2 on a usage\n"
    "error, a module that does not load or a script file that cannot be read.\n";

struct Options {
  std::string module;
  std::string command;
  bool has_command = false;
  std::string file;
  tabulon::sql::FormatOptions format;
};

void print_error(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", message.c_str());
}

std::string unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[i + 1];
      if (c == 't' || c == 'n' || c == '\\') {
        out += c == 't' ? '\t' : (c == 'n' ? '\n' : '\\');
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Parses the command line; false (with the message printed) on a usage error.
bool parse_args(int argc, char **argv, Options *o, bool *help) {
  auto value_of = [&](int &i, const std::string &arg, const std::string &name,
                      std::string *out) -> bool {
    if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
      *out = arg.substr(name.size() + 1);
      return true;
    }
    if (i + 1 >= argc) {
      print_error("option " + name + " needs a value");
      return false;
    }
    *out = argv[++i];
    return true;
  };
  auto is_option = [](const std::string &arg, const std::string &name) {
    return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
  };
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!files_only && arg == "--") {
      files_only = true;
    } else if (!files_only && (arg == "--help" || arg == "-h")) {
      *help = true;
    } else if (!files_only && arg == "--header") {
      o->format.header = true;
    } else if (!files_only && arg == "-c") {
      if (i + 1 >= argc) {
        print_error("option -c needs the SQL to run");
        return false;
      }
      o->command = argv[++i];
      o->has_command = true;
    } else if (!files_only && is_option(arg, "--module")) {
      if (!value_of(i, arg, "--module", &o->module)) return false;
    } else if (!files_only && is_option(arg, "--separator")) {
      std::string sep;
      if (!value_of(i, arg, "--separator", &sep)) return false;
      o->format.separator = unescape(sep);
    } else if (!files_only && is_option(arg, "--null")) {
      if (!value_of(i, arg, "--null", &o->format.null_text)) return false;
    } else if (!files_only && arg.size() > 1 && arg[0] == '-') {
      print_error("unknown option " + arg + " (see --help)");
      return false;
    } else if (o->file.empty()) {
      o->file = arg;
    } else {
      print_error("more than one script file given (see --help)");
      return false;
    }
  }
  if (o->has_command && !o->file.empty()) {
    print_error("give either -c SQL or a script file, not both");
    return false;
  }
  return true;
}

std::string executable_dir() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::string();
  std::string path(buf.data(), static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The module that goes with this shell: beside an installed shell first, then
// where the build tree made it.
bool find_module(std::string *path, std::string *error) {
  std::vector<std::string> candidates;
  const std::string dir = executable_dir();
  if (!dir.empty()) {
#ifdef TABULON3_ICU_MODULE_FROM_BINDIR
    candidates.push_back(dir + "/" + TABULON3_ICU_MODULE_FROM_BINDIR);
#endif
    candidates.push_back(dir + "/../lib/tabulon/libtabulon3_icu.so");
    candidates.push_back(dir + "/libtabulon3_icu.so");
  }
#ifdef TABULON3_ICU_BUILD_MODULE
  candidates.push_back(TABULON3_ICU_BUILD_MODULE);
#endif
  for (const std::string &c : candidates) {
    if (access(c.c_str(), F_OK) == 0) {
      *path = c;
      return true;
    }
  }
  std::string looked;
  for (const std::string &c : candidates) looked += "\n  " + c;
  *error = "cannot find the module libtabulon3_icu.so; looked for:" + looked +
           "\nuse --module PATH to name it";
  return false;
}

bool only_blank(const std::string &s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// One line from the terminal, without its newline; false at the end of input.
bool read_line(const char *prompt, std::string *line) {
#ifdef TABULON_HAVE_READLINE
  char *text = readline(prompt);
  if (text == nullptr) return false;
  *line = text;
  if (*text != '\0') add_history(text);
  std::free(text);
  return true;
#else
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  line->clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
  return c != EOF || !line->empty();
#endif
}

int interactive(tabulon::sql::Session &session, const tabulon::sql::FormatOptions &format) {
  std::printf("tabulon-icu: end each statement with ';', quit with Ctrl-D.\n");
#ifdef TABULON_HAVE_READLINE
  std::string history;
  if (const char *home = std::getenv("HOME")) {
    history = std::string(home) + "/.tabulon_icu_history";
    read_history(history.c_str());
  }
#endif
  int failed = 0;
  std::string pending;
  std::string line;
  for (;;) {
    if (!read_line(pending.empty() ? "tabulon> " : "    ...> ", &line)) {
      std::printf("\n");
      if (!only_blank(pending)) {
        failed += session.run_script(pending, format, stdout, stderr);
      }
      break;
    }
    if (!pending.empty()) pending += '\n';
    pending += line;
    const size_t n = tabulon::sql::complete_prefix(pending);
    if (n > 0) {
      failed += session.run_script(std::string_view(pending).substr(0, n), format, stdout, stderr);
      pending.erase(0, n);
      if (only_blank(pending)) pending.clear();
    }
  }
#ifdef TABULON_HAVE_READLINE
  if (!history.empty()) write_history(history.c_str());
#endif
  return failed;
}

int run(int argc, char **argv) {
  Options options;
  bool help = false;
  if (!parse_args(argc, argv, &options, &help)) return kExitUsage;
  if (help) {
    std::fputs(kUsage, stdout);
    return tabulon::shell::finish_stdout(0);
  }

  std::string module = options.module;
  std::string error;
  if (module.empty() && !find_module(&module, &error)) {
    print_error(error);
    return kExitUsage;
  }

  // Read the script before loading anything, so a bad file name fails fast.
  std::string script;
  enum class Input { Command, File, Stdin, Terminal } input;
  if (options.has_command) {
    input = Input::Command;
    script = options.command;
  } else if (!options.file.empty() && options.file != "-") {
    input = Input::File;
    if (!tabulon::shell::read_script_file(options.file, &script, &error)) {
      print_error(error);
      return kExitUsage;
    }
  } else if (isatty(STDIN_FILENO) && options.file.empty()) {
    input = Input::Terminal;
  } else {
    input = Input::Stdin;
    if (!tabulon::shell::read_script_stdin(&script, &error)) {
      print_error(error);
      return kExitUsage;
    }
  }

  int failed = 0;
  {
    tabulon::Connection conn;
    int rc = conn.load_module(module, &error);
    if (rc != HOST_OK) {
      if (error.empty()) {
        error = "cannot load module '" + module + "': its entry point answered " +
                std::to_string(rc);
      }
      print_error(error);
      return kExitUsage;
    }
    {
      // Standard input is the data unless it carries the script.
      tabulon::sql::Session session(conn, input == Input::Stdin ? nullptr : stdin);
      if (!session.ready(&error)) {
        print_error(error);
        return kExitUsage;
      }
      if (input == Input::Terminal) {
        failed = interactive(session, options.format);
      } else {
        FILE *out = tabulon::shell::open_checked_stdout(kExitFailed);
        failed = session.run_script(script, options.format, out ? out : stdout, stderr);
        tabulon::shell::close_checked_stdout(out);
      }
    }
    conn.close();
  }
  // Whatever the module took from the host heap must be back by now.
  if (long blocks = tabulon::heap_outstanding_blocks(); blocks != 0) {
    print_error(std::to_string(blocks) + " blocks of the host heap were never released");
    return kExitFailed;
  }
  return tabulon::shell::finish_stdout(failed > 0 ? kExitFailed : 0);
}

}  // namespace

int main(int argc, char **argv) { return run(argc, argv); }
