// libarchive is bound here, on first use, instead of by the dynamic linker
// at start: only an install unpacks an archive, and a linked libarchive
// (with the libraries it pulls in) would be mapped into every start of the
// program. The unpacking code calls the functions by their usual names; each
// one below loads the library once and forwards to it.
//
// A libarchive function that the unpacking code starts to call needs its
// line in the table below; a missing line fails the link, never the run.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

// The soname carries libarchive's ABI; it has been 13 since libarchive 3.0.
constexpr const char* LIBARCHIVE_SONAME = "libarchive.so.13";

void* library() {
  static void* const handle = ::dlopen(LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// A function of a library that did load is always there: the soname fixes
// the set. Its absence means a broken installation, not a bad archive.
void* bind(const char* name) {
  void* handle = library();
  void* symbol = handle ? ::dlsym(handle, name) : nullptr;
  if (symbol == nullptr) {
    std::fprintf(stderr, "cannot bind %s from %s\n", name, LIBARCHIVE_SONAME);
    std::abort();
  }
  return symbol;
}

}  // namespace

// The handles are the way in: without the library they are refused, which
// the unpacking code reports as a failed unpack.
extern "C" struct archive* archive_read_new(void) {
  if (library() == nullptr) return nullptr;
  static const auto real = reinterpret_cast<decltype(&::archive_read_new)>(bind("archive_read_new"));
  return real();
}

extern "C" struct archive* archive_write_disk_new(void) {
  if (library() == nullptr) return nullptr;
  static const auto real = reinterpret_cast<decltype(&::archive_write_disk_new)>(bind("archive_write_disk_new"));
  return real();
}

#define QV_FORWARD(name, params, args)                                                  \
  extern "C" auto name params -> decltype(::name args) {                                \
    static const auto real = reinterpret_cast<decltype(&::name)>(bind(#name));         \
    return real args;                                                                   \
  }

QV_FORWARD(archive_read_free, (struct archive * a), (a))
QV_FORWARD(archive_write_free, (struct archive * a), (a))
QV_FORWARD(archive_read_support_filter_gzip, (struct archive * a), (a))
QV_FORWARD(archive_read_support_format_tar, (struct archive * a), (a))
QV_FORWARD(archive_write_disk_set_options, (struct archive * a, int flags), (a, flags))
QV_FORWARD(archive_read_open_memory, (struct archive * a, const void* buffer, size_t size), (a, buffer, size))
QV_FORWARD(archive_read_open,
           (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
            archive_close_callback* close),
           (a, data, open, read, close))
QV_FORWARD(archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
QV_FORWARD(archive_read_data_block, (struct archive * a, const void** block, size_t* size, la_int64_t* offset),
           (a, block, size, offset))
QV_FORWARD(archive_filter_code, (struct archive * a, int n), (a, n))
QV_FORWARD(archive_write_header, (struct archive * a, struct archive_entry* entry), (a, entry))
QV_FORWARD(archive_write_data_block, (struct archive * a, const void* block, size_t size, la_int64_t offset),
           (a, block, size, offset))
QV_FORWARD(archive_write_finish_entry, (struct archive * a), (a))
QV_FORWARD(archive_write_close, (struct archive * a), (a))
QV_FORWARD(archive_entry_pathname, (struct archive_entry * e), (e))
QV_FORWARD(archive_entry_hardlink, (struct archive_entry * e), (e))
QV_FORWARD(archive_entry_size, (struct archive_entry * e), (e))
QV_FORWARD(archive_entry_filetype, (struct archive_entry * e), (e))
QV_FORWARD(archive_entry_perm, (struct archive_entry * e), (e))
QV_FORWARD(archive_entry_set_perm, (struct archive_entry * e, mode_t mode), (e, mode))
QV_FORWARD(archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name))
QV_FORWARD(archive_entry_set_hardlink, (struct archive_entry * e, const char* target), (e, target))

#undef QV_FORWARD
