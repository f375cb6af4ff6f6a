// The window-state file: strict reading, the exact written layout, and the
// atomic replacement. Kept apart from the service so the reader can be fuzzed
// on its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/internal/unique_fd.h"
#include "shell/internal/window_state.h"

namespace shell::window_state {

namespace {

using json = nlohmann::json;

// The ten keys in the order they are written.
constexpr std::array<std::string_view, 10> KEYS = {"width",  "height",    "x",       "y",         "prev_x",
                                                   "prev_y", "maximized", "visible", "decorated", "fullscreen"};
constexpr std::size_t FIRST_BOOL = 6;

enum class Range { U32, I32 };

Range range_of(std::size_t key) { return key < 2 ? Range::U32 : Range::I32; }

// Builds the records straight from the parser's events, so that a key given
// twice is seen (a DOM keeps only one of them) and values under ignored keys
// are never stored. The parser itself is not recursive, so deep nesting in an
// ignored value cannot exhaust the stack.
class Reader final : public nlohmann::json_sax<json> {
 public:
  std::optional<FileError> error;
  Records records;

  bool null() override { return other_value(); }
  bool boolean(bool value) override {
    if (!in_field()) return other_value();
    if (field_ < FIRST_BOOL) return fail(FileError::WrongType);
    switch (field_) {
      case 6: record_.maximized = value; break;
      case 7: record_.visible = value; break;
      case 8: record_.decorated = value; break;
      default: record_.fullscreen = value; break;
    }
    field_done();
    return true;
  }
  bool number_integer(number_integer_t value) override {
    if (!in_field()) return other_value();
    if (field_ >= FIRST_BOOL) return fail(FileError::WrongType);
    // The parser reports numbers written with a minus sign here ("-0" too).
    const std::int64_t min = range_of(field_) == Range::U32 ? 0 : std::numeric_limits<std::int32_t>::min();
    if (value < min) return fail(FileError::OutOfRange);
    store(static_cast<std::int64_t>(value));
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (!in_field()) return other_value();
    if (field_ >= FIRST_BOOL) return fail(FileError::WrongType);
    const std::uint64_t max = range_of(field_) == Range::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                              : std::numeric_limits<std::int32_t>::max();
    if (value > max) return fail(FileError::OutOfRange);
    store(static_cast<std::int64_t>(value));
    return true;
  }
  bool number_float(number_float_t /*value*/, const string_t& /*text*/) override {
    // Fractions, exponents and integers too large for 64 bits alike: none is
    // a plain integer.
    return other_value();
  }
  bool string(string_t& /*value*/) override { return other_value(); }
  bool binary(binary_t& /*value*/) override { return other_value(); }

  bool start_object(std::size_t /*elements*/) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (depth_) {
      case 0:
        depth_ = 1;
        return true;
      case 1:
        depth_ = 2;
        record_ = Record{};
        seen_ = 0;
        field_ = NONE;
        return true;
      default:
        if (in_field()) return fail(FileError::WrongType);
        skip_depth_ = 1;  // the value of an ignored key
        return true;
    }
  }
  bool key(string_t& name) override {
    if (skip_depth_ > 0) return true;
    if (depth_ == 1) {
      label_ = name;
      return true;
    }
    field_ = NONE;
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      if (KEYS[i] == name) field_ = i;
    }
    if (field_ == NONE) {
      field_ = IGNORED;
      return true;
    }
    if ((seen_ & (1u << field_)) != 0) return fail(FileError::DuplicateKey);
    return true;
  }
  bool end_object() override {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) field_ = NONE;
      return true;
    }
    if (depth_ == 2) {
      if (seen_ != (1u << KEYS.size()) - 1) return fail(FileError::MissingKey);
      records.insert_or_assign(label_, record_);
      depth_ = 1;
      return true;
    }
    depth_ = 0;
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    if (depth_ == 0) return fail(FileError::NotAnObject);
    if (depth_ == 1) return fail(FileError::NotARecord);
    if (in_field()) return fail(FileError::WrongType);
    skip_depth_ = 1;
    return true;
  }
  bool end_array() override {
    if (skip_depth_ > 0 && --skip_depth_ == 0) field_ = NONE;
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) override {
    if (!error) error = FileError::NotJson;
    return false;
  }

 private:
  static constexpr std::size_t NONE = 100;
  static constexpr std::size_t IGNORED = 101;

  [[nodiscard]] bool in_field() const { return skip_depth_ == 0 && depth_ == 2 && field_ < KEYS.size(); }

  // A value that is neither a whole number nor a boolean.
  bool other_value() {
    if (skip_depth_ > 0) return true;
    if (depth_ == 0) return fail(FileError::NotAnObject);
    if (depth_ == 1) return fail(FileError::NotARecord);
    if (in_field()) return fail(FileError::WrongType);
    field_ = NONE;  // an ignored key's plain value
    return true;
  }

  void store(std::int64_t value) {
    switch (field_) {
      case 0: record_.width = static_cast<std::uint32_t>(value); break;
      case 1: record_.height = static_cast<std::uint32_t>(value); break;
      case 2: record_.x = static_cast<std::int32_t>(value); break;
      case 3: record_.y = static_cast<std::int32_t>(value); break;
      case 4: record_.prev_x = static_cast<std::int32_t>(value); break;
      default: record_.prev_y = static_cast<std::int32_t>(value); break;
    }
    field_done();
  }

  void field_done() {
    seen_ |= 1u << field_;
    field_ = NONE;
  }

  bool fail(FileError e) {
    if (!error) error = e;
    return false;
  }

  int depth_ = 0;            // 0 outside, 1 in the top object, 2 in a record
  std::size_t skip_depth_ = 0;  // nesting inside an ignored key's value
  std::string label_;
  Record record_;
  std::uint32_t seen_ = 0;   // bit per key of KEYS
  std::size_t field_ = NONE;  // the key whose value comes next
};

void append_string(std::string& out, const std::string& text) {
  // Labels normally come from a parsed file (valid UTF-8) or from the
  // program; anything else is written with replacement characters rather
  // than failing the save.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<Records, FileError> parse_file(std::string_view text) {
  Reader reader;
  try {
    const bool parsed = json::sax_parse(text.begin(), text.end(), &reader);
    if (!parsed || reader.error) return err(reader.error.value_or(FileError::NotJson));
  } catch (const std::exception&) {
    // Only allocation failures can get here; the reader reports the rest.
    return err(FileError::NotJson);
  }
  return std::move(reader.records);
}

std::string serialize(const Records& records) {
  if (records.empty()) return "{}";
  std::string out = "{\n";
  bool first_label = true;
  for (const auto& [label, r] : records) {
    if (!first_label) out += ",\n";
    first_label = false;
    out += "  ";
    append_string(out, label);
    out += ": {\n";
    const auto number = [&](std::string_view key, auto value, bool last = false) {
      out += "    \"";
      out += key;
      out += "\": ";
      out += std::to_string(value);
      out += last ? "\n" : ",\n";
    };
    const auto boolean = [&](std::string_view key, bool value, bool last = false) {
      out += "    \"";
      out += key;
      out += "\": ";
      out += value ? "true" : "false";
      out += last ? "\n" : ",\n";
    };
    number(KEYS[0], r.width);
    number(KEYS[1], r.height);
    number(KEYS[2], r.x);
    number(KEYS[3], r.y);
    number(KEYS[4], r.prev_x);
    number(KEYS[5], r.prev_y);
    boolean(KEYS[6], r.maximized);
    boolean(KEYS[7], r.visible);
    boolean(KEYS[8], r.decorated);
    boolean(KEYS[9], r.fullscreen, true);
    out += "  }";
  }
  out += "\n}";
  return out;
}

Result<void, SaveError> replace_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  // Beside the target, so the rename never crosses file systems.
  std::string temporary = (folder / (path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return err(SaveError::CreateTemporary);
  UniqueFd file(fd);
  TemporaryFile cleanup(temporary);

  if (!write_all(file.get(), contents)) return err(SaveError::Write);
  // The data must be on the disk before the name points at it, or a crash
  // could leave the new name on an empty file.
  if (::fsync(file.get()) != 0) return err(SaveError::Sync);
  if (file.close() != 0) return err(SaveError::Write);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return err(SaveError::Replace);
  cleanup.keep();

  // The file is complete under its name either way; flushing the folder only
  // makes the rename survive a power loss, so a failure here is not the save's.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    UniqueFd folder_fd(dir);
    (void)::fsync(folder_fd.get());
  }
  return {};
}

}  // namespace shell::window_state
