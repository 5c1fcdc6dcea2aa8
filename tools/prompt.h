// The interactive prompt: reads statements and dot commands as they are
// typed. Ctrl-C drops the line being typed, or stops the running statement,
// and gives a fresh prompt; only Ctrl-D or .quit leaves.
#pragma once

#include "script_runner.h"

namespace tabulon::shell {

// Runs the prompt until the end of input; answers the number of statements
// and commands that failed.
int run_prompt(ScriptRunner &runner);

}  // namespace tabulon::shell
