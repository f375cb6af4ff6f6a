// The window-state service: remembers windows' size and position from one run
// to the next in ".window-state.json" in the application's configuration
// folder.
//
// The file is a JSON object keyed by window label; each value is a record of
// ten keys, always written in this order:
//
//   "width", "height"  unsigned 32-bit, inner size in physical pixels
//   "x", "y"           signed 32-bit, outer top-left corner, global coordinates
//   "prev_x", "prev_y" signed 32-bit, "x" and "y" before the latest move
//   "maximized", "visible", "decorated", "fullscreen"  booleans
//
// Reading is strict: every record needs all ten keys exactly once, with the
// right type and range, or the whole file is ignored. Keys beyond the ten are
// ignored, and therefore dropped on the next write. Records under labels that
// this run never shows are kept and written back unchanged.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"
#include "shell/shell.h"

namespace shell::window_state {

inline constexpr const char* DEFAULT_FILE_NAME = ".window-state.json";

// The largest file that is read. A real file holds a few records of about
// 250 bytes each, so 1 MiB is thousands of times more than one ever needs;
// anything larger was not written by this service and would only delay the
// window while it is read and parsed.
inline constexpr std::size_t MAX_FILE_BYTES = std::size_t{1} << 20;

// One window's remembered geometry. A record equal to the default one in
// every field means "nothing remembered".
struct Record {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const Record&, const Record&) = default;
  [[nodiscard]] bool is_default() const { return *this == Record{}; }
};

// Label to record. Ordered, so that the file's content depends only on the
// records and two saves of the same state give the same bytes.
using Records = std::map<std::string, Record, std::less<>>;

// Why a file's text was rejected.
enum class FileError {
  NotJson,         // not a single well-formed JSON value (UTF-8)
  NotAnObject,     // the top-level value is not an object
  NotARecord,      // a label's value is not an object
  MissingKey,      // a record lacks one of the ten keys
  DuplicateKey,    // a record names one of the ten keys twice
  WrongType,       // a number where a boolean belongs, a fraction, a string, ...
  OutOfRange,      // an integer outside its key's 32-bit range
};

// Parses a whole file's text. A label that appears twice keeps its last
// record, as JSON readers commonly do; a key of a record that appears twice
// rejects the file. Never throws.
[[nodiscard]] Result<Records, FileError> parse_file(std::string_view text);

// The file's text: two-space indentation, one member per line, ": " between
// key and value, "{}" for no records, no newline after the final brace.
[[nodiscard]] std::string serialize(const Records& records);

enum class SaveError {
  NoConfigFolder,   // the platform names no configuration folder
  CreateFolder,     // the folder (or a parent) could not be created
  CreateTemporary,  // no temporary file could be made beside the target
  Write,            // writing or closing the temporary file failed (disk full)
  Sync,             // flushing it to the disk failed
  Replace,          // renaming it over the target failed (a folder there, ...)
  WindowQuery,      // a live window's state could not be read
};

// Replaces `path` with `contents` through a temporary file beside it: the
// temporary file is written, flushed to the disk (fsync) and closed, then
// renamed over `path`, and the folder is flushed so the rename itself lasts.
//
// What this guarantees: on a local POSIX file system, whenever the process or
// the machine stops, `path` holds either its complete old content or the
// complete new one, never a mix or a truncated file; any failure (a full disk
// included) leaves the old file untouched and removes the temporary file.
// What it does not: if the machine loses power before the folder's flush
// completes, the old content may come back; a crash between creating and
// renaming the temporary file leaves it behind (a hidden file named after
// the target plus a random suffix); two processes saving at once do not
// merge, the later rename wins; a symbolic link at `path` is replaced by a
// regular file rather than followed; the new file is readable by its owner
// only. Network file systems may weaken all of this.
[[nodiscard]] Result<void, SaveError> replace_file_atomically(const std::filesystem::path& path,
                                                              std::string_view contents);

// The window-state service.
//
// Threads: created at start-up and used only on the main thread, as the
// shell delivers window events and the exit step there (asserted in debug
// builds). The App owns it, as a window observer and as state looked up by
// type, so the reference to the App it keeps stays valid.
//
// Locks: `restoring_` is held while a remembered geometry is applied and is
// always taken before `cache_mutex_`. A backend may report the restore's own
// moves and resizes from inside the geometry setters, on this thread, while
// both are held; tracking therefore asks whether the restoring lock is held
// and ignores the event before it touches the cache lock, which keeps those
// changes out of the record and cannot deadlock.
//
// A window system reports most geometry changes later, from its event loop,
// after the restore has returned and released the lock. So the restore also
// notes what it asked for: until the window reports some other position (or
// size), a notification that reports the requested one is the restore taking
// effect and is not tracked; the first other value is a real move (resize)
// and ends that for good. A user's move right after start-up is therefore
// tracked, while the restore's own never is, however late it arrives.
//
// Only the size and position parts are implemented; the other bits of the
// set are accepted and have no effect (records keep those fields as read).
class Store final : public WindowObserver {
 public:
  // Reads the file once. A missing folder or file, an unreadable file or a
  // rejected one gives no records, silently. Only a regular file of at most
  // MAX_FILE_BYTES is read: a FIFO, a device or a link to one, or a larger
  // file counts as unreadable (the exit still replaces whatever is there).
  Store(App& app, std::uint32_t flags, std::string file_name);

  void on_window_event(Window& window, WindowEvent event) override;
  void on_exit(App& app) override;

  // Writes the records (after refreshing those of live windows) as the exit
  // step does, returning what the exit step drops.
  [[nodiscard]] Result<void, SaveError> save();

  // A copy of the records as they stand.
  [[nodiscard]] Records records() const;

 private:
  // A mutex that can say whether it is held. A std::mutex cannot be
  // try-locked by the thread that owns it, and the restore's own geometry
  // events arrive on that very thread.
  class RestoringLock {
   public:
    void lock() {
      mutex_.lock();
      held_.store(true);
    }
    void unlock() {
      held_.store(false);
      mutex_.unlock();
    }
    [[nodiscard]] bool held() const { return held_.load(); }

   private:
    std::mutex mutex_;
    std::atomic<bool> held_{false};
  };

  // What the restore asked of a window, while it may still be on its way.
  struct Requested {
    std::optional<PhysicalPosition> position;
    std::optional<PhysicalSize> size;
  };

  [[nodiscard]] bool enabled(std::uint32_t part) const { return (flags_ & part) != 0; }
  void restore(Window& window);
  void track_move(Window& window);
  void track_resize(Window& window);
  // Refreshes `record` from the window; the caller holds the cache lock.
  [[nodiscard]] Result<void, ShellError> update_from_window(Window& window, Record& record);

  App& app_;
  const std::uint32_t flags_;
  const std::string file_name_;
  RestoringLock restoring_;
  mutable std::mutex cache_mutex_;
  Records cache_;  // guarded by cache_mutex_
  std::map<std::string, Requested, std::less<>> requested_;  // main thread only
};

// Builds the service for `app`, reads the file and starts observing the
// application's windows: restoring on creation, tracking moves and resizes,
// writing at exit. `flags` is a set of window_state_flags. The service is also
// registered as the app's state object of type Store.
void attach(App& app, std::uint32_t flags, std::string file_name = DEFAULT_FILE_NAME);

}  // namespace shell::window_state
