#pragma once

#include "platform/result.hpp"

// Opening shared libraries on first use, for the heavy ones that most
// commands never need.
namespace lumora::dynlib {

// Opens `file` (a soname such as "libzip.so.4"), or fails with the text
// "cannot load <name>: <loader's reason>".
Result<void*> Open(const char* file, const char* name);

// The address of the symbol `name` in the opened library, or nullptr.
void* FindSymbol(void* handle, const char* name);

// Sets `fn` to the symbol `name` of the opened library and tells whether it was found.
template <class F>
bool LoadSymbol(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(FindSymbol(handle, name));
  return fn != nullptr;
}

}  // namespace lumora::dynlib
