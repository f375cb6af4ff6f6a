/*
 * Serves start-page assets that are stored Brotli-compressed in a map keyed by request path.
 * respond turns the path into a key with request_key and tries several candidate keys. It
 * decompresses the match under a size cap, then picks a media type from the content or else from
 * the key's extension. For keys ending in .html it replaces nonce placeholders with fresh random
 * numbers. It merges those nonces and the stored script hashes into the given
 * Content-Security-Policy by parsing the policy into directives, extending them and writing them
 * back. A missing asset becomes a plain-text 404 and an undecodable one a 500.
 */
#include "shell/local_origin.h"

#include <brotli/decode.h>
#include <sodium.h>

#include "shell/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>

namespace shell::local_origin {
namespace {


struct BrotliDecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Streams the whole input through one 16 KiB output chunk and appends each piece. The cap is
// checked after every append, so an entry that expands far beyond MAX_FILE_SIZE stops within one
// chunk of the limit. It returns nullopt when the decoder cannot be created, on a decode error, on
// truncated input or on trailing bytes.
std::optional<std::string> decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  for (;;) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // chunk.size() - available_out is what this round produced; for example 16384 - 384 gives
    // 16000 bytes.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (out.size() > MAX_FILE_SIZE) return std::nullopt;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what the
        // build stored.
        if (available_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // All of the input was handed over at once, so asking for more means the stored stream is
      // cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// Only s is lowered, so prefix must already be written in lowercase for a match.
bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (url::ascii_lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Looks for the PNG signature first. Otherwise it skips an optional UTF-8 byte-order mark and
// leading whitespace, then looks for a doctype or html tag. In respond this wins over the
// extension, so an HTML body stored under .txt is served as text/html.
std::optional<std::string_view> media_type_by_content(std::string_view body) {
  if (body.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  std::size_t i = 0;
  if (body.starts_with("\xEF\xBB\xBF")) i = 3;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r' ||
                             body[i] == '\f')) {
    ++i;
  }
  const std::string_view rest = body.substr(i);
  if (starts_with_ignoring_case(rest, "<!doctype html") || starts_with_ignoring_case(rest, "<html")) {
    return "text/html";
  }
  return std::nullopt;
}

// The first matching suffix wins and matching is case-sensitive, so ".HTML" falls through to
// application/octet-stream.
std::string_view media_type_by_extension(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html"},        {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},         {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  for (const auto& [ext, type] : TYPES) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

bool is_csp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Empty runs are dropped, so "  a\tb " gives the two tokens "a" and "b".
std::vector<std::string> split_spaces(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_csp_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_csp_space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Each non-empty ';'-separated segment becomes a directive: its first token is the name and the
// rest are sources. "default-src 'self'; img-src *" gives two directives, and duplicate names stay
// separate entries.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // The <= visits the segment after the last ';' even when it is empty. end + 1 then passes
  // csp.size() and ends the loop; an empty policy yields no directives.
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    auto tokens = split_spaces(csp.substr(start, end - start));
    if (!tokens.empty()) {
      Directive d;
      d.name = std::move(tokens.front());
      d.sources.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
      out.push_back(std::move(d));
    }
    start = end + 1;
  }
  return out;
}

// Tokens are rejoined with single spaces and directives with "; ", so the original spacing is not
// kept.
std::string serialise_policy(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Does nothing when there is nothing to add. Otherwise it extends the first directive of that
// name, creating it at the end if absent, and adds 'self' once. Each nonce is then appended as
// 'nonce-N' and each hash as given, with no quoting added.
void extend_directive(std::vector<Directive>& policy, std::string_view name, const std::vector<std::string>& nonces,
                      const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back(Directive{std::string(name), {}});
    it = std::prev(policy.end());
  }
  auto& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}

Response error_response(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.media_type = "text/plain";
  r.headers.emplace_back("Content-Type", r.media_type);
  r.body = std::string(text);
  return r;
}

}  // namespace

// randombytes_buf fills all eight bytes of n from libsodium's generator.
std::uint64_t secure_random_u64() {
  // sodium_init is idempotent and thread-safe; it fails only when the system
  // has no usable random source, which leaves no safe way to make a nonce.
  if (sodium_init() < 0) std::abort();
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

// Drops one trailing slash and decodes percent escapes, replacing invalid UTF-8. An empty result
// becomes the index page. For example "/" and "" both give "/index.html", and "/docs/" gives
// "/docs".
std::string request_key(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = url::utf8_lossy(url::percent_decode(path));
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  return "/" + decoded;
}

Response respond(std::string_view path, const StartPageAssets& assets, std::string_view csp,
                 const RandomSource& random) {
  const std::string key = request_key(path);
  // Tries the exact key, then with ".html", then as a folder's index.html, and finally INDEX_KEY.
  // For example "/about" tries "/about", "/about.html" and "/about/index.html", so unknown paths
  // get the index page.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(INDEX_KEY)};
  auto found = assets.files.end();
  for (const auto& candidate : candidates) {
    found = assets.files.find(candidate);
    if (found != assets.files.end()) break;
  }
  // Reached only when even INDEX_KEY is absent from the assets.
  if (found == assets.files.end()) return error_response(404, "Not Found");

  const std::string& found_key = found->first;
  std::optional<std::string> body = decompress(found->second);
  // An entry that fails to decode or exceeds the cap is a server fault, not a missing file.
  if (!body) return error_response(500, "Internal Server Error");

  Response r;
  // The fallback uses the matched key's extension, not the requested path's, so "/about" served
  // from "/about.html" gets text/html.
  r.media_type = std::string(media_type_by_content(*body).value_or(media_type_by_extension(found_key)));
  r.headers.emplace_back("Content-Type", r.media_type);

  // Only keys ending in ".html" get nonces and a policy header; a ".htm" asset is served as
  // stored.
  if (std::string_view(found_key).ends_with(".html")) {
    // Placeholders are replaced in page order so that the policy lists the
    // nonces in the order their elements appear.
    std::vector<std::string> script_nonces;
    std::vector<std::string> style_nonces;
    std::string page;
    page.reserve(body->size());
    std::string_view rest = *body;
    for (;;) {
      const std::size_t script_at = rest.find(SCRIPT_NONCE_PLACEHOLDER);
      const std::size_t style_at = rest.find(STYLE_NONCE_PLACEHOLDER);
      if (script_at == std::string_view::npos && style_at == std::string_view::npos) break;
      // npos is the largest size_t, so when only the style placeholder is present script_at is not
      // less and the style one is taken.
      const bool is_script = script_at < style_at;
      const std::size_t at = is_script ? script_at : style_at;
      const std::size_t length = is_script ? SCRIPT_NONCE_PLACEHOLDER.size() : STYLE_NONCE_PLACEHOLDER.size();
      // Every placeholder gets its own nonce, written as the decimal form of a 64-bit random
      // value.
      std::string nonce = std::to_string(random());
      page.append(rest.substr(0, at));
      page.append(nonce);
      (is_script ? script_nonces : style_nonces).push_back(std::move(nonce));
      // Skipping past the placeholder means the inserted nonce is never searched again.
      rest.remove_prefix(at + length);
    }
    page.append(rest);

    // The shared script hashes apply to every page, and the matched page's own hashes follow them.
    std::vector<std::string> script_hashes = assets.script_hashes;
    if (auto page_entry = assets.page_hashes.find(found_key); page_entry != assets.page_hashes.end()) {
      script_hashes.insert(script_hashes.end(), page_entry->second.begin(), page_entry->second.end());
    }
    std::vector<Directive> policy = parse_policy(csp);
    extend_directive(policy, "script-src", script_nonces, script_hashes);
    // style-src takes no hashes, so without style placeholders it is left unchanged.
    extend_directive(policy, "style-src", style_nonces, {});
    r.headers.emplace_back("Content-Security-Policy", serialise_policy(policy));
    r.body = std::move(page);
  } else {
    r.body = std::move(*body);
  }
  return r;
}

}  // namespace shell::local_origin
