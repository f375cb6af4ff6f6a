// Build tool: turns the start page's files into the C++ source of the
// compiled-in start-page table. Each file is stored as one Brotli stream; the
// script hash and the pages' inline-script hashes are computed from exactly
// the bytes that are compressed, so they cannot drift from what is served.
//
// usage: qv_embed OUT.cpp [--app-url KEY URL] [--script-hash KEY] KEY=PATH...
//   --app-url KEY URL  set the APP_URL constant of file KEY to URL, so that the
//                      page follows the settings file the build compiles in
//   --script-hash KEY  add the hash of file KEY to every page's script-src

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "qv_embed: " << message << '\n';
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("compression failed");
  }
  out.resize(size);
  return out;
}

// The content-security-policy source that admits a script with this text.
std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// Replaces the value of the one line `const APP_URL = "...";`.
std::string set_app_url(const std::string& script, const std::string& url) {
  if (url.find_first_of("\"\\\n\r") != std::string::npos) fail("the app URL cannot be written into the script");
  const std::string prefix = "const APP_URL = \"";
  const std::size_t at = script.find(prefix);
  if (at == std::string::npos || script.find(prefix, at + 1) != std::string::npos) {
    fail("the start script must define APP_URL exactly once");
  }
  const std::size_t value = at + prefix.size();
  const std::size_t end = script.find("\";", value);
  if (end == std::string::npos || script.find('\n', value) < end) fail("APP_URL is not a one-line string");
  return script.substr(0, value) + url + script.substr(end);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of every inline script element (one without a src attribute).
// Enough for pages we write ourselves; not a general HTML tokenizer.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string l = lower(html);
  std::size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = l.find('>', pos);
    if (tag_end == std::string::npos) fail("unterminated script tag");
    const std::string tag = l.substr(pos, tag_end - pos);
    const std::size_t close = l.find("</script", tag_end);
    if (close == std::string::npos) fail("unterminated script element");
    const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  if (s.find(")qv\"") != std::string::npos) fail("text cannot be written as a raw string");
  return "R\"qv(" + s + ")qv\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) fail("libsodium failed to initialise");
  if (argc < 2) fail("usage: qv_embed OUT.cpp [--app-url KEY URL] [--script-hash KEY] KEY=PATH...");
  const std::string out_path = argv[1];
  std::map<std::string, std::string> app_urls;
  std::vector<std::string> hashed_scripts;
  std::vector<std::pair<std::string, std::string>> files;  // key, contents
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--app-url" && i + 2 < argc) {
      app_urls[argv[i + 1]] = argv[i + 2];
      i += 2;
    } else if (arg == "--script-hash" && i + 1 < argc) {
      hashed_scripts.emplace_back(argv[++i]);
    } else if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with('/')) {
      files.emplace_back(arg.substr(0, eq), read_file(arg.substr(eq + 1)));
    } else {
      fail("unexpected argument " + arg);
    }
  }
  for (auto& [key, text] : files) {
    if (auto it = app_urls.find(key); it != app_urls.end()) {
      text = set_app_url(text, it->second);
      app_urls.erase(it);
    }
  }
  if (!app_urls.empty()) fail("--app-url names no file: " + app_urls.begin()->first);

  std::ostringstream o;
  o << "// Generated by qv_embed from the start page's files; do not edit.\n"
       "#include \"start_page_assets.h\"\n\n#include <cstdint>\n\nnamespace main_ {\nnamespace {\n\n";
  for (std::size_t n = 0; n < files.size(); ++n) {
    const std::string stored = compress(files[n].second);
    o << "// " << files[n].first << ": " << files[n].second.size() << " bytes, " << stored.size()
      << " stored.\nconstexpr std::uint8_t FILE_" << n << "[] = {";
    for (std::size_t i = 0; i < stored.size(); ++i) {
      o << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(static_cast<unsigned char>(stored[i])) << ',';
    }
    o << "\n};\n\n";
  }
  o << "}  // namespace\n\nshell::StartPageAssets start_page_assets() {\n  shell::StartPageAssets assets;\n";
  for (std::size_t n = 0; n < files.size(); ++n) {
    o << "  assets.files.emplace(" << cpp_string(files[n].first) << ", std::span<const std::uint8_t>(FILE_" << n
      << "));\n";
  }
  for (const auto& key : hashed_scripts) {
    const auto it = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == key; });
    if (it == files.end()) fail("--script-hash names no file: " + key);
    o << "  assets.script_hashes.emplace_back(" << cpp_string(sha256_source(it->second)) << ");\n";
  }
  for (const auto& [key, text] : files) {
    if (!key.ends_with(".html")) continue;
    o << "  assets.page_hashes[" << cpp_string(key) << "] = {";
    bool first = true;
    for (const auto& script : inline_scripts(text)) {
      o << (first ? "" : ", ") << cpp_string(sha256_source(script));
      first = false;
    }
    o << "};\n";
  }
  o << "  return assets;\n}\n\n}  // namespace main_\n";

  const std::string generated = o.str();
  // Leave an unchanged file alone so that its object is not rebuilt.
  std::ifstream existing(out_path, std::ios::binary);
  if (existing) {
    std::ostringstream s;
    s << existing.rdbuf();
    if (s.str() == generated) return 0;
  }
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << generated;
  if (!out.flush()) fail("cannot write " + out_path);
  return 0;
}
