#include "navigation.h"

#include "compiled_settings.h"

#include <limits>
#include <string>
#include <string_view>

#include "shell/local_origin.h"

namespace navigation {

namespace {

using shell::url::Url;

constexpr std::string_view OAUTH_CALLBACK_PATH = "/v1/oauth_callback";
constexpr std::string_view DEFAULT_STEM = "download";

constexpr const compiled_settings::Record& SETTINGS = compiled_settings::RECORD;

bool host_is(const Url& url, std::string_view host) { return url.host().has_value() && *url.host() == host; }

Route route_https(const Url& url) {
  if (host_is(url, SETTINGS.google_accounts_host)) {
    return SignIn{};
  }
  if (host_is(url, SETTINGS.sign_in_provider_host) && url.path() == OAUTH_CALLBACK_PATH) {
    return Stay{};
  }
  if (host_is(url, SETTINGS.stripe_checkout_host) || host_is(url, SETTINGS.stripe_billing_host)) {
    return Stay{};
  }
  if (host_is(url, SETTINGS.app_host) && url.path() == OPEN_IN_BROWSER_PATH) {
    // The browser gets the app origin's root with the same query and hash
    // route, so the page the editor hand-off asked for opens there.
    return Browser{url.with_root_path()};
  }
  if (host_is(url, SETTINGS.apple_id_host) || host_is(url, SETTINGS.app_host)) {
    return Stay{};
  }
  return Browser{url};
}

// The last component of `path` the way a file name is meant: "." pieces and
// empty pieces (repeated or trailing separators) are skipped; nothing when
// the path is empty, a root, or ends in "..".
std::optional<std::string> final_file_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::optional<std::string> last;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string_view piece(text.data() + start, end - start);
    if (!piece.empty() && piece != ".") {
      last = std::string(piece);
    }
    start = end + 1;
  }
  if (!last || *last == "..") {
    return std::nullopt;
  }
  return last;
}

}  // namespace

Route route(const Url& url) {
  const std::string& scheme = url.scheme();
  if (scheme == "blob") {
    // A blob: document belongs to the origin it carries, not to whichever
    // page asked for it, and the window shows no address: only the app
    // origin's own blobs stay. Any other cannot be handed to a browser (it
    // lives in this web view alone), so it is refused.
    return url.origin() == SETTINGS.app_origin ? Route{Stay{}} : Route{Block{}};
  }
  if (scheme == "data" || scheme == "about") {
    // WebKit itself refuses top-level data: navigations that pages start.
    return Stay{};
  }
  if (scheme == shell::local_origin::SCHEME) {
    return Stay{};
  }
  if (scheme == "http") {
    // No http host alias of the local origin is kept in the window: this
    // shell serves its local origin under its own scheme only, nothing of
    // ours answers at http://qvlocal.localhost, and GLib resolves every
    // *.localhost name to the loopback address, so such a URL would show
    // whatever any local process serves there. It goes to the browser like
    // any other http URL.
    return Browser{url};
  }
  if (scheme == "mailto") {
    return Browser{url};
  }
  if (scheme == "https") {
    return route_https(url);
  }
  return Block{};
}

bool may_be_a_frame(const Url& url) {
  if (url.scheme() == "blob") return true;
  return (url.scheme() == "http" || url.scheme() == "https") && url.path() != OPEN_IN_BROWSER_PATH;
}

std::optional<std::filesystem::path> free_path(const std::filesystem::path& folder,
                                               const std::filesystem::path& suggested, const TakenTest& taken) {
  return free_path_from_for_testing(folder, suggested, taken, 0);
}

std::optional<std::filesystem::path> free_path_from_for_testing(const std::filesystem::path& folder,
                                                                const std::filesystem::path& suggested,
                                                                const TakenTest& taken,
                                                                std::int32_t first_counter) {
  std::string stem;
  std::string extension;  // with its dot, or empty
  if (const auto name = final_file_name(suggested)) {
    const std::size_t dot = name->rfind('.');
    // A dot at the very start (".env") makes a hidden name, not an extension.
    if (dot == std::string::npos || dot == 0) {
      stem = shell::url::utf8_lossy(*name);
    } else {
      stem = shell::url::utf8_lossy(std::string_view(*name).substr(0, dot));
      // Built by appending to the empty string: prepending "." to a
      // temporary, or assigning it, goes through basic_string's in-place
      // replace, where GCC 12 warns of an overlap that cannot happen.
      extension.push_back('.');
      extension += shell::url::utf8_lossy(std::string_view(*name).substr(dot + 1));
    }
  } else {
    stem = DEFAULT_STEM;
  }

  std::int32_t n = first_counter;
  auto candidate_for = [&](std::int32_t counter) {
    if (counter == 0) {
      return folder / (stem + extension);
    }
    return folder / (stem + " (" + std::to_string(counter) + ")" + extension);
  };
  std::filesystem::path candidate = candidate_for(n);
  while (taken(candidate)) {
    if (n == std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    ++n;
    candidate = candidate_for(n);
  }
  return candidate;
}

}  // namespace navigation
