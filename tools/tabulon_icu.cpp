// tabulon-icu: a command-line shell that loads the ICU module into a
// connection of our engine and runs SQL over literals and the lines of text
// files.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "engine/connection.h"
#include "engine/heap.h"
#include <unicode/uversion.h>

#include "cpu_budget.h"
#include "memory_budget.h"
#include "prompt.h"
#include "script_runner.h"
#include "shell_io.h"
#include "sql/output/output_writer.h"
#include "sql/session.h"


namespace {

// Also handed to open_checked_stdout as the status of a run whose rows could not be written.
constexpr int kExitFailed = 1;  // a statement failed
constexpr int kExitUsage = 2;   // bad arguments, no module, unreadable script
// Bounds both --threads and the count default_threads may pick. parse_threads' limit of four
// digits and the 1024 in its error message have to change along with it.
constexpr size_t kMostThreads = 1024;

// Printed with fputs, not as a printf format, so the percent signs in the text stand for
// themselves.
const char kUsage[] =
    "Usage: tabulon-icu [OPTIONS] [FILE]\n"
    "Runs SQL statements with the ICU text functions: from -c, from FILE, from\n"
    "standard input, or at a prompt when standard input is a terminal.\n"
    "\n"
    "  -c SQL             run the statements in SQL and exit; several -c run in\n"
    "                     their order\n"
    "  --module PATH      load the module from PATH instead of the one found\n"
    "                     beside the shell\n"
    "  --mode MODE        print rows as list (the default), csv, tsv, json,\n"
    "                     ndjson, table or markdown\n"
    "  --csv, --json, --table, --markdown   short for --mode csv, json, table,\n"
    "                     markdown\n"
    "  --separator SEP    put SEP between the fields in list mode (default '|';\n"
    "                     \\t stands for a tab)\n"
    "  --null TEXT        print NULL as TEXT (default: an empty field)\n"
    "  --header           print the column names before the rows (list, csv, tsv)\n"
    "  --max-width N      cut table lines to N cells (default: the terminal's\n"
    "                     width when standard output is a terminal)\n"
    "  --timer            print each statement's elapsed time on standard error\n"
    "  --no-progress      no progress line on standard error for long statements\n"
    "  --version          print the shell's and ICU's versions and exit\n"
    "  --threads N        run long statements on N worker connections (default:\n"
    "                     the CPUs this process may run on, as its affinity mask\n"
    "                     (taskset) and its cgroup's CPU quota allow; 1 runs\n"
    "                     everything on one thread)\n"
    "  --memory-limit SIZE  memory a statement may hold, shared by its workers\n"
    "                     (64MB, 2GiB: KB/MB/GB in powers of 1000, KiB/MiB/GiB\n"
    "                     of 1024; 50%: of the memory this process may use, the\n"
    "                     least of physical memory, its cgroup's limit and\n"
    "                     ulimit -v; default: 80%); ORDER BY, GROUP BY and\n"
    "                     DISTINCT past it spill to temporary files\n"
    "  --temp-directory DIR  where those files go (default: $TMPDIR, else /tmp);\n"
    "                     they are private to the user and gone when the\n"
    "                     statement ends\n"
    "  --help             show this help and exit\n"
    "\n"
    "Statements: [WITH name AS (statement), ...] select\n"
    "  [{UNION [ALL] | INTERSECT | EXCEPT} select ...]\n"
    "  [ORDER BY expr [COLLATE name] [ASC|DESC], ...] [LIMIT n [OFFSET m]];\n"
    "where select is (statement) or SELECT [DISTINCT] * | expr [AS name], ...\n"
    "  [FROM stdin[(...)] | lines('path', ...) | csv('path', ...) | tsv('path', ...)\n"
    "        | (statement) | name [[AS] alias]]\n"
    "  [WHERE expr] [GROUP BY expr [COLLATE name], ... [HAVING expr]];\n"
    "expressions include (statement), x [NOT] IN (statement), EXISTS (statement).\n"
    "Source options, as name => value: encoding (an ICU converter name or 'auto'),\n"
    "  invalid ('keep', 'replace', 'error'), newline ('lf', 'any'; lines and stdin),\n"
    "  header, delim, quote, empty ('null' or 'text': what an unquoted empty\n"
    "  field reads as; csv and tsv).\n"
    "Commands at the start of a line: .help lists them.\n"
    "Exit status: 0 when every statement ran, 1 when one failed, 2 on a usage\n"
    "error, a module that does not load or a script file that cannot be read;\n"
    "Ctrl-C ends a script or -c run as the signal does (130). A session at the\n"
    "prompt ends with 0 whatever failed in it.\n";

// What parse_args gathers and run acts on. Empty strings and a zero thread count mean "not given",
// and run works out the default for them.
struct Options {
  std::string module;
  std::vector<std::string> commands;  // -c, in their order
  // "-" names standard input, and is taken so even when that is a terminal.
  std::string file;
  tabulon::shell::ShellSettings settings;
  bool progress = true;
  size_t threads = 0;  // 0: the CPUs the process may use
  std::string memory_limit;  // empty: the default share
  std::string temp_directory;
};

// A positive count of threads, at most a sane bound.
bool parse_threads(const std::string &text, size_t *out) {
  // The checks on length and digits come first so that std::stoul cannot throw: "0008" gives 8,
  // while "-1", "8x" and "00008" are refused before the conversion and "1025" by the range check
  // after it.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long n = std::stoul(text);
  if (n < 1 || n > kMostThreads) return false;
  *out = n;
  return true;
}

// Flushes stdout first, so that text already buffered there comes before the message when both
// streams go to the same place.
void print_error(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", message.c_str());
}

// At most nine digits, so the largest width is 999999999 and std::stoul can neither throw nor
// overflow. The output is left alone on failure.
bool parse_width(const std::string &text, size_t *width) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *width = static_cast<size_t>(std::stoul(text));
  return true;
}

// What the command line asks for. The last of --help and --version wins, and neither takes effect
// until the whole line has parsed, so "--help --bogus" is still a usage error.
enum class Action { Run, Help, Version };

// Parses the command line; false (with the message printed) on a usage error.
bool parse_args(int argc, char **argv, Options *o, Action *action) {
  // Takes an option's value from either spelling, "--mode=csv" or "--mode csv". In the second form
  // it advances the caller's index, so the value is not parsed again as an argument; whatever
  // follows is taken, even if it starts with a dash. "--null=" gives an empty value.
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
  // Matches the whole name or the name followed by "=", never a mere prefix: "--modex" does not
  // pass for "--mode" and ends up as an unknown option.
  auto is_option = [](const std::string &arg, const std::string &name) {
    return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0;
  };
  tabulon::sql::FormatOptions &format = o->settings.format;
  // Set by "--": each later argument is a file name even if it starts with a dash, so "-- -x.sql"
  // runs the script -x.sql.
  bool files_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!files_only && arg == "--") {
      files_only = true;
    } else if (!files_only && (arg == "--help" || arg == "-h")) {
      *action = Action::Help;
    } else if (!files_only && arg == "--version") {
      *action = Action::Version;
    } else if (!files_only && arg == "--header") {
      format.header = true;
    } else if (!files_only && arg == "--timer") {
      o->settings.timer = true;
    } else if (!files_only && arg == "--no-progress") {
      o->progress = false;
    } else if (!files_only && (arg == "--csv" || arg == "--json" || arg == "--table" || arg == "--markdown")) {
      // Dropping the two dashes leaves the name that --mode takes: "--csv" becomes "csv".
      tabulon::sql::parse_output_mode(arg.substr(2), &format.mode);
    } else if (!files_only && arg == "-c") {
      // The SQL is always the next argument; there is no "-c=SQL" form.
      if (i + 1 >= argc) {
        print_error("option -c needs the SQL to run");
        return false;
      }
      o->commands.push_back(argv[++i]);
    } else if (!files_only && is_option(arg, "--module")) {
      if (!value_of(i, arg, "--module", &o->module)) return false;
    } else if (!files_only && is_option(arg, "--mode")) {
      std::string mode;
      if (!value_of(i, arg, "--mode", &mode)) return false;
      if (!tabulon::sql::parse_output_mode(mode, &format.mode)) {
        print_error("unknown mode '" + mode + "'; the modes are: " + tabulon::sql::output_mode_names());
        return false;
      }
    } else if (!files_only && is_option(arg, "--max-width")) {
      std::string width;
      if (!value_of(i, arg, "--max-width", &width)) return false;
      if (!parse_width(width, &format.max_width)) {
        print_error("--max-width takes a number of cells, not '" + width + "'");
        return false;
      }
      // Records that the user chose the width, so that the terminal's width does not replace it.
      o->settings.max_width_given = true;
    } else if (!files_only && is_option(arg, "--separator")) {
      std::string sep;
      if (!value_of(i, arg, "--separator", &sep)) return false;
      format.separator = tabulon::shell::unescape_separator(sep);
    } else if (!files_only && is_option(arg, "--threads")) {
      std::string n;
      if (!value_of(i, arg, "--threads", &n)) return false;
      if (!parse_threads(n, &o->threads)) {
        print_error("--threads needs a count from 1 to 1024, not '" + n + "'");
        return false;
      }
    } else if (!files_only && is_option(arg, "--memory-limit")) {
      if (!value_of(i, arg, "--memory-limit", &o->memory_limit)) return false;
      size_t bytes;
      std::string error;
      // Only checks the spelling, with 1 standing in for the memory a percentage refers to; the
      // bytes are dropped. The text itself is kept, and run parses it again once the usable memory
      // is known.
      if (!tabulon::sql::parse_memory_size(o->memory_limit, 1, &bytes, &error)) {
        print_error("--memory-limit: " + error);
        return false;
      }
    } else if (!files_only && is_option(arg, "--temp-directory")) {
      if (!value_of(i, arg, "--temp-directory", &o->temp_directory)) return false;
      if (o->temp_directory.empty()) {
        print_error("--temp-directory needs a directory");
        return false;
      }
    } else if (!files_only && is_option(arg, "--null")) {
      if (!value_of(i, arg, "--null", &format.null_text)) return false;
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
  // Checked after the loop because -c and the file may come in either order. "-" counts as a file
  // here too.
  if (!o->commands.empty() && !o->file.empty()) {
    print_error("give either -c SQL or a script file, not both");
    return false;
  }
  return true;
}

// The ICU version is asked of the library at run time, while the shell's own is fixed when it is
// compiled.
std::string versions() {
  UVersionInfo icu;
  u_getVersion(icu);
  char icuText[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(icu, icuText);
  return std::string("tabulon-icu ") + TABULON_VERSION + " (ICU " + icuText + ")\n";
}

// The directory of the running program without a trailing slash: "/usr/bin/tabulon-icu" gives
// "/usr/bin". Empty when the link cannot be read. readlink adds no terminating zero, so the string
// is built from the returned length.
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
  // Order is precedence: the first path that exists wins. When the program's directory is unknown,
  // only the path compiled in from the build tree can be left.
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
    // Tests existence alone. A file that is there but does not load is reported later by
    // load_module, and the remaining candidates are not tried.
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

// Carries out one invocation and answers the exit status. Arguments, module path and script are
// settled before the connection exists, so errors in them return with nothing to undo.
int run(int argc, char **argv) {
  Options options;
  Action action = Action::Run;
  if (!parse_args(argc, argv, &options, &action)) return kExitUsage;
  if (action == Action::Help) {
    std::fputs(kUsage, stdout);
    // Flushing through finish_stdout turns a failed write, such as to a full disk, into an error
    // message and a failing status instead of a silent 0.
    return tabulon::shell::finish_stdout(0);
  }
  if (action == Action::Version) {
    std::fputs(versions().c_str(), stdout);
    return tabulon::shell::finish_stdout(0);
  }

  std::string module = options.module;
  std::string error;
  if (module.empty() && !find_module(&module, &error)) {
    print_error(error);
    return kExitUsage;
  }

  // Read the script before loading anything, so a bad file name fails fast.
  std::vector<std::string> scripts = options.commands;
  // Where the SQL comes from, which also decides whether standard input is free to serve as data
  // for FROM stdin.
  enum class Input { Command, File, Stdin, Terminal } input;
  if (!options.commands.empty()) {
    input = Input::Command;
  } else if (!options.file.empty() && options.file != "-") {
    input = Input::File;
    // The script is read straight into this new element, the only one, since there are no -c
    // commands on this path.
    scripts.emplace_back();
    if (!tabulon::shell::read_script_file(options.file, &scripts.back(), &error)) {
      print_error(error);
      return kExitUsage;
    }
  } else if (isatty(STDIN_FILENO) && options.file.empty()) {
    input = Input::Terminal;
  } else {
    input = Input::Stdin;
    scripts.emplace_back();
    if (!tabulon::shell::read_script_stdin(&scripts.back(), &error)) {
      print_error(error);
      return kExitUsage;
    }
  }

  // Declared outside the block because the runner that counts the failures is gone by the time the
  // exit status is made.
  int failed = 0;
  {
    // The nested blocks fix the teardown order: the session ends first, then the connection is
    // closed and destroyed, and only after that are the host heap's blocks counted.
    tabulon::Connection conn;
    int rc = conn.load_module(module, &error);
    if (rc != HOST_OK) {
      // A module can fail with a bare code and no text; the message is then made from the code.
      if (error.empty()) {
        error = "cannot load module '" + module + "': its entry point answered " +
                std::to_string(rc);
      }
      print_error(error);
      return kExitUsage;
    }
    {
      // Standard input is the data unless it carries the script or the user.
      tabulon::sql::Session session(conn, input == Input::Stdin ? nullptr : stdin);
      if (!session.ready(&error)) {
        print_error(error);
        return kExitUsage;
      }
      tabulon::sql::MemorySettings memory;
      const size_t usable = tabulon::shell::usable_memory();
      // Dividing before multiplying keeps the product from overflowing, at the cost of a remainder
      // under 100 bytes: at 80 percent, 1050 usable bytes give 10 * 80 = 800.
      memory.limit = usable / 100 * tabulon::shell::kDefaultMemoryPercent;
      if (!options.memory_limit.empty()) {
        // The spelling passed in parse_args; this time a percentage is taken of the real usable
        // memory and replaces the default limit.
        tabulon::sql::parse_memory_size(options.memory_limit, usable, &memory.limit, &error);
      }
      memory.temp_directory = options.temp_directory;
      session.set_memory(memory);
      size_t threads = options.threads;
      if (threads == 0) threads = tabulon::shell::default_threads(kMostThreads);
      if (!session.use_threads(threads, module, &error)) {
        print_error(error);
        return kExitUsage;
      }
      const bool stdoutTerminal = isatty(STDOUT_FILENO) != 0;
      // Shown only when standard error is a terminal, so a redirected log gets no progress lines.
      tabulon::shell::ProgressLine progress(options.progress && isatty(STDERR_FILENO) != 0);
      session.set_watch(&progress);
      tabulon::shell::ShellSettings &settings = options.settings;
      // Set before the runner starts. Off a terminal, rows may gather in the stream's 64 KiB
      // buffer.
      settings.format.flush_rows = stdoutTerminal;
      FILE *out = tabulon::shell::open_checked_stdout(kExitFailed);
      // Without the checked stream the rows go to plain stdout, whose failures finish_stdout
      // reports at the end. The runner holds settings by reference, so they must outlive it.
      tabulon::shell::ScriptRunner runner(session, settings, progress, out ? out : stdout);
      if (input == Input::Terminal) {
        session.refuse_stdin(
            "FROM stdin: standard input is the terminal; pipe the data in and give the SQL "
            "with -c or in a script file");
        // A user at the prompt has seen each error as it came: the session
        // itself succeeded.
        tabulon::shell::run_prompt(runner);
      } else {
        // A failed statement is only counted; a false answer means .quit or Ctrl-C, and then the
        // remaining -c scripts are skipped as well.
        for (const std::string &script : scripts) {
          if (!runner.run_script(script)) break;
        }
        failed = runner.failed();
      }
      // Writes out the rows still buffered, so nothing may print through the runner afterwards. A
      // null stream is ignored.
      tabulon::shell::close_checked_stdout(out);
      // progress is declared after session and so destroyed before it; clearing the watch keeps
      // the session from holding a pointer to a dead object.
      session.set_watch(nullptr);
    }
    conn.close();
  }
  // Whatever the module took from the host heap must be back by now.
  if (long blocks = tabulon::heap_outstanding_blocks(); blocks != 0) {
    print_error(std::to_string(blocks) + " blocks of the host heap were never released");
    return kExitFailed;
  }
  // The count is reduced to 0 or 1 because an exit status keeps only eight bits: 256 failures
  // would otherwise read as success.
  return tabulon::shell::finish_stdout(failed > 0 ? kExitFailed : 0);
}

}  // namespace

// The allocator is tuned before run makes its first allocations. Setting the threshold explicitly
// also switches off glibc's own adjustment of it.
int main(int argc, char **argv) {
  // Blocks of a megabyte and more come from the kernel and go back to it
  // when freed. A statement that spills fills and frees its blocks again
  // and again; glibc would otherwise raise this threshold to the largest
  // block freed, and keep the next ones in a heap that only grows.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return run(argc, argv);
}
