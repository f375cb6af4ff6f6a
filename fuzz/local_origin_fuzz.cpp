// Request paths come from the page (any URL at the local origin), so the
// path rules and the lookup must hold for any bytes: a key always begins with
// "/" and is valid UTF-8, and with the start page present every request is
// answered with it or another stored file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings.h"
#include "shell/local_origin.h"
#include "start_page_assets.h"

namespace {

// Structural check only (lead byte and continuation bytes); the decoder's
// finer rules (overlongs, surrogates) are covered by the unit tests.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c < 0x80) {
      extra = 0;
    } else if ((c >> 5) == 0x6) {
      extra = 1;
    } else if ((c >> 4) == 0xE) {
      extra = 2;
    } else if ((c >> 3) == 0x1E) {
      extra = 3;
    } else {
      return false;
    }
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const shell::StartPageAssets assets = main_::start_page_assets();
  static const std::string csp = main_::local_csp();
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const std::string key = shell::local_origin::request_key(path);
  if (key.empty() || key.front() != '/' || !valid_utf8(key)) __builtin_trap();

  std::uint64_t n = 0;
  const auto response = shell::local_origin::respond(path, assets, csp, [&n] { return ++n; });
  if (response.status != 200 || response.body.empty()) __builtin_trap();
  return 0;
}
