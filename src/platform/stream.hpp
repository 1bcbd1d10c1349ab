#pragma once

#include <cstddef>
#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

// Handles on the streams a command reads and writes: a std::ostream or
// std::istream of the caller's, or one of the process's standard streams.
//
// The program never includes <iostream>: its std::cout and friends would be
// built at every start, and with them libstdc++'s whole locale, which is the
// largest part of what a C++ start-up costs. Text written to a standard
// stream as strings and characters goes straight to its stdio FILE; the
// std::ostream of a standard stream, and with it the locale, is made the
// first time a caller needs one: to format a number, or to be handed one.
// Both write through the same FILE, so their text keeps its order.
namespace lumora::stream {

class Out {
 public:
  Out(std::ostream& stream) : stream_(&stream) {}  // NOLINT(google-explicit-constructor)
  static Out Stdout() { return Out(stdout); }
  static Out Stderr() { return Out(stderr); }

  const Out& operator<<(std::string_view text) const;
  const Out& operator<<(const char* text) const { return *this << std::string_view(text); }
  const Out& operator<<(const std::string& text) const { return *this << std::string_view(text); }
  const Out& operator<<(char c) const { return *this << std::string_view(&c, 1); }
  // Anything else is formatted by the std::ostream.
  template <class T>
  std::ostream& operator<<(const T& value) const {
    return Stream() << value;
  }
  std::ostream& operator<<(std::ostream& (*manipulator)(std::ostream&)) const {
    return Stream() << manipulator;
  }
  const Out& write(const char* data, std::size_t size) const {
    return *this << std::string_view(data, size);
  }
  const Out& flush() const;

  // The std::ostream itself, made on first use for a standard stream.
  std::ostream& Stream() const;
  operator std::ostream&() const { return Stream(); }  // NOLINT(google-explicit-constructor)

  // The standard stream's FILE; nullptr for a caller's std::ostream.
  std::FILE* File() const { return file_; }

 private:
  explicit Out(std::FILE* file) : file_(file) {}

  std::ostream* stream_ = nullptr;
  std::FILE* file_ = nullptr;
};

class In {
 public:
  In(std::istream& stream) : stream_(&stream) {}  // NOLINT(google-explicit-constructor)
  // Standard input; reading it first flushes standard output, as with std::cin.
  static In Stdin() { return In(); }

  // The std::istream itself, made on first use for standard input.
  std::istream& Stream() const;
  operator std::istream&() const { return Stream(); }  // NOLINT(google-explicit-constructor)

 private:
  In() = default;

  std::istream* stream_ = nullptr;
};

}  // namespace lumora::stream
