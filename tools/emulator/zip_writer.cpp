/*
 * Builds a ZIP archive entirely in memory with libzip: an empty growable buffer source is opened
 * as an archive, each member is added as a directory or as a file with a Unix mode, and closing
 * the archive writes its bytes into the buffer. The buffer is then reopened as a source and read
 * out whole into the returned string. Each failure returns a message naming its step, while the
 * deleters free the buffer and discard an unfinished archive on early returns.
 */
#include "emulator/zip_writer.hpp"

#include <zip.h>

#include <cstdio>
#include <memory>

namespace lumora::emulator {
namespace {

struct SourceDeleter {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
// Discarding frees an archive without writing it, which only happens when an error returns before
// zip_close.
struct ArchiveDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};

}  // namespace

std::expected<std::string, std::string> BuildZip(const std::vector<ZipMember>& members) {
  zip_error_t error;
  zip_error_init(&error);
  // A zero-size buffer with no initial data, grown by the archive as it writes.
  std::unique_ptr<zip_source_t, SourceDeleter> buffer(
      zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(std::string("zip buffer: ") + zip_error_strerror(&error));
  // The archive writes into `buffer`; keep it alive after the archive closes.
  zip_source_keep(buffer.get());
  // ZIP_TRUNCATE starts the archive empty rather than reading one from the buffer.
  std::unique_ptr<zip_t, ArchiveDeleter> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());  // drops the reference the archive never took
    return std::unexpected(std::string("zip open: ") + zip_error_strerror(&error));
  }
  for (const ZipMember& m : members) {
    if (m.name.ends_with("/")) {
      if (zip_dir_add(archive.get(), m.name.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
        return std::unexpected(std::string("zip add: ") + zip_strerror(archive.get()));
      }
      continue;
    }
    // The source points at the member's bytes without copying them; libzip reads them at
    // zip_close, so `members` must outlive that call.
    zip_source_t* data = zip_source_buffer(archive.get(), m.content.data(), m.content.size(), 0);
    if (data == nullptr)
      return std::unexpected(std::string("zip add: ") + zip_strerror(archive.get()));
    const zip_int64_t index = zip_file_add(archive.get(), m.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // A source that zip_file_add refused stays owned by the caller and must be freed here.
      zip_source_free(data);
      return std::unexpected(std::string("zip add: ") + zip_strerror(archive.get()));
    }
    // Unix mode bits sit in the upper 16 bits of the external attributes; 0100644 is a regular
    // file readable by all, 0100755 adds execute.
    const zip_uint32_t mode = (m.executable ? 0100755u : 0100644u) << 16;
    zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(index), 0,
                                     ZIP_OPSYS_UNIX, mode);
  }
  if (zip_close(archive.get()) < 0) {
    return std::unexpected(std::string("zip close: ") + zip_strerror(archive.get()));
  }
  archive.release();  // zip_close freed it

  // The buffer now holds the finished archive; seeking to the end gives its size for a single
  // read.
  if (zip_source_open(buffer.get()) < 0) return std::unexpected("zip read: cannot open buffer");
  zip_source_seek(buffer.get(), 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer.get());
  zip_source_seek(buffer.get(), 0, SEEK_SET);
  // A negative tell yields an empty string, and the zero-byte read cannot equal it, so that case
  // ends in the short-read error.
  std::string out(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (read != size) return std::unexpected("zip read: short read");
  return out;
}

}  // namespace lumora::emulator
