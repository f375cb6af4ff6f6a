// The shell's local origin: where the embedded start page is served.
//
// The origin is platform-neutral here: `respond` turns a request path into a
// complete response record, and each backend only carries that record to its
// web view (the GTK backend through a custom URI scheme). Everything here is
// pure apart from the random source, so it may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// The embedded files of the local origin, compiled into the program. The
// record only refers to the compressed bytes where they are compiled in.
struct StartPageAssets {
  // Path key (beginning with "/") to one complete Brotli stream.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  // Sources added to "script-src" of every HTML page.
  std::vector<std::string> script_hashes;
  // Per HTML page key, the sources of that page's inline scripts.
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;
};

}  // namespace shell

namespace shell::local_origin {

// The scheme under which the web view loads the embedded start page, and the
// origin that relative start URLs ("index.html") resolve against.
inline constexpr std::string_view SCHEME = "qvlocal";
inline constexpr std::string_view ORIGIN = "qvlocal://localhost";

// There is no http host alias of the local origin: the origin is served
// under SCHEME only, and no http URL is ever local content of ours.

// The pseudo-origin of the shell's page bridge, named in the local pages'
// connect-src. No page bridge exists in this build, so nothing listens there.
inline constexpr std::string_view IPC_ORIGIN = "ipc://qvbridge.local";

// Texts in an HTML page that the origin replaces by a fresh nonce in every
// response, each occurrence by a nonce of its own, and adds to the policy.
inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "{{QV_SCRIPT_NONCE}}";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "{{QV_STYLE_NONCE}}";

// The page every unknown path falls back to.
inline constexpr std::string_view INDEX_KEY = "/index.html";

// Decompressed files larger than this are treated as corrupt rather than
// being allowed to exhaust memory.
inline constexpr std::size_t MAX_FILE_SIZE = 64u * 1024u * 1024u;

struct Response {
  int status = 200;
  std::string media_type;
  // Header name and value, in the order to send them. Content-Type is always
  // present; HTML pages also carry Content-Security-Policy.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Returns 8 bytes from a secure random source as one number.
using RandomSource = std::function<std::uint64_t()>;

// The system's secure random source (libsodium); never fails once the
// library is initialised, and initialises it on first use.
std::uint64_t secure_random_u64();

// The lookup key for a request path (the URL's path without query and
// fragment): one trailing "/" dropped, percent-decoded with invalid UTF-8 made
// U+FFFD, empty made "index.html", otherwise one leading "/" dropped, then
// prefixed with "/".
std::string request_key(std::string_view path);

// The response for a request path. Unknown keys fall back to key + ".html",
// key + "/index.html", then "/index.html"; only when that is missing too (or a
// stored file is corrupt) is the answer an error response. `csp` is the
// policy text that HTML pages get, extended by their nonces and hashes.
Response respond(std::string_view path, const StartPageAssets& assets, std::string_view csp,
                 const RandomSource& random);

}  // namespace shell::local_origin
