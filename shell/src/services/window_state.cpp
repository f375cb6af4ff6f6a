// The window-state service: restores a window's remembered size and position
// when it is created, follows its moves and resizes, and writes the records
// when the application exits through its event loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "shell/internal/unique_fd.h"
#include "shell/internal/window_state.h"

namespace shell::window_state {

namespace {

// The whole file, or nothing when it is not a regular file that can be read.
// Opened without blocking, so that a FIFO at the path (which would wait for a
// writer) or a device fails here instead of stalling start-up; the checks are
// made on the opened descriptor, so the path cannot be swapped between them.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > MAX_FILE_BYTES) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    // A file that grows while it is read is held to the same cap.
    if (text.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether a monitor's full bounds hold the point; right and bottom edges
// belong to the next monitor, not this one.
bool contains(const Monitor& m, std::int64_t px, std::int64_t py) {
  const std::int64_t left = m.position.x;
  const std::int64_t top = m.position.y;
  return left <= px && px < left + m.size.width && top <= py && py < top + m.size.height;
}

// Whether any of the rectangle's four corners lies on any monitor. Computed
// in 64 bits: a far-off position plus a large size leaves the 32-bit range.
bool on_some_monitor(const std::vector<Monitor>& monitors, const Record& r) {
  const std::int64_t left = r.x;
  const std::int64_t top = r.y;
  const std::int64_t right = left + r.width;
  const std::int64_t bottom = top + r.height;
  for (const auto& m : monitors) {
    if (contains(m, left, top) || contains(m, right, top) || contains(m, left, bottom) ||
        contains(m, right, bottom)) {
      return true;
    }
  }
  return false;
}

// Whether two physical values are the same logical one: a backend that works
// in logical units rounds a request to them and back, which can move a value
// by up to half the scale factor.
bool same_after_rounding(std::int64_t reported, std::int64_t requested, double scale) {
  const std::int64_t diff = reported > requested ? reported - requested : requested - reported;
  return 2.0 * static_cast<double>(diff) <= std::max(scale, 1.0);
}

bool same_after_rounding(PhysicalPosition a, PhysicalPosition b, double scale) {
  return same_after_rounding(a.x, b.x, scale) && same_after_rounding(a.y, b.y, scale);
}

bool same_after_rounding(PhysicalSize a, PhysicalSize b, double scale) {
  return same_after_rounding(a.width, b.width, scale) && same_after_rounding(a.height, b.height, scale);
}

// Whether a reported value is the restore's request arriving. Any other value
// means the window has been moved (resized) since, so no later report can be
// the restore's: the request is forgotten.
template <typename T>
bool restore_arriving(Window& window, std::optional<T>& requested, const T& reported) {
  if (!requested) return false;
  if (same_after_rounding(reported, *requested, window.window_scale_factor().value_or(1.0))) return true;
  requested.reset();
  return false;
}

}  // namespace

Store::Store(App& app, std::uint32_t flags, std::string file_name)
    : app_(app), flags_(flags), file_name_(std::move(file_name)) {
  const auto folder = app_.app_config_folder();
  if (!folder) return;
  const auto text = read_whole_file(*folder / file_name_);
  if (!text) return;
  auto parsed = parse_file(*text);
  if (parsed.ok()) cache_ = std::move(parsed).value();
}

void Store::on_window_event(Window& window, WindowEvent event) {
  assert(app_.is_main_thread());
  switch (event) {
    case WindowEvent::Created:
      restore(window);
      break;
    case WindowEvent::Moved:
      track_move(window);
      break;
    case WindowEvent::Resized:
      track_resize(window);
      break;
    case WindowEvent::CloseRequested: {
      std::lock_guard cache_lock(cache_mutex_);
      shell::drop(update_from_window(window, cache_[window.label()]));
      break;
    }
  }
}

void Store::restore(Window& window) {
  std::lock_guard restoring_lock(restoring_);
  std::lock_guard cache_lock(cache_mutex_);
  const std::string& label = window.label();

  auto found = cache_.find(label);
  if (found != cache_.end() && !found->second.is_default()) {
    const Record remembered = found->second;
    // Each failure ends the restore where it happens; what was applied stays.
    if (enabled(window_state_flags::POSITION)) {
      auto monitors = app_.list_monitors();
      if (!monitors.ok()) return;
      // A rectangle with no corner on any monitor would open out of reach:
      // it keeps the position it was created with.
      if (on_some_monitor(*monitors, remembered)) {
        const PhysicalPosition to = remembered.maximized ? PhysicalPosition{remembered.prev_x, remembered.prev_y}
                                                         : PhysicalPosition{remembered.x, remembered.y};
        if (!window.set_window_position_physical(to).ok()) return;
        requested_[label].position = to;
      }
    }
    if (enabled(window_state_flags::SIZE)) {
      const PhysicalSize size{remembered.width, remembered.height};
      if (window.set_window_size_physical(size).ok()) requested_[label].size = size;
    }
    return;
  }

  // Nothing remembered: the created geometry becomes the record, so that the
  // first exit writes it even when the window is never moved or resized.
  auto size = window.window_inner_size();
  auto position = size.ok() ? window.window_outer_position() : Result<PhysicalPosition, ShellError>(PhysicalPosition{});
  if (!size.ok() || !position.ok()) {
    cache_.try_emplace(label);
    return;
  }
  Record created;
  created.width = size->width;
  created.height = size->height;
  created.x = position->x;
  created.y = position->y;
  cache_.insert_or_assign(label, created);
}

void Store::track_move(Window& window) {
  if (!enabled(window_state_flags::POSITION) || restoring_.held()) return;
  // An iconified window reports a position off every screen: never record it.
  // Full screen puts the window at its screen's corner, a place the user did
  // not choose and will not come back to.
  if (window.is_minimized().value_or(false) || window.is_fullscreen().value_or(false)) return;
  auto position = window.window_outer_position();
  if (!position.ok()) return;
  if (restore_arriving(window, requested_[window.label()].position, *position)) return;
  std::lock_guard cache_lock(cache_mutex_);
  Record& r = cache_[window.label()];
  r.prev_x = r.x;
  r.prev_y = r.y;
  r.x = position->x;
  r.y = position->y;
}

void Store::track_resize(Window& window) {
  if (!enabled(window_state_flags::SIZE) || restoring_.held()) return;
  // A maximized or full-screen window's size is the screen's, not one the
  // user chose.
  if (window.is_minimized().value_or(false) || window.is_maximized().value_or(false) ||
      window.is_fullscreen().value_or(false)) {
    return;
  }
  auto size = window.window_inner_size();
  if (!size.ok()) return;
  if (restore_arriving(window, requested_[window.label()].size, *size)) return;
  std::lock_guard cache_lock(cache_mutex_);
  Record& r = cache_[window.label()];
  r.width = size->width;
  r.height = size->height;
}

Result<void, ShellError> Store::update_from_window(Window& window, Record& record) {
  auto maximized = window.is_maximized();
  if (!maximized.ok()) return err(maximized.error());
  auto minimized = window.is_minimized();
  if (!minimized.ok()) return err(minimized.error());
  // Such a window's geometry is not the one to come back to; the record keeps
  // what was tracked before. A window left in full screen counts the same:
  // the next run starts as a window, at the size and place it had before.
  if (*maximized || *minimized || window.is_fullscreen().value_or(false)) return {};
  if (enabled(window_state_flags::SIZE)) {
    auto size = window.window_inner_size();
    if (!size.ok()) return err(size.error());
    if (size->width > 0 && size->height > 0) {
      record.width = size->width;
      record.height = size->height;
    }
  }
  if (enabled(window_state_flags::POSITION)) {
    auto position = window.window_outer_position();
    if (!position.ok()) return err(position.error());
    record.x = position->x;
    record.y = position->y;
  }
  return {};
}

Result<void, SaveError> Store::save() {
  assert(app_.is_main_thread());
  const auto folder = app_.app_config_folder();
  if (!folder) return err(SaveError::NoConfigFolder);

  std::string text;
  {
    std::lock_guard cache_lock(cache_mutex_);
    for (auto& [label, record] : cache_) {
      auto window = app_.find_window(label);
      if (!window) continue;
      if (!update_from_window(*window, record).ok()) return err(SaveError::WindowQuery);
    }
    text = serialize(cache_);
  }

  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return err(SaveError::CreateFolder);
  return replace_file_atomically(*folder / file_name_, text);
}

void Store::on_exit(App& /*app*/) {
  // Nobody is left to tell; the old file stays as it was.
  shell::drop(save());
}

Records Store::records() const {
  std::lock_guard cache_lock(cache_mutex_);
  return cache_;
}

void attach(App& app, std::uint32_t flags, std::string file_name) {
  auto store = std::make_shared<Store>(app, flags, std::move(file_name));
  app.register_state<Store>(store);
  app.add_window_observer(std::move(store));
}

}  // namespace shell::window_state
