// Minisign verification, in the reference verifier's order: lines and their
// bounds first, Base64 to exact sizes, algorithm, key id, the signature over
// the archive (or its BLAKE2b-512 digest), the global signature over the
// signature and the trusted comment, and only then anything read from the
// trusted comment.
#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "prehash.h"
#include "shell/internal/updater.h"

namespace shell::updater {
namespace {

// Same bounds as the reference tool's line buffers.
constexpr std::size_t COMMENT_MAX = 1024;
// COMMENT_MAX is tested with >=, so an untrusted comment line is at most 1023 bytes; the trusted
// comment, measured after its prefix, may reach 8192.
constexpr std::size_t TRUSTED_COMMENT_MAX = 8192;
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

bool sodium_ready() {
  // sodium_init runs once per process through the static local; a failure is remembered and makes
  // both parsers refuse.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard Base64 with padding, decoding to exactly `size` bytes when `size`
// is given.
std::optional<std::string> base64_decode(std::string_view text, std::optional<std::size_t> size = std::nullopt) {
  // Four Base64 characters decode to at most three bytes, plus three to spare: the 56-character
  // key line gets 45 bytes of room and must decode to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, `end` must reach the end of `text`, so anything after valid
  // Base64 is refused rather than dropped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  if (size && len != *size) return std::nullopt;
  return out;
}

// Stray continuation bytes and five- or six-byte leads fall to the else branch; overlong forms,
// surrogates and values above U+10FFFF are refused below.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    const unsigned char c = p[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence occupies bytes i to i + n, so i + n must lie inside the text.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Smallest code point for each length: e.g. C0 80 decodes to 0, below 0x80 for one
    // continuation byte, and is refused as overlong.
    static constexpr std::uint32_t MIN_CODE_POINT[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN_CODE_POINT[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Lines ending in LF or CRLF; the last may end without one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Empty text gives no lines and a final LF adds no empty line, but "a", LF, LF, "b" gives three,
  // the middle one empty. A CR is removed only at a line's end.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

template <std::size_t N>
void copy_to(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Copies exactly N bytes; callers pass slices whose lengths base64_decode has already fixed.
  std::memcpy(out.data(), bytes.data(), N);
}

bool known_algorithm(const std::array<unsigned char, 2>& a) {
  // Ed signs the archive itself and ED signs its BLAKE2b-512 digest; verify_minisign_prehashed
  // branches on the second byte.
  return a[0] == 'E' && (a[1] == 'd' || a[1] == 'D');
}

}  // namespace

Result<PublicKey, UpdateError> parse_public_key(std::string_view setting) {
  if (!sodium_ready()) return err(UpdateError::BadPublicKey);
  const auto text = base64_decode(setting);
  if (!text || !is_utf8(*text)) return err(UpdateError::BadPublicKey);
  const auto lines = split_lines(*text);
  // Only the untrusted comment and the key line are read; further lines are ignored. The 42 bytes
  // are 2 of algorithm, 8 of key id and 32 of key.
  if (lines.size() < 2 || lines[0].size() >= COMMENT_MAX) return err(UpdateError::BadPublicKey);
  const auto raw = base64_decode(lines[1], 42);
  if (!raw) return err(UpdateError::BadPublicKey);
  PublicKey key;
  copy_to(key.algorithm, std::string_view(*raw).substr(0, 2));
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.key, std::string_view(*raw).substr(10, 32));
  if (!known_algorithm(key.algorithm)) return err(UpdateError::BadPublicKey);
  return key;
}

Result<Signature, UpdateError> parse_signature(std::string_view value) {
  if (!sodium_ready()) return err(UpdateError::BadSignature);
  const auto text = base64_decode(value);
  if (!text || !is_utf8(*text)) return err(UpdateError::BadSignature);
  const auto lines = split_lines(*text);
  // Exactly four lines: untrusted comment, signature, trusted comment, global signature. The 74
  // bytes below are 2 of algorithm, 8 of key id and 64 of signature.
  if (lines.size() != 4) return err(UpdateError::BadSignature);
  if (lines[0].size() >= COMMENT_MAX) return err(UpdateError::BadSignature);
  const auto raw = base64_decode(lines[1], 74);
  if (!raw) return err(UpdateError::BadSignature);
  // The prefix must match byte for byte and is not part of the trusted comment that the global
  // signature covers.
  if (lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX) return err(UpdateError::BadSignature);
  const std::string_view trusted = lines[2].substr(TRUSTED_PREFIX.size());
  if (trusted.size() > TRUSTED_COMMENT_MAX) return err(UpdateError::BadSignature);
  const auto global = base64_decode(lines[3], 64);
  if (!global) return err(UpdateError::BadSignature);
  Signature sig;
  copy_to(sig.algorithm, std::string_view(*raw).substr(0, 2));
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  if (!known_algorithm(sig.algorithm)) return err(UpdateError::BadSignature);
  sig.trusted_comment = std::string(trusted);
  copy_to(sig.global_signature, *global);
  return sig;
}

struct ArchiveHasher::State {
  crypto_generichash_state hash;
};

ArchiveHasher::ArchiveHasher() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  // Unkeyed BLAKE2b with the 64-byte maximum output, the same parameters as the one-shot hash in
  // verify_minisign_prehashed, so both paths give the same digest.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

ArchiveHasher::~ArchiveHasher() = default;

void ArchiveHasher::update(std::string_view piece) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

Blake2b512 ArchiveHasher::finish() {
  Blake2b512 digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

bool is_prehashed_signature(std::string_view signature_value) {
  const auto sig = parse_signature(signature_value);
  // A value that does not parse counts as not prehashed; its error surfaces when verifying.
  return sig && sig->algorithm[1] == 'D';
}

Result<void, UpdateError> verify_minisign(std::string_view pubkey_setting, std::string_view signature_value,
                                          std::string_view bytes, std::string_view version_text) {
  // No digest is passed, so a prehashed signature hashes `bytes` here.
  return verify_minisign_prehashed(pubkey_setting, signature_value, bytes, nullptr, version_text);
}

Result<void, UpdateError> verify_minisign_prehashed(std::string_view pubkey_setting, std::string_view signature_value,
                                                    std::string_view bytes, const Blake2b512* prehash,
                                                    std::string_view version_text) {
  auto key = parse_public_key(pubkey_setting);
  if (!key) return err(key.error());
  auto sig = parse_signature(signature_value);
  if (!sig) return err(sig.error());
  // Key ids are compared before any signature check, so a signature made with another key reports
  // KeyIdMismatch rather than SignatureInvalid.
  if (sig->key_id != key->key_id) return err(UpdateError::KeyIdMismatch);

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (sig->algorithm[1] == 'D') {
    Blake2b512 digest{};
    if (prehash) {
      // The caller's digest is used as given; `bytes` is not read in this branch.
      digest = *prehash;
    } else {
      crypto_generichash(digest.data(), digest.size(), data, bytes.size(), nullptr, 0);
    }
    if (crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data()) != 0) {
      return err(UpdateError::SignatureInvalid);
    }
  } else if (crypto_sign_verify_detached(sig->signature.data(), data, bytes.size(), key->key.data()) != 0) {
    return err(UpdateError::SignatureInvalid);
  }

  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix.
  std::string global_message(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key->key.data()) != 0) {
    return err(UpdateError::GlobalSignatureInvalid);
  }

  // The trusted comment is authentic from here on.
  std::string_view rest = sig->trusted_comment;
  // Tab-separated fields are scanned in order and the first starting with "version:" decides, e.g.
  // "timestamp:1", tab, "version:v1.2.0" compares "1.2.0"; a comment with no such field passes.
  while (true) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.substr(0, 8) == "version:") {
      const std::string_view value = strip_leading_v(field.substr(8));
      const auto signed_version = parse_semver(value);
      const auto expected = parse_semver(version_text);
      // When both sides parse as semver they are compared as versions; otherwise the stripped
      // signed text must equal version_text exactly, and version_text keeps any leading v.
      const bool same = (signed_version && expected) ? *signed_version == *expected : value == version_text;
      if (!same) return err(UpdateError::SignedVersionMismatch);
      return {};
    }
    if (tab == std::string_view::npos) break;
    rest = rest.substr(tab + 1);
  }
  return {};
}

}  // namespace shell::updater
