#include "platform/dynlib.hpp"

#include <dlfcn.h>

#include <string>

namespace lumora::dynlib {

Result<void*> Open(const char* file, const char* name) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(std::string("cannot load ") + name + ": " + dlerror());
  return handle;
}

void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }

}  // namespace lumora::dynlib
