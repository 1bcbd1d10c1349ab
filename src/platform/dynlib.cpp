#include "platform/dynlib.hpp"

#include <dlfcn.h>

namespace lumora::dynlib {

Result<void*> Open(const Library& library) {
  // Lazy binding: libcurl alone pulls in a dozen libraries whose functions
  // this program mostly never calls, and binding them all up front costs
  // about a sixth of a one-request command. The symbols we use are looked up
  // (and so checked) right after loading.
  void* handle = dlopen(library.file, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    return Fail(std::string("cannot load ") + library.name + " (install the package " +
                library.package + "): " + dlerror());
  }
  return handle;
}

std::string MissingSymbolText(const Library& library) {
  return std::string("cannot load ") + library.name + ": " + library.file +
         " is older than this program needs (update the package " + library.package + ")";
}

void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }

}  // namespace lumora::dynlib
