// The basic URL parser and the URL serializer of the URL Standard,
// https://url.spec.whatwg.org/#url-parsing, without state override (this code
// base has no URL setters).
//
// The parser works on the bytes of UTF-8 input that was made well-formed
// first. Every decision the standard takes looks at ASCII code points only,
// and every non-ASCII code point is in every percent-encode set, so stepping
// byte by byte and encoding each byte gives the standard's result; all
// lengths and pointer moves are counted in bytes.
#include <charconv>

#include "internal.h"
#include "shell/url.h"

namespace shell::url {

using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_alphanumeric;
using detail::is_ascii_digit;

namespace {

// https://url.spec.whatwg.org/#special-scheme
struct SpecialScheme {
  // Lowercase scheme name, compared exactly.
  std::string_view scheme;
  // Empty for "file", which has no default port.
  std::optional<std::uint16_t> default_port;
};

// Linear, case-sensitive lookup; the parser lowercases schemes before they get here. The returned
// pointer is into a static table and never dangles.
const SpecialScheme* find_special_scheme(std::string_view scheme) {
  static constexpr SpecialScheme SPECIAL[] = {
      {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
  };
  for (const SpecialScheme& s : SPECIAL) {
    if (s.scheme == scheme) return &s;
  }
  return nullptr;
}

bool scheme_is_special(std::string_view scheme) { return find_special_scheme(scheme) != nullptr; }

// https://url.spec.whatwg.org/#default-port
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  const SpecialScheme* special = find_special_scheme(scheme);
  // Empty both for non-special schemes and for "file".
  return special ? special->default_port : std::nullopt;
}

// https://url.spec.whatwg.org/#windows-drive-letter
bool is_windows_drive_letter(std::string_view s) {
  // Exactly two bytes: an ASCII letter, then ':' or '|'. Example: "C|" matches, "C:x" does not.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

// https://url.spec.whatwg.org/#normalized-windows-drive-letter
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// https://url.spec.whatwg.org/#start-with-a-windows-drive-letter
bool starts_with_windows_drive_letter(std::string_view s) {
  // "C:" and "C:/x" qualify; "C:x" and "C:." do not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// https://url.spec.whatwg.org/#single-dot-path-segment
bool is_single_dot_segment(std::string_view s) {
  // "." or "%2e" in any case.
  return s == "." || detail::ascii_lowercase(s) == "%2e";
}

// https://url.spec.whatwg.org/#double-dot-path-segment
bool is_double_dot_segment(std::string_view s) {
  // Any mix of "." and "%2e" in any case, two units long.
  if (s == "..") return true;
  const std::string lower = detail::ascii_lowercase(s);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Works on bytes, so bytes of non-ASCII sequences (0x80 and up) never count.
bool is_c0_control_or_space(unsigned char c) { return c <= 0x20; }

}  // namespace

// Runs the state machine of the basic URL parser over one input. Lives only
// for the duration of Url::parse.
class Parser {
 public:
  // https://url.spec.whatwg.org/#concept-basic-url-parser, the states by
  // their names in the standard.
  enum class State {
    SchemeStart,                    // https://url.spec.whatwg.org/#scheme-start-state
    Scheme,                         // https://url.spec.whatwg.org/#scheme-state
    NoScheme,                       // https://url.spec.whatwg.org/#no-scheme-state
    SpecialRelativeOrAuthority,     // https://url.spec.whatwg.org/#special-relative-or-authority-state
    PathOrAuthority,                // https://url.spec.whatwg.org/#path-or-authority-state
    Relative,                       // https://url.spec.whatwg.org/#relative-state
    RelativeSlash,                  // https://url.spec.whatwg.org/#relative-slash-state
    SpecialAuthoritySlashes,        // https://url.spec.whatwg.org/#special-authority-slashes-state
    SpecialAuthorityIgnoreSlashes,  // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
    Authority,                      // https://url.spec.whatwg.org/#authority-state
    Host,                           // https://url.spec.whatwg.org/#host-state
    Hostname,                       // https://url.spec.whatwg.org/#hostname-state (differs from Host only under a state override)
    Port,                           // https://url.spec.whatwg.org/#port-state
    File,                           // https://url.spec.whatwg.org/#file-state
    FileSlash,                      // https://url.spec.whatwg.org/#file-slash-state
    FileHost,                       // https://url.spec.whatwg.org/#file-host-state
    PathStart,                      // https://url.spec.whatwg.org/#path-start-state
    Path,                           // https://url.spec.whatwg.org/#path-state
    OpaquePath,                     // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
    Query,                          // https://url.spec.whatwg.org/#query-state
    Fragment,                       // https://url.spec.whatwg.org/#fragment-state
  };

  // The input must already be trimmed and free of tabs and newlines, as Url::parse leaves it. base
  // may be null and must outlive run().
  Parser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // https://url.spec.whatwg.org/#concept-basic-url-parser
  std::optional<Url> run();

 private:
  // pointer_ is signed because states rewind it to -1 before the loop's increment; EOF is the
  // position one past the last byte.
  [[nodiscard]] bool eof() const { return pointer_ >= static_cast<std::ptrdiff_t>(input_.size()); }
  // Returns 0 at EOF, so comparisons against a real character fail there.
  [[nodiscard]] unsigned char c() const { return eof() ? 0 : static_cast<unsigned char>(input_[pointer_]); }
  // https://url.spec.whatwg.org/#remaining
  [[nodiscard]] std::string_view remaining() const {
    // Bytes after the current one. This is empty at EOF and at the last byte.
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next >= input_.size() ? std::string_view() : std::string_view(input_).substr(next);
  }
  // Read from url_'s current scheme, so its answer changes once a scheme is set or copied from
  // base.
  [[nodiscard]] bool special() const { return scheme_is_special(url_.scheme_); }
  // The end of an authority or host: EOF, "/", "?", "#", or "\" in a special URL.
  [[nodiscard]] bool at_authority_end() const {
    return eof() || c() == '/' || c() == '?' || c() == '#' || (special() && c() == '\\');
  }

  void shorten_path();
  bool set_host(std::string_view buffer, bool is_opaque);

  // The base URL's username, password, host and port, as the relative states
  // take them over.
  void copy_authority_from_base() {
    // Path, query and fragment are not copied; each caller decides those.
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }
  // "Set url's query to the empty string and state to query state."
  void begin_query() {
    url_.query_ = std::string();
    state_ = State::Query;
  }
  // "Set url's fragment to the empty string and state to fragment state."
  void begin_fragment() {
    url_.fragment_ = std::string();
    state_ = State::Fragment;
  }

  // The parser's own copy, indexed by pointer_.
  std::string input_;
  // Not owned; null when parsing without a base.
  const Url* base_;
  // Built in place and moved out when run() returns.
  Url url_;
  State state_ = State::SchemeStart;
  // Collects the scheme, userinfo, host, port digits, path segment or query, depending on the
  // state, and is cleared between them.
  std::string buffer_;
  // Set by the first '@'; a later '@' makes the earlier text part of the userinfo.
  bool at_sign_seen_ = false;
  // Inside "[...]" a ':' belongs to an IPv6 address, not a port.
  bool inside_brackets_ = false;
  // After the first ':' in the userinfo, every later byte goes to the password, across every '@'.
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
};

// https://url.spec.whatwg.org/#shorten-a-urls-path
void Parser::shorten_path() {
  auto& path = url_.path_;
  // A file path that is only a normalized drive letter such as "C:" is never shortened.
  if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  // Shortening an empty path does nothing.
  if (!path.empty()) path.pop_back();
}

bool Parser::set_host(std::string_view buffer, bool is_opaque) {
  auto host = detail::parse_host(buffer, is_opaque);
  if (!host) return false;
  // The host is stored in its serialized form, which href and the getters return directly.
  url_.host_ = detail::serialize_host(*host);
  url_.host_kind_ = host->kind;
  return true;
}

std::optional<Url> Parser::run() {
  // Each pass handles the byte at pointer_. A state that does --pointer_ makes the next state see
  // the same byte, including the EOF position.
  for (;; ++pointer_) {
    switch (state_) {
      // https://url.spec.whatwg.org/#scheme-start-state
      case State::SchemeStart:
        if (!eof() && is_ascii_alpha(c())) {
          buffer_.push_back(detail::ascii_lower(static_cast<char>(c())));
          state_ = State::Scheme;
        } else {
          state_ = State::NoScheme;
          // The next state re-reads this byte.
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#scheme-state
      case State::Scheme:
        if (!eof() && (is_ascii_alphanumeric(c()) || c() == '+' || c() == '-' || c() == '.')) {
          buffer_.push_back(detail::ascii_lower(static_cast<char>(c())));
        } else if (!eof() && c() == ':') {
          // buffer_ is cleared after the move because a moved-from string has unspecified
          // contents.
          url_.scheme_ = std::move(buffer_);
          buffer_.clear();
          // "file:" always goes to File, with or without a base.
          if (url_.scheme_ == "file") {
            state_ = State::File;
          } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
            state_ = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::SpecialAuthoritySlashes;
          } else if (!remaining().empty() && remaining().front() == '/') {
            state_ = State::PathOrAuthority;
            ++pointer_;
          } else {
            // Non-special URL without a slash, such as "mailto:a@b"; an engaged opaque path marks
            // it.
            url_.opaque_path_ = std::string();
            state_ = State::OpaquePath;
          }
        } else {
          buffer_.clear();
          state_ = State::NoScheme;
          // No ':' ended the scheme, so parsing restarts at byte 0 in NoScheme; the loop's
          // increment turns -1 into 0.
          pointer_ = -1;  // start over from the first code point
        }
        break;

      // https://url.spec.whatwg.org/#no-scheme-state
      case State::NoScheme:
        // Fails without a base, or when the base has an opaque path and the input does not start
        // with '#'.
        if (!base_ || (base_->has_opaque_path() && (eof() || c() != '#'))) {
          return std::nullopt;
        } else if (base_->has_opaque_path() && c() == '#') {
          url_.scheme_ = base_->scheme_;
          url_.path_ = base_->path_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          begin_fragment();
        } else if (base_->scheme_ != "file") {
          state_ = State::Relative;
          --pointer_;
        } else {
          state_ = State::File;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#special-relative-or-authority-state
      case State::SpecialRelativeOrAuthority:
        if (!eof() && c() == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::Relative;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#path-or-authority-state
      case State::PathOrAuthority:
        if (!eof() && c() == '/') {
          state_ = State::Authority;
        } else {
          state_ = State::Path;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#relative-state
      case State::Relative:
        // The scheme is copied first so special() below reflects the base.
        url_.scheme_ = base_->scheme_;
        if (!eof() && c() == '/') {
          state_ = State::RelativeSlash;
        } else if (special() && !eof() && c() == '\\') {
          state_ = State::RelativeSlash;
        } else {
          // The input starts with neither '/' nor '\'. It inherits the base's authority, path and
          // query. At EOF all of that stays: empty input yields the base without its fragment.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!eof() && c() == '?') {
            begin_query();
          } else if (!eof() && c() == '#') {
            begin_fragment();
          } else if (!eof()) {
            url_.query_.reset();
            shorten_path();
            state_ = State::Path;
            --pointer_;
          }
        }
        break;

      // https://url.spec.whatwg.org/#relative-slash-state
      case State::RelativeSlash:
        // A second slash, or in special URLs a backslash, starts a new authority.
        if (special() && !eof() && (c() == '/' || c() == '\\')) {
          state_ = State::SpecialAuthorityIgnoreSlashes;
        } else if (!eof() && c() == '/') {
          state_ = State::Authority;
        } else {
          // A single slash keeps only the base's authority; the path is parsed fresh from the
          // slash.
          copy_authority_from_base();
          state_ = State::Path;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-slashes-state
      case State::SpecialAuthoritySlashes:
        // Missing slashes are tolerated: "http:example.com" reaches the authority all the same.
        if (!eof() && c() == '/' && !remaining().empty() && remaining().front() == '/') {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
      case State::SpecialAuthorityIgnoreSlashes:
        // Any run of '/' and '\' is skipped.
        if (eof() || (c() != '/' && c() != '\\')) {
          state_ = State::Authority;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#authority-state
      case State::Authority:
        if (!eof() && c() == '@') {
          // Example: in "u@v@h" the second '@' turns the buffer "v" into "%40v", so the userinfo
          // becomes "u%40v".
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          // Each byte is percent-encoded on its own with the userinfo set. Only the first ':'
          // overall is dropped, as the split between username and password.
          for (std::size_t i = 0; i < buffer_.size(); ++i) {
            const char code_point = buffer_[i];
            if (code_point == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            std::string& target = password_token_seen_ ? url_.password_ : url_.username_;
            detail::percent_encode_append(target, std::string_view(&buffer_[i], 1), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (at_authority_end()) {
          if (at_sign_seen_ && buffer_.empty()) return std::nullopt;
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::Host;
        } else {
          buffer_.push_back(static_cast<char>(c()));
        }
        break;

      // https://url.spec.whatwg.org/#host-state
      case State::Host:
      case State::Hostname:
        if (!eof() && c() == ':' && !inside_brackets_) {
          if (buffer_.empty()) return std::nullopt;
          // Non-special URLs get an opaque host.
          if (!set_host(buffer_, !special())) return std::nullopt;
          buffer_.clear();
          state_ = State::Port;
        } else if (at_authority_end()) {
          // The terminator is re-read by PathStart.
          --pointer_;
          if (special() && buffer_.empty()) return std::nullopt;
          if (!set_host(buffer_, !special())) return std::nullopt;
          buffer_.clear();
          state_ = State::PathStart;
        } else {
          if (c() == '[') inside_brackets_ = true;
          if (c() == ']') inside_brackets_ = false;
          buffer_.push_back(static_cast<char>(c()));
        }
        break;

      // https://url.spec.whatwg.org/#port-state
      case State::Port:
        // Only ASCII digits belong to a port; any other byte before the end fails.
        if (!eof() && is_ascii_digit(c())) {
          buffer_.push_back(static_cast<char>(c()));
        } else if (at_authority_end()) {
          if (!buffer_.empty()) {
            // Leading zeros are allowed, so only the significant digits count.
            const std::size_t first = buffer_.find_first_not_of('0');
            const std::string_view digits =
                first == std::string::npos ? std::string_view("0") : std::string_view(buffer_).substr(first);
            // More than five significant digits is out of range. Example: "00080" reduces to "80";
            // an all-zero port reduces to "0".
            if (digits.size() > 5) return std::nullopt;
            unsigned port = 0;
            (void)std::from_chars(digits.data(), digits.data() + digits.size(), port);
            if (port > 65535) return std::nullopt;
            const auto scheme_default = default_port(url_.scheme_);
            if (scheme_default && *scheme_default == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::PathStart;
          --pointer_;
        } else {
          return std::nullopt;
        }
        break;

      // https://url.spec.whatwg.org/#file-state
      case State::File:
        url_.scheme_ = "file";
        // File URLs always have a host, empty by default.
        url_.host_ = std::string();
        url_.host_kind_ = HostKind::Empty;
        if (!eof() && (c() == '/' || c() == '\\')) {
          state_ = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (!eof() && c() == '?') {
            begin_query();
          } else if (!eof() && c() == '#') {
            begin_fragment();
          } else if (!eof()) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(std::string_view(input_).substr(pointer_))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state_ = State::Path;
            --pointer_;
          }
        } else {
          // Without a file base, the input is read as a path.
          state_ = State::Path;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#file-slash-state
      case State::FileSlash:
        // A second slash introduces a host.
        if (!eof() && (c() == '/' || c() == '\\')) {
          state_ = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            url_.host_kind_ = base_->host_kind_;
            const std::string_view rest = eof() ? std::string_view() : std::string_view(input_).substr(pointer_);
            if (!starts_with_windows_drive_letter(rest) && !base_->path_.empty() &&
                is_normalized_windows_drive_letter(base_->path_[0])) {
              url_.path_.push_back(base_->path_[0]);
            }
          }
          state_ = State::Path;
          --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#file-host-state
      case State::FileHost:
        if (eof() || c() == '/' || c() == '\\' || c() == '?' || c() == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // The buffer is kept: the path state takes it as the first
            // segment, the drive letter quirk.
            state_ = State::Path;
          } else if (buffer_.empty()) {
            url_.host_ = std::string();
            url_.host_kind_ = HostKind::Empty;
            state_ = State::PathStart;
          } else {
            if (!set_host(buffer_, false)) return std::nullopt;
            // "localhost" is stored as the empty host.
            if (url_.host_ == "localhost") {
              url_.host_ = std::string();
              url_.host_kind_ = HostKind::Empty;
            }
            buffer_.clear();
            state_ = State::PathStart;
          }
        } else {
          buffer_.push_back(static_cast<char>(c()));
        }
        break;

      // https://url.spec.whatwg.org/#path-start-state
      case State::PathStart:
        // Special URLs consume one leading '/' or '\' here; anything else is re-read by Path.
        if (special()) {
          state_ = State::Path;
          if (eof() || (c() != '/' && c() != '\\')) --pointer_;
        } else if (!eof() && c() == '?') {
          begin_query();
        } else if (!eof() && c() == '#') {
          begin_fragment();
        } else if (!eof()) {
          state_ = State::Path;
          if (c() != '/') --pointer_;
        }
        break;

      // https://url.spec.whatwg.org/#path-state
      case State::Path: {
        // A backslash ends a segment only in special URLs.
        const bool slash = !eof() && (c() == '/' || (special() && c() == '\\'));
        if (eof() || slash || c() == '?' || c() == '#') {
          // ".." drops the last segment. If it ends the path it also leaves a trailing empty
          // segment, so "/a/b/.." serializes as "/a/".
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url_.path_.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !slash) {
            url_.path_.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            // Only a file URL's first segment is normalized, turning "C|" into "C:".
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.path_.push_back(buffer_);
          }
          buffer_.clear();
          // At most one of these two matches, since the current byte is either '?' or '#'.
          if (!eof() && c() == '?') {
            begin_query();
          }
          if (!eof() && c() == '#') {
            begin_fragment();
          }
        } else {
          const char byte = static_cast<char>(c());
          // Each byte is encoded with the path set as it arrives; dot-segment checks see the
          // encoded text, hence the "%2e" forms.
          detail::percent_encode_append(buffer_, std::string_view(&byte, 1), EncodeSet::Path);
        }
        break;
      }

      // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
      case State::OpaquePath:
        if (!eof() && c() == '?') {
          begin_query();
        } else if (!eof() && c() == '#') {
          begin_fragment();
        } else if (!eof() && c() == ' ') {
          // A space right before the query or fragment would be lost to
          // trailing-space stripping when the URL is read back.
          const std::string_view rest = remaining();
          if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) {
            *url_.opaque_path_ += "%20";
          } else {
            url_.opaque_path_->push_back(' ');
          }
        } else if (!eof()) {
          const char byte = static_cast<char>(c());
          // Other bytes use only the C0 control set.
          detail::percent_encode_append(*url_.opaque_path_, std::string_view(&byte, 1), EncodeSet::C0Control);
        }
        break;

      // https://url.spec.whatwg.org/#query-state
      case State::Query:
        // The query is buffered and encoded in one call at '#' or EOF. Every later '?' stays part
        // of it.
        if (eof() || c() == '#') {
          detail::percent_encode_append(*url_.query_, buffer_,
                                        special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (!eof()) {
            begin_fragment();
          }
        } else {
          buffer_.push_back(static_cast<char>(c()));
        }
        break;

      // https://url.spec.whatwg.org/#fragment-state
      case State::Fragment:
        // Everything up to EOF, including further '#', belongs to the fragment.
        if (!eof()) {
          const char byte = static_cast<char>(c());
          detail::percent_encode_append(*url_.fragment_, std::string_view(&byte, 1), EncodeSet::Fragment);
        }
        break;
    }
    // Stops after the state handling the EOF position. A state that rewinds there gets one more
    // pass at EOF.
    if (eof()) break;
  }
  return std::move(url_);
}

// https://url.spec.whatwg.org/#concept-url-parser: the basic URL parser
// without a blob URL entry.
Result<Url, UrlError> Url::parse(std::string_view raw_input, const Url* base) {
  // The standard's input is a string of scalar values; ill-formed UTF-8 is
  // read the way a UTF-8 decoder would, with U+FFFD.
  const std::string scrubbed = detail::utf8_scrub(raw_input);
  // Strips leading and trailing bytes 0x00 to 0x20 only; inner spaces stay.
  std::string_view trimmed = scrubbed;
  while (!trimmed.empty() && is_c0_control_or_space(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && is_c0_control_or_space(static_cast<unsigned char>(trimmed.back()))) {
    trimmed.remove_suffix(1);
  }
  std::string input;
  input.reserve(trimmed.size());
  for (char ch : trimmed) {
    if (ch != '\t' && ch != '\n' && ch != '\r') input.push_back(ch);
  }
  Parser parser(std::move(input), base);
  auto url = parser.run();
  // Every parse failure maps to UrlError::Invalid.
  if (!url) return err(UrlError::Invalid);
  return std::move(*url);
}

// https://url.spec.whatwg.org/#is-special
bool Url::is_special() const { return scheme_is_special(scheme_); }

// https://url.spec.whatwg.org/#url-path-serializer
std::string Url::path() const {
  // An opaque path is returned verbatim. Otherwise each segment gets a leading '/', and an empty
  // segment list gives "".
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const std::string& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// https://url.spec.whatwg.org/#concept-url-serializer
std::string Url::href(bool exclude_fragment) const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_) {
    out += "//";
    // "@" appears only when the username or password is non-empty; ":" only with a password.
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += *host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  }
  // Without this, a path whose first segment is empty would read back as an
  // authority.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += path();
  if (query_) {
    out.push_back('?');
    out += *query_;
  }
  if (!exclude_fragment && fragment_) {
    out.push_back('#');
    out += *fragment_;
  }
  return out;
}

Url Url::with_root_path() const {
  Url copy = *this;
  // The path becomes a single empty segment, serialized as "/". Query and fragment stay; an opaque
  // path is left as is.
  if (!copy.opaque_path_) copy.path_.assign(1, std::string());
  return copy;
}

// https://url.spec.whatwg.org/#dom-url-protocol
std::string Url::protocol() const { return scheme_ + ":"; }

// https://url.spec.whatwg.org/#dom-url-host
std::string Url::host_getter() const {
  if (!host_) return std::string();
  // The port is unset when it equals the default, so it shows only when non-default.
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

// https://url.spec.whatwg.org/#dom-url-hostname
std::string Url::hostname() const { return host_.value_or(std::string()); }

// https://url.spec.whatwg.org/#dom-url-port
std::string Url::port_getter() const { return port_ ? std::to_string(*port_) : std::string(); }

// https://url.spec.whatwg.org/#dom-url-pathname
std::string Url::pathname() const { return path(); }

// https://url.spec.whatwg.org/#dom-url-search
std::string Url::search() const {
  // A query of "" yields "", the same as no query.
  if (!query_ || query_->empty()) return std::string();
  return "?" + *query_;
}

// https://url.spec.whatwg.org/#dom-url-hash
std::string Url::hash() const {
  // A fragment of "" yields "", the same as no fragment.
  if (!fragment_ || fragment_->empty()) return std::string();
  return "#" + *fragment_;
}

// https://url.spec.whatwg.org/#concept-url-origin, serialized
// (https://html.spec.whatwg.org/multipage/browsers.html#ascii-serialisation-of-an-origin).
// Opaque origins serialize as "null".
std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The blob's path is parsed as a URL without a base, and only an http or https result lends
    // its origin.
    auto path_url = Url::parse(path());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) return path_url->origin();
    return "null";
  }
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    std::string out = scheme_ + "://" + host_.value_or(std::string());
    if (port_) {
      // Two appends rather than ":" + text, which makes GCC 12 warn of an
      // overlap inside basic_string's insert that cannot happen.
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  return "null";
}

}  // namespace shell::url
