// Loading a module's shared library and finding its entry point.
#include "loader.h"

#include <dlfcn.h>

#include <cstring>

namespace tabulon {

bool load_library(const std::string &path, LoadedModule *out, std::string *error) {
  *out = LoadedModule();
  dlerror();  // clear any stale message
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *why = dlerror();
    if (error) *error = "cannot load module '" + path + "': " + (why ? why : "unknown error");
    return false;
  }
  dlerror();
  void *sym = dlsym(handle, "tabulon3_icu_init");
  if (!sym) {
    dlclose(handle);
    if (error) *error = "module '" + path + "' has no entry point tabulon3_icu_init";
    return false;
  }
  out->handle = handle;
  // The loader hands out symbols as data pointers; the entry point is code,
  // and copying the bits is the conversion every supported platform defines.
  static_assert(sizeof(sym) == sizeof(out->init), "function and data pointers differ in size");
  std::memcpy(&out->init, &sym, sizeof sym);
  return true;
}

void unload_library(LoadedModule &module) {
  if (module.handle) dlclose(module.handle);
  module = LoadedModule();
}

}  // namespace tabulon
