// Minisign signature and public-key parsing and verification. The first byte
// picks how the rest is read: as the Base64 setting itself, or as the file
// text that gets Base64-encoded first (so the line parser is reached often).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/internal/updater.h"

namespace su = shell::updater;

namespace {

std::string encode(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// A fixed public key (any 32 bytes do for parsing and failing checks).
const std::string KEY = encode(
    "untrusted comment: minisign public key 0000000000000000\n" +
    encode(std::string("Ed") + std::string(8, '\x11') + std::string(32, '\x22')) + "\n");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string value = (data[0] & 1) ? encode(rest) : std::string(rest);
  (void)su::parse_public_key(value);
  const auto sig = su::parse_signature(value);
  if (sig.ok() && sig->trusted_comment.size() > 8192) __builtin_trap();
  (void)su::verify_minisign(KEY, value, "archive", "2026.47.0");
  (void)su::verify_minisign(value, value, "archive", "2026.47.0");
  return 0;
}
