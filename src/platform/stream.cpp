#include "platform/stream.hpp"

#include <ext/stdio_sync_filebuf.h>

#include <atomic>

namespace lumora::stream {
namespace {

// A standard stream's std::stream over its FILE with no buffer of its own, as
// std::cout and the others are while synced with stdio. Never destroyed, so
// that text written while the process ends still goes out.
template <class Stream>
struct Standard {
  explicit Standard(std::FILE* file) : buffer(file), stream(&buffer) {}
  __gnu_cxx::stdio_sync_filebuf<char> buffer;
  Stream stream;
};

// The made std::ostreams, so that text goes through one once it exists
// (keeping whatever state a caller gave it).
std::atomic<std::ostream*> made_out{nullptr};
std::atomic<std::ostream*> made_err{nullptr};

std::ostream& standardOut() {
  static std::ostream* const out = [] {
    auto* standard = new Standard<std::ostream>(stdout);
    made_out.store(&standard->stream);
    return &standard->stream;
  }();
  return *out;
}

// Like std::cerr: every write goes out at once, after what waits on standard
// output.
std::ostream& standardErr() {
  static std::ostream* const err = [] {
    auto* standard = new Standard<std::ostream>(stderr);
    standard->stream.setf(std::ios::unitbuf);
    standard->stream.tie(&standardOut());
    made_err.store(&standard->stream);
    return &standard->stream;
  }();
  return *err;
}

}  // namespace

const Out& Out::operator<<(std::string_view text) const {
  if (stream_ != nullptr) {
    *stream_ << text;
    return *this;
  }
  if (std::ostream* made = (file_ == stderr ? made_err : made_out).load()) {
    *made << text;
    return *this;
  }
  if (file_ == stderr) std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), file_);
  return *this;
}

const Out& Out::flush() const {
  if (stream_ != nullptr) {
    stream_->flush();
  } else {
    std::fflush(file_);
  }
  return *this;
}

std::ostream& Out::Stream() const {
  if (stream_ != nullptr) return *stream_;
  return file_ == stderr ? standardErr() : standardOut();
}

std::istream& In::Stream() const {
  if (stream_ != nullptr) return *stream_;
  static std::istream* const in = [] {
    auto* standard = new Standard<std::istream>(stdin);
    standard->stream.tie(&standardOut());
    return &standard->stream;
  }();
  return *in;
}

}  // namespace lumora::stream
