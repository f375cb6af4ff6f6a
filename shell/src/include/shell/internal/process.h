// Facts about the running process that the system reports.
#pragma once

#include <filesystem>
#include <system_error>

namespace shell {

// The running program's file (/proc/self/exe); empty when it cannot be read.
inline std::filesystem::path own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace shell
