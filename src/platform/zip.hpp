#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

struct zip;
struct zip_file;

// Reading ZIP archives held in memory (stored and deflated entries, CRC-32
// checked while reading).
namespace lumora::zip {

struct Entry {
  std::uint64_t index = 0;
  std::string name;                   // as stored, bytes unchanged
  bool is_dir = false;                // the name ends in "/" or the stored attributes say so
  std::uint64_t compressed_size = 0;  // as the central directory states it
};

// The data of one entry, read in order; closed when the object goes away.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept = default;
  EntryReader& operator=(EntryReader&&) noexcept = default;
  ~EntryReader();

  // Reads up to `size` bytes; 0 at the end. A damaged entry, a CRC-32 mismatch
  // included, is a failure.
  Result<std::size_t> Read(char* buffer, std::size_t size);

 private:
  friend class Archive;
  struct Close {
    void operator()(::zip_file* file) const;
  };
  EntryReader(::zip_file* file, std::string name) : file_(file), name_(std::move(name)) {}
  std::unique_ptr<::zip_file, Close> file_;
  std::string name_;
};

class Archive {
 public:
  // Reads the central directory of the archive in `bytes`, which must outlive
  // the Archive (nothing is copied); fails when the bytes are no ZIP archive.
  static Result<Archive> Open(std::string_view bytes);

  // The entries in archive order.
  const std::vector<Entry>& Entries() const { return entries_; }

  // Opens an entry's data; fails for, among others, an unsupported compression method.
  Result<EntryReader> OpenEntry(const Entry& entry) const;

 private:
  struct Discard {
    void operator()(::zip* archive) const;
  };
  explicit Archive(::zip* archive) : archive_(archive) {}
  std::unique_ptr<::zip, Discard> archive_;
  std::vector<Entry> entries_;
};

}  // namespace lumora::zip
