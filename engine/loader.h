// Loading a module's shared library and finding its entry point.
#pragma once

#include <string>

#include "host/tabulon3_host.h"

namespace tabulon {

struct LoadedModule {
  void *handle = nullptr;
  HostModuleInitFn init = nullptr;
};

// dlopen()s path and looks up tabulon3_icu_init. On failure returns false
// with *error naming the path and what was missing.
bool load_library(const std::string &path, LoadedModule *out, std::string *error);
void unload_library(LoadedModule &module);

}  // namespace tabulon
