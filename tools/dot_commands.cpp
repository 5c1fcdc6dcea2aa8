// The dot commands of the shell's input.
#include <cstdlib>
#include <string>
#include <vector>

#include "memory_budget.h"
#include "script_runner.h"
#include "shell_io.h"
#include "sql/common/memory_budget.h"
#include "sql/output/output_writer.h"

namespace tabulon::shell {
namespace {

// Bounds the recursion between read_file and run_script, so that a file that reads itself gets an
// error instead of exhausting the stack.
constexpr int kMostNestedReads = 16;

const char kHelp[] =
    ".exit                 leave the shell (also .quit, or Ctrl-D at the prompt)\n"
    ".headers on|off       print the column names in list, csv and tsv modes\n"
    ".help                 show this list\n"
    ".memory_limit [SIZE]  how much memory a statement may hold (64MB, 2GiB, 50%); what\n"
    "                      passes it spills to the temporary directory; none: show it\n"
    ".mode MODE            print rows as list, csv, tsv, json, ndjson, table or markdown\n"
    ".nullvalue TEXT       print NULL as TEXT\n"
    ".quit                 leave the shell\n"
    ".read FILE            run the statements and commands in FILE\n"
    ".separator SEP        put SEP between the fields in list mode (\\t: a tab)\n"
    ".temp_directory [DIR] where statements spill what passes the memory limit; none: show it\n"
    ".timer on|off         print each statement's elapsed time on standard error\n";

// Shown when a command is unknown; a command added to run_command belongs here and in kHelp too.
const char kCommands[] =
    ".exit .headers .help .memory_limit .mode .nullvalue .quit .read .separator .temp_directory .timer";

// The words of a command line; '...' or "..." quote a word with blanks.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    std::string word;
    // A quote counts only where a word starts: 'a b' is one word, while the quote in it's is an
    // ordinary character.
    if (line[i] == '\'' || line[i] == '"') {
      const char quote = line[i++];
      while (i < line.size() && line[i] != quote) word += line[i++];
      // Steps over the closing quote; without one the word has run to the end of the line. Text
      // right after the closing quote starts a new word, so 'a'b gives a and b.
      if (i < line.size()) ++i;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
    }
    // An empty pair of quotes still makes a word, which is how .nullvalue '' sets an empty text.
    words.push_back(std::move(word));
  }
  return words;
}

// "on" or "off"; false for anything else.
bool parse_switch(const std::string &word, bool *on) {
  if (word == "on" || word == "off") {
    *on = word == "on";
    return true;
  }
  return false;
}

}  // namespace

std::string unescape_separator(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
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

// A file that is nested too deep or cannot be read is reported and answered with true, so the
// script holding the .read goes on. False comes only from run_script and passes up through the
// enclosing files, stopping them as well.
bool ScriptRunner::read_file(const std::string &path) {
  // depth_ is 0 outside any file, so a sixteenth nested file still runs and a seventeenth is
  // refused.
  if (depth_ >= kMostNestedReads) {
    report(".read: more than " + std::to_string(kMostNestedReads) + " files read within each other");
    return true;
  }
  std::string script, error;
  if (!read_script_file(path, &script, &error)) {
    report(error);
    return true;
  }
  ++depth_;
  const bool go_on = run_script(script);
  --depth_;
  return go_on;
}

bool ScriptRunner::run_command(std::string_view line) {
  std::vector<std::string> words = words_of(line.substr(line.find('.')));
  const std::string name = words.empty() ? std::string(".") : words[0];
  // The text split starts at the dot, so there is at least one word and the subtraction cannot
  // wrap.
  const size_t args = words.size() - 1;
  auto usage = [&](const char *form) {
    report(std::string("usage: ") + form);
    return true;
  };
  if (name == ".quit" || name == ".exit") return false;
  if (name == ".help") {
    std::fputs(kHelp, out_);
    std::fflush(out_);
    return true;
  }
  if (name == ".mode") {
    if (args == 0) {
      std::fprintf(out_, "%s\n", sql::output_mode_name(settings_.format.mode));
      std::fflush(out_);
      return true;
    }
    if (args != 1) return usage(".mode MODE");
    if (!sql::parse_output_mode(words[1], &settings_.format.mode)) {
      report("unknown mode '" + words[1] + "'; the modes are: " + sql::output_mode_names());
    }
    return true;
  }
  if (name == ".headers") {
    // The count is tested first, so words[1] is read only when it exists; parse_switch leaves the
    // setting alone unless the word is on or off.
    if (args != 1 || !parse_switch(words[1], &settings_.format.header)) return usage(".headers on|off");
    return true;
  }
  if (name == ".timer") {
    if (args != 1 || !parse_switch(words[1], &settings_.timer)) return usage(".timer on|off");
    return true;
  }
  if (name == ".separator") {
    if (args != 1 || words[1].empty()) return usage(".separator SEP");
    settings_.format.separator = unescape_separator(words[1]);
    return true;
  }
  if (name == ".nullvalue") {
    if (args != 1) return usage(".nullvalue TEXT");
    settings_.format.null_text = words[1];
    return true;
  }
  if (name == ".memory_limit") {
    // Works on a local copy that reaches the session only through set_memory, so a size that fails
    // to parse leaves the old limit in force, and a new limit keeps the temporary directory.
    sql::MemorySettings memory = session_.memory();
    if (args == 0) {
      std::fprintf(out_, "%s\n", sql::format_memory_size(memory.limit).c_str());
      std::fflush(out_);
      return true;
    }
    if (args != 1) return usage(".memory_limit SIZE");
    std::string error;
    if (!sql::parse_memory_size(words[1], usable_memory(), &memory.limit, &error)) {
      report(error);
      return true;
    }
    session_.set_memory(memory);
    return true;
  }
  if (name == ".temp_directory") {
    sql::MemorySettings memory = session_.memory();
    if (args == 0) {
      std::fprintf(out_, "%s\n", sql::temp_directory_of(memory.temp_directory).c_str());
      std::fflush(out_);
      return true;
    }
    if (args != 1 || words[1].empty()) return usage(".temp_directory DIR");
    memory.temp_directory = words[1];
    session_.set_memory(memory);
    return true;
  }
  if (name == ".read") {
    if (args != 1) return usage(".read FILE");
    return read_file(words[1]);
  }
  report("unknown command '" + name + "'; the commands are: " + kCommands);
  return true;
}

}  // namespace tabulon::shell
