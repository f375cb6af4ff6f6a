// URL parsing and serialization by the WHATWG URL Standard
// (https://url.spec.whatwg.org/), with the application/x-www-form-urlencoded
// parser and percent-decoding.
//
// Every component is kept exactly as the standard's URL record holds it, so
// callers compare schemes, hosts and paths byte for byte. Thread-safe: a Url
// is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/result.h"

namespace shell::url {

enum class UrlError {
  Invalid,  // the input is not a valid URL (the standard's "failure")
};

// https://url.spec.whatwg.org/#concept-host
enum class HostKind {
  Domain,  // an ASCII domain (special schemes)
  Ipv4,
  Ipv6,
  Opaque,  // non-special schemes
  Empty,   // the empty host ""
};

class Url {
 public:
  // https://url.spec.whatwg.org/#concept-url-parser (no state override).
  // `base` may be null. The input is UTF-8; ill-formed sequences are read as
  // U+FFFD, as a browser reads them.
  [[nodiscard]] static Result<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);

  // https://url.spec.whatwg.org/#concept-url-serializer
  [[nodiscard]] std::string href(bool exclude_fragment = false) const;

  // The URL record's scheme, lowercase, without the trailing ":".
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] bool is_special() const;
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }

  // The host serialized (https://url.spec.whatwg.org/#concept-host-serializer):
  // nullopt when the URL's host is null, "" for the empty host, IPv6 in
  // brackets.
  [[nodiscard]] const std::optional<std::string>& host() const { return host_; }
  [[nodiscard]] std::optional<HostKind> host_kind() const { return host_kind_; }
  // The port, nullopt when null (default ports are null after parsing).
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }

  [[nodiscard]] bool has_opaque_path() const { return opaque_path_.has_value(); }
  // https://url.spec.whatwg.org/#url-path-serializer
  [[nodiscard]] std::string path() const;
  [[nodiscard]] const std::vector<std::string>& path_segments() const { return path_; }

  // Query and fragment without their leading "?" / "#"; nullopt when null.
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // A copy whose path is "/" (one empty segment); every other component is
  // kept. A URL with an opaque path comes back unchanged.
  [[nodiscard]] Url with_root_path() const;

  // The getters of the URL API (https://url.spec.whatwg.org/#api), as the
  // web-platform-tests data names them.
  [[nodiscard]] std::string protocol() const;  // scheme + ":"
  [[nodiscard]] std::string host_getter() const;  // host[:port]
  [[nodiscard]] std::string hostname() const;
  [[nodiscard]] std::string port_getter() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;
  [[nodiscard]] std::string origin() const;  // https://url.spec.whatwg.org/#concept-url-origin (serialized)

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<HostKind> host_kind_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// https://url.spec.whatwg.org/#concept-urlencoded-parser: names and values
// decoded ("+" as space, percent-decoding, invalid UTF-8 becomes U+FFFD).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// https://url.spec.whatwg.org/#percent-decode: bytes, not necessarily UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view input);

// UTF-8 decode with replacement (https://encoding.spec.whatwg.org/#utf-8-decode-without-bom):
// each maximal ill-formed subsequence becomes one U+FFFD, so the result is
// always valid UTF-8.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// https://infra.spec.whatwg.org/#ascii-lowercase for one byte: A-Z become
// a-z, every other byte stays as it is.
[[nodiscard]] inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// https://url.spec.whatwg.org/#concept-domain-to-ascii with beStrict false.
// `domain` is UTF-8 (already percent-decoded). The forbidden domain code
// point check belongs to the host parser and is not made here.
[[nodiscard]] Result<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace shell::url
