/*
 * Checks how the local origin serves the embedded start page and any asset table. It covers the
 * build's brotli-compressed files and script hash, how request paths map to table keys and fall
 * back, and the Content-Security-Policy built for each response with fresh nonces. It also covers
 * the error statuses for missing or undecodable entries, and media types. The helpers read files
 * from the source tree, decompress stored entries, format sha256 policy sources and supply
 * counting random sources, so nonces come out as 1, 2, 3 and can be written into expected text.
 * Files builds tables whose spans point into strings it keeps alive.
 */
#include "shell/local_origin.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <set>
#include <sstream>

#include "compiled_settings.h"
#include "settings.h"
#include "start_page_assets.h"

namespace shell::local_origin {
namespace {

// Reads a whole file below the source directory, byte for byte. A file that cannot be opened gives
// an empty string, so the comparison that uses it fails.
std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The start script as the build embeds it: its APP_URL follows the settings.
std::string expected_start_js() {
  // Only the quoted value after the prefix is replaced. value is the index just past the opening
  // quote and end is the closing quote, so const APP_URL = "X"; becomes const APP_URL =
  // "<origin>/"; with everything else kept.
  std::string script = read_source("ui/start.js");
  const std::string prefix = "const APP_URL = \"";
  const std::size_t value = script.find(prefix) + prefix.size();
  const std::size_t end = script.find('"', value);
  return script.substr(0, value) + std::string(compiled_settings::RECORD.app_origin) + "/" + script.substr(end);
}

// Returns the value of the first header whose name matches exactly, case included, or an empty
// string when none does; has_header below tells an absent header from an empty one.
std::string header(const Response& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return {};
}

bool has_header(const Response& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.first == name) return true;
  }
  return false;
}

// Each call of the returned source yields the next number, starting at first, so the nonces of one
// response are 1, 2, 3 in the order they are drawn. Every call of counter starts its own sequence.
RandomSource counter(std::uint64_t first = 1) {
  return [n = first]() mutable { return n++; };
}

// Decodes into a 1 MiB buffer; size goes in as that capacity and comes back as the decoded length.
// Any result other than success gives the text "<corrupt>", which matches no expected file.
std::string unbrotli(std::span<const std::uint8_t> stored) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(stored.size(), stored.data(), &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "<corrupt>";
  }
  out.resize(size);
  return out;
}

// Formats the policy source for text: its SHA-256 in padded standard base64 inside 'sha256-...'.
// The 32-byte digest takes 44 base64 characters ending in one "=", so with the 8-character prefix
// and the closing quote the result has 53 characters, the length the first test expects.
std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// --- the shipped start page ---------------------------------------------

TEST(StartPageAssets, StoreTheSourceFilesCompressedWithTheScriptHash) {
  // libsodium has to be initialised before sha256_source hashes the script below; a negative
  // result means it could not be.
  ASSERT_GE(sodium_init(), 0);
  const StartPageAssets assets = main_::start_page_assets();
  // Exactly the page and its script are stored, under "/index.html" and "/start.js".
  ASSERT_EQ(assets.files.size(), 2u);
  EXPECT_EQ(unbrotli(assets.files.at("/index.html")), read_source("ui/index.html"));
  const std::string script = unbrotli(assets.files.at("/start.js"));
  EXPECT_EQ(script, expected_start_js());
  const std::string origin(compiled_settings::RECORD.app_origin);
  EXPECT_NE(script.find("const APP_URL = \"" + origin + "/\";"), std::string::npos);
  // Stored compressed, not as they are.
  EXPECT_LT(assets.files.at("/index.html").size(), read_source("ui/index.html").size());

  // One hash, computed over the decompressed script and not over the stored bytes.
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  const std::string& hash = assets.script_hashes[0];
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-"));
  EXPECT_TRUE(hash.ends_with("='"));
  EXPECT_EQ(hash, sha256_source(script));
  // The page is listed with no hashes of its own, so its policy carries only the script hash.
  EXPECT_EQ(assets.page_hashes, (std::map<std::string, std::vector<std::string>, std::less<>>{{"/index.html", {}}}));
}

TEST(StartPageAssets, ShippedScriptNamesTheShippedAppOrigin) {
  // The file on disk names the shipped origin, so a build with the shipped
  // settings serves it byte for byte.
  EXPECT_NE(read_source("ui/start.js").find("const APP_URL = \"https://app.quorvantel.io/\";"), std::string::npos);
}

// Only a path whose key comes out as "/start.js" gets the script; all others miss the table and
// fall back to the page. "/start%2Ejs" and "/%73tart.js" decode to the script's key, "/start.js/"
// loses its trailing slash and "start.js" gains a leading one. "//start.js", "/%2Fstart.js"
// (decoded to the same double slash) and "/START.JS" are different keys.
TEST(LocalOrigin, EveryPathButTheScriptYieldsTheStartPage) {
  const StartPageAssets assets = main_::start_page_assets();
  const std::string csp = main_::local_csp();
  const std::string page_marker = "<title>Quorvantel</title>";
  const std::string script = expected_start_js();
  struct Case {
    std::string_view path;
    bool script;
  };
  const Case cases[] = {
      {"/", false},           {"", false},           {"/index.html", false}, {"/index", false},
      {"/other", false},      {"/a/b/c", false},     {"/start", false},      {"//start.js", false},
      {"/%2Fstart.js", false}, {"/start.jsx", false}, {"/START.JS", false},   {"/start.js", true},
      {"/start.js/", true},   {"start.js", true},    {"/start%2Ejs", true},  {"/%73tart.js", true},
  };
  for (const auto& c : cases) {
    // A fresh counter for each response, so every page here draws nonce 1.
    const Response r = respond(c.path, assets, csp, counter());
    EXPECT_EQ(r.status, 200) << c.path;
    if (c.script) {
      EXPECT_EQ(r.body, script) << c.path;
      EXPECT_EQ(r.media_type, "text/javascript") << c.path;
      EXPECT_EQ(header(r, "Content-Type"), "text/javascript") << c.path;
      // The policy goes only with the HTML page; the script is served without one.
      EXPECT_FALSE(has_header(r, "Content-Security-Policy")) << c.path;
    } else {
      EXPECT_NE(r.body.find(page_marker), std::string::npos) << c.path;
      EXPECT_EQ(r.media_type, "text/html") << c.path;
      EXPECT_EQ(header(r, "Content-Type"), "text/html") << c.path;
      EXPECT_TRUE(has_header(r, "Content-Security-Policy")) << c.path;
    }
  }
}

TEST(LocalOrigin, StartPageGetsItsNonceAndTheScriptHash) {
  const StartPageAssets assets = main_::start_page_assets();
  // The counter's first value is above the signed 64-bit range, so the expected text shows the
  // nonce written as an unsigned decimal number.
  const Response r = respond("/", assets, main_::local_csp(), counter(12345678901234567890ull));
  EXPECT_EQ(header(r, "Content-Security-Policy"),
            "default-src 'self'; script-src 'self' " + assets.script_hashes[0] +
                "; style-src 'self' 'unsafe-inline' 'nonce-12345678901234567890'; connect-src 'self' ipc: "
                "ipc://qvbridge.local " +
                std::string(compiled_settings::RECORD.app_origin));
  std::string expected_page = read_source("ui/index.html");
  // The page holds one style-nonce placeholder, and the body must be the source with just that one
  // replaced by the drawn number.
  const std::size_t at = expected_page.find(STYLE_NONCE_PLACEHOLDER);
  ASSERT_NE(at, std::string::npos);
  expected_page.replace(at, STYLE_NONCE_PLACEHOLDER.size(), "12345678901234567890");
  EXPECT_EQ(r.body, expected_page);
}

// With the real random source, each of 200 pages must carry one digits-only nonce, the same in the
// policy and in the page's nonce attribute, and no nonce may repeat.
TEST(LocalOrigin, EveryResponseHasItsOwnNonce) {
  const StartPageAssets assets = main_::start_page_assets();
  std::set<std::string> nonces;
  for (int i = 0; i < 200; ++i) {
    const Response r = respond("/", assets, main_::local_csp(), secure_random_u64);
    const std::string policy = header(r, "Content-Security-Policy");
    const std::size_t first = policy.find("'nonce-");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(policy.find("'nonce-", first + 1), std::string::npos) << "one nonce only";
    // 7 is the length of "'nonce-", so the nonce runs from there to the next quote.
    const std::size_t end = policy.find('\'', first + 7);
    const std::string nonce = policy.substr(first + 7, end - first - 7);
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(r.body.find("nonce=\"" + nonce + "\""), std::string::npos);
    EXPECT_TRUE(nonces.insert(nonce).second) << "nonce " << nonce << " repeated";
  }
}

// --- the rules, on tables of our own -------------------------------------

class Files {
 public:
  // Compresses text for the table at quality 5 with window parameter 22 in generic mode. The
  // buffer is the encoder's worst case plus slack and is cut to the compressed size.
  Files& add(std::string key, std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return add_raw(std::move(key), std::move(out));
  }
  // Stores bytes as given, so a test can put in data that is not a valid stream.
  Files& add_raw(std::string key, std::string stored) {
    // Each string is heap-allocated on its own, so its bytes stay where they are as storage_
    // grows. The spans in assets.files point at them and would dangle if the strings moved.
    storage_.push_back(std::make_unique<std::string>(std::move(stored)));
    const std::string& s = *storage_.back();
    // An existing key is overwritten, which the trailing-bytes case relies on; the old bytes stay
    // owned in storage_.
    assets.files[std::move(key)] = std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return *this;
  }
  StartPageAssets assets;

 private:
  std::vector<std::unique_ptr<std::string>> storage_;
};

// Keys drop one trailing slash, gain a leading slash when missing, and have escapes with two hex
// digits decoded. "/%2F" keeping both slashes shows the trailing slash is trimmed before decoding.
// Decoded bytes that are not valid UTF-8 become replacement sequences, and both the empty path and
// "/" name "/index.html".
TEST(LocalOrigin, RequestKeys) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"//", "/"},  // the trailing "/" and then the leading one are removed
      {"/a/", "/a"},
      {"/a//", "/a/"},
      {"a", "/a"},
      {"/a/b.html", "/a/b.html"},
      {"/%41%42", "/AB"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
      {"/%", "/%"},
      {"/a%20b", "/a b"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%E2%82", "/\xEF\xBF\xBD"},        // a truncated sequence is one replacement
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"/%2F", "//"},  // an encoded "/" is not a trailing one
      {"/%2F/", "//"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(request_key(path), key) << path;
}

// A key is tried as is, then with ".html", then with "/index.html", and a key found by none falls
// back to "/index.html". "/data" therefore gets the root page although "/data.json" exists.
TEST(LocalOrigin, LookupFallsBackInOrder) {
  Files f;
  f.add("/index.html", "<!doctype html>root")
      .add("/docs.html", "<!doctype html>docs")
      .add("/docs/index.html", "<!doctype html>docs folder")
      .add("/guide/index.html", "<!doctype html>guide folder")
      .add("/data.json", "{}");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/docs", "<!doctype html>docs"},          // key + ".html" before key + "/index.html"
      {"/guide", "<!doctype html>guide folder"},  // key + "/index.html"
      {"/guide/", "<!doctype html>guide folder"},
      {"/data.json", "{}"},
      {"/missing", "<!doctype html>root"},
      {"/data", "<!doctype html>root"},
  };
  for (const auto& [path, body] : cases) {
    const Response r = respond(path, f.assets, "default-src 'self'", counter());
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, body) << path;
  }
}

// 404 comes only when neither the key's candidates nor "/index.html" exist, and that response has
// no policy. "/broken" finds "/broken.html" but cannot decode it, giving 500.
TEST(LocalOrigin, MissingIndexOrCorruptFileGivesAnErrorResponse) {
  Files f;
  f.add("/start.js", "x").add_raw("/broken.html", "not brotli at all");
  const Response missing = respond("/nothing", f.assets, "", counter());
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(has_header(missing, "Content-Security-Policy"));
  EXPECT_EQ(respond("/start.js", f.assets, "", counter()).status, 200);
  EXPECT_EQ(respond("/broken", f.assets, "", counter()).status, 500);

  // A complete stream followed by more bytes is not what the build stored.
  Files g;
  g.add("/index.html", "<!doctype html>");
  std::string stored(reinterpret_cast<const char*>(g.assets.files.at("/index.html").data()),
                     g.assets.files.at("/index.html").size());
  // Replaces the good entry with the same stream followed by four extra bytes. Since the stream
  // does not end where the stored bytes end, the response must be 500 as well.
  g.add_raw("/index.html", stored + "tail");
  EXPECT_EQ(respond("/", g.assets, "", counter()).status, 500);
}

// The policy is split at semicolons and rejoined with "; " and single spaces between tokens.
// Nonces are drawn in page order, one per placeholder, and go to script-src or style-src by
// placeholder kind. A directive that receives sources gets 'self' first when missing, then its
// nonces, and for script-src the build's script hashes and then the page's own hashes. A missing
// directive is created, after the others, only when something goes into it.
TEST(LocalOrigin, PolicyAssembly) {
  struct Case {
    std::string_view name;
    std::string_view csp;
    std::string_view page;
    std::vector<std::string> script_hashes;
    std::vector<std::string> page_hashes;
    std::string_view policy;
    std::string_view body;
  };
  const Case cases[] = {
      {"no placeholders, no hashes: policy as given", "default-src 'self';  script-src  'none' ;style-src x",
       "<!doctype html>", {}, {}, "default-src 'self'; script-src 'none'; style-src x", "<!doctype html>"},
      {"nonces in page order, each occurrence its own",
       "default-src 'self'; script-src 'self'; style-src 'unsafe-inline'",
       "<!doctype html>{{QV_STYLE_NONCE}}{{QV_SCRIPT_NONCE}}{{QV_STYLE_NONCE}}{{QV_SCRIPT_NONCE}}",
       {},
       {},
       "default-src 'self'; script-src 'self' 'nonce-2' 'nonce-4'; style-src 'unsafe-inline' 'self' 'nonce-1' "
       "'nonce-3'",
       "<!doctype html>1234"},
      {"missing directives are created, after the others", "default-src 'none'",
       "<!doctype html>{{QV_STYLE_NONCE}}", {"'sha256-A='"}, {},
       "default-src 'none'; script-src 'self' 'sha256-A='; style-src 'self' 'nonce-1'", "<!doctype html>1"},
      {"script hashes then the page's own hashes", "script-src 'self'", "<!doctype html>{{QV_SCRIPT_NONCE}}",
       {"'sha256-A='", "'sha256-B='"}, {"'sha256-P='"},
       "script-src 'self' 'nonce-1' 'sha256-A=' 'sha256-B=' 'sha256-P='", "<!doctype html>1"},
      {"page hashes alone are enough to extend", "default-src 'self'", "<!doctype html>", {}, {"'sha256-P='"},
       "default-src 'self'; script-src 'self' 'sha256-P='", "<!doctype html>"},
      {"an empty policy grows only what is needed", "", "<!doctype html>{{QV_STYLE_NONCE}}", {}, {},
       "style-src 'self' 'nonce-1'", "<!doctype html>1"},
      {"a partial placeholder is left alone", "style-src 'self'", "<!doctype html>{{QV_STYLE_NONCE}", {}, {},
       "style-src 'self'", "<!doctype html>{{QV_STYLE_NONCE}"},
  };
  for (const auto& c : cases) {
    Files f;
    f.add("/index.html", c.page);
    f.assets.script_hashes = c.script_hashes;
    f.assets.page_hashes["/index.html"] = c.page_hashes;
    // A hash listed for another page must not reach this page's policy.
    f.assets.page_hashes["/other.html"] = {"'sha256-OTHER='"};
    const Response r = respond("/", f.assets, c.csp, counter());
    EXPECT_EQ(header(r, "Content-Security-Policy"), c.policy) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

// Content wins over the extension: "  <HTML>" under ".txt" is served as HTML despite the leading
// spaces and case, and bytes opening with the PNG signature under ".dat" as an image. A leading
// comment is not taken for HTML, so ".js" decides, and when neither content nor extension gives a
// type the result is application/octet-stream.
TEST(LocalOrigin, MediaTypeByContentElseExtension) {
  Files f;
  f.add("/index.html", "<!doctype html>")
      .add("/page.txt", "  <HTML><body>")
      .add("/style.css", "body{}")
      .add("/app.js", "<!-- not html -->")
      .add("/blob.bin", "\x01\x02")
      .add("/pic.dat", std::string_view("\x89PNG\r\n\x1A\n....", 12));
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/page.txt", "text/html"},    {"/style.css", "text/css"},     {"/app.js", "text/javascript"},
      {"/blob.bin", "application/octet-stream"}, {"/pic.dat", "image/png"}, {"/", "text/html"},
  };
  for (const auto& [path, type] : cases) {
    const Response r = respond(path, f.assets, "default-src 'self'", counter());
    EXPECT_EQ(r.media_type, type) << path;
    EXPECT_EQ(header(r, "Content-Type"), type) << path;
  }
  // Only pages found under an ".html" key are prepared and carry a policy.
  EXPECT_FALSE(has_header(respond("/page.txt", f.assets, "default-src 'self'", counter()), "Content-Security-Policy"));
}

}  // namespace
}  // namespace shell::local_origin
