#pragma once

#include <string>

#include "platform/result.hpp"

// Opening shared libraries on first use, for the heavy ones that most
// commands never need.
namespace lumora::dynlib {

// A library loaded at run time, and the Debian package that installs it.
struct Library {
  const char* file;     // the soname passed to the loader
  const char* name;     // how messages call it
  const char* package;  // the Debian package that provides `file`
};

inline constexpr Library kCurl{"libcurl.so.4", "libcurl", "libcurl4"};
inline constexpr Library kZip{"libzip.so.4", "libzip", "libzip4"};
inline constexpr Library kCrypto{"libcrypto.so.3", "libcrypto", "libssl3"};
inline constexpr Library kSystemd{"libsystemd.so.0", "libsystemd", "libsystemd0"};
inline constexpr Library kJq{"libjq.so.1", "libjq", "libjq1"};

// Opens `library`, or fails with a text that names the library, the package
// to install and the loader's reason.
Result<void*> Open(const Library& library);

// The failure text for a library that opened but lacks a symbol this program
// needs (an older release than the package provides).
std::string MissingSymbolText(const Library& library);

// The address of the symbol `name` in the opened library, or nullptr.
void* FindSymbol(void* handle, const char* name);

// Sets `fn` to the symbol `name` of the opened library and tells whether it was found.
template <class F>
bool LoadSymbol(void* handle, const char* name, F& fn) {
  fn = reinterpret_cast<F>(FindSymbol(handle, name));
  return fn != nullptr;
}

}  // namespace lumora::dynlib
