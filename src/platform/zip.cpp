/*
 * Reads zip archives held in memory through libzip, whose functions are looked up once, on first
 * use, into a shared table. Archive::Open checks that the library loaded, wraps the bytes in a
 * read-only libzip source and records, for each entry, its raw name, compressed size and whether
 * it is a directory. OpenEntry then opens one entry by index, and EntryReader reads it in chunks.
 * The archive and entry handles are released by deleters that call discard and fclose through the
 * same table, which is loaded by then because an Archive comes only from a successful Open.
 */
#include "platform/zip.hpp"

#include <sys/stat.h>

#include <zip.h>
#include <cctype>

#include "platform/dynlib.hpp"

namespace lumora::zip {
namespace {

// libzip pulls in several compression libraries; only `skills add` needs it,
// so it is loaded on first use rather than at every start-up.
struct Libzip {
  decltype(&zip_source_buffer_create) source_buffer_create = nullptr;
  decltype(&zip_source_free) source_free = nullptr;
  decltype(&zip_open_from_source) open_from_source = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&zip_get_num_entries) get_num_entries = nullptr;
  decltype(&zip_get_name) get_name = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&zip_fopen_index) fopen_index = nullptr;
  decltype(&zip_fread) fread = nullptr;
  decltype(&zip_fclose) fclose = nullptr;
  decltype(&zip_strerror) strerror = nullptr;
  decltype(&zip_file_strerror) file_strerror = nullptr;
  decltype(&zip_error_init) error_init = nullptr;
  decltype(&zip_error_fini) error_fini = nullptr;
  decltype(&zip_error_strerror) error_strerror = nullptr;
  std::string load_error;
};

const Libzip& libzip() {
  // A function-local static is built once, even with concurrent callers, and a failed load is kept
  // as well: later calls see the same load_error instead of retrying.
  static const Libzip loaded = [] {
    Libzip z;
    const Result<void*> opened = dynlib::Open(dynlib::kZip);
    if (!opened) {
      z.load_error = opened.error().text();
      return z;
    }
    void* lib = *opened;
    // The && chain stops at the first symbol that is missing, leaving the later pointers null; any
    // miss sets load_error, so the table is used only when all sixteen loaded.
    const bool ok = dynlib::LoadSymbol(lib, "zip_source_buffer_create", z.source_buffer_create) &&
                    dynlib::LoadSymbol(lib, "zip_source_free", z.source_free) &&
                    dynlib::LoadSymbol(lib, "zip_open_from_source", z.open_from_source) &&
                    dynlib::LoadSymbol(lib, "zip_discard", z.discard) &&
                    dynlib::LoadSymbol(lib, "zip_get_num_entries", z.get_num_entries) &&
                    dynlib::LoadSymbol(lib, "zip_get_name", z.get_name) &&
                    dynlib::LoadSymbol(lib, "zip_stat_index", z.stat_index) &&
                    dynlib::LoadSymbol(lib, "zip_file_get_external_attributes",
                                       z.file_get_external_attributes) &&
                    dynlib::LoadSymbol(lib, "zip_fopen_index", z.fopen_index) &&
                    dynlib::LoadSymbol(lib, "zip_fread", z.fread) &&
                    dynlib::LoadSymbol(lib, "zip_fclose", z.fclose) &&
                    dynlib::LoadSymbol(lib, "zip_strerror", z.strerror) &&
                    dynlib::LoadSymbol(lib, "zip_file_strerror", z.file_strerror) &&
                    dynlib::LoadSymbol(lib, "zip_error_init", z.error_init) &&
                    dynlib::LoadSymbol(lib, "zip_error_fini", z.error_fini) &&
                    dynlib::LoadSymbol(lib, "zip_error_strerror", z.error_strerror);
    if (!ok) z.load_error = dynlib::MissingSymbolText(dynlib::kZip);
    return z;
  }();
  return loaded;
}

// libzip's messages start with a capital ("Not a zip archive"); ours do not,
// except for abbreviations ("CRC error").
Error zipError(std::string_view context, const char* message) {
  std::string text(message);
  // "Not a zip archive" becomes "not a zip archive", but "CRC error" stays as it is because its
  // second letter is also a capital; a one-letter message is left alone.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  // The context is placed right before the message, so callers pass either "" or a name ending in
  // ": ".
  return Error("zip: " + std::string(context) + text);
}

bool attributesMarkDirectory(std::uint8_t opsys, std::uint32_t attributes) {
  // Unix tools keep the file mode in the high 16 bits of the external attributes.
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attributes >> 16);
  // MS-DOS attribute byte, also written by most other systems' tools.
  return (attributes & 0x10) != 0;
}

}  // namespace

void EntryReader::Close::operator()(::zip_file* file) const { libzip().fclose(file); }

void Archive::Discard::operator()(::zip* archive) const { libzip().discard(archive); }

EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::Read(char* buffer, std::size_t size) {
  // zip_fread gives the count of bytes read, 0 at the entry's end and a negative value on error.
  const zip_int64_t n = libzip().fread(file_.get(), buffer, size);
  if (n < 0) return Fail(zipError(name_ + ": ", libzip().file_strerror(file_.get())));
  return static_cast<std::size_t>(n);
}

Result<Archive> Archive::Open(std::string_view bytes) {
  const Libzip& z = libzip();
  if (!z.load_error.empty()) return Fail(z.load_error);
  // libzip takes zero bytes for an empty archive, but they are no archive at all.
  if (bytes.empty()) return Fail("zip: not a zip archive");

  zip_error_t error;
  z.error_init(&error);
  // The 0 tells libzip not to free the buffer when it is done with it.
  zip_source_t* source = z.source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    Error e = zipError("", z.error_strerror(&error));
    z.error_fini(&error);
    return Fail(std::move(e));
  }
  ::zip* handle = z.open_from_source(source, ZIP_RDONLY, &error);
  if (handle == nullptr) {
    // A source that fails to open is still the caller's to free.
    z.source_free(source);
    Error e = zipError("", z.error_strerror(&error));
    z.error_fini(&error);
    return Fail(std::move(e));
  }
  z.error_fini(&error);

  Archive archive(handle);
  // With a negative count the loop does not run, so the entry list stays empty.
  const zip_int64_t count = z.get_num_entries(handle, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = z.get_name(handle, index, ZIP_FL_ENC_RAW);
    // Returning here drops `archive`, whose deleter discards the handle.
    if (name == nullptr) return Fail(zipError("", z.strerror(handle)));
    Entry entry{index, name, false, 0};
    zip_stat_t stat;
    // compressed_size stays 0 when the stat fails or does not include that size.
    if (z.stat_index(handle, index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_COMP_SIZE) != 0) {
      entry.compressed_size = stat.comp_size;
    }
    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
    const bool has_attributes =
        z.file_get_external_attributes(handle, index, 0, &opsys, &attributes) == 0;
    // For example, "docs/" is a directory from its name alone; otherwise the entry's attributes
    // decide, when libzip reports them.
    entry.is_dir =
        entry.name.ends_with('/') || (has_attributes && attributesMarkDirectory(opsys, attributes));
    archive.entries_.push_back(std::move(entry));
  }
  return archive;
}

Result<EntryReader> Archive::OpenEntry(const Entry& entry) const {
  const Libzip& z = libzip();
  ::zip_file* file = z.fopen_index(archive_.get(), entry.index, 0);
  if (file == nullptr) return Fail(zipError(entry.name + ": ", z.strerror(archive_.get())));
  return EntryReader(file, entry.name);
}

}  // namespace lumora::zip
