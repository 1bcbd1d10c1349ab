/*
 * Builds ZIP archives in memory with libzip for tests, and damages one member's bytes on request.
 * BuildZip writes every member into a buffer source and reads the finished archive back out of it.
 * CorruptMember edits the bytes BuildZip returns.
 */
#include "support/zip_builder.hpp"

#include <zip.h>

#include <stdexcept>

namespace lumora::testing {

std::string BuildZip(const std::vector<ZipMember>& members) {
  // libzip writes nothing at all for an archive without entries; a real empty
  // archive is its end-of-central-directory record alone.
  if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  if (archive == nullptr) throw std::runtime_error("zip: cannot create archive");
  // zip_close frees the archive together with its source. The extra reference keeps target alive
  // so the written bytes can still be read afterwards.
  zip_source_keep(target);
  for (const ZipMember& m : members) {
    zip_int64_t index;
    if (m.directory) {
      index = zip_dir_add(archive, m.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // With freep 0, libzip does not free the buffer, so the member data must outlive zip_close.
      // That holds because members is borrowed for the whole call.
      zip_source_t* data = zip_source_buffer(archive, m.data.data(), m.data.size(), 0);
      index = zip_file_add(archive, m.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) throw std::runtime_error("zip: cannot add " + m.name);
    const auto i = static_cast<zip_uint64_t>(index);
    if (m.stored) zip_set_file_compression(archive, i, ZIP_CM_STORE, 0);
    if (m.unix_mode != 0) {
      // By ZIP convention, the Unix mode sits in the high 16 bits of the external attributes.
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, m.unix_mode << 16);
    }
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip: cannot write archive");

  std::string bytes;
  zip_stat_t st;
  // If the written archive cannot be stated or opened, the result is an empty string.
  if (zip_source_stat(target, &st) == 0 && zip_source_open(target) == 0) {
    bytes.resize(st.size);
    zip_source_read(target, bytes.data(), st.size);
    zip_source_close(target);
  }
  zip_source_free(target);
  zip_error_fini(&error);
  return bytes;
}

std::string CorruptMember(std::string archive, const std::string& data) {
  const auto at = archive.find(data);
  if (at == std::string::npos) throw std::runtime_error("zip: member data not found");
  // XOR with 0x20 always changes the byte, and only the first match is touched. The archive was
  // taken by value, so the caller's copy stays intact.
  archive[at] = static_cast<char>(archive[at] ^ 0x20);
  return archive;
}

}  // namespace lumora::testing
