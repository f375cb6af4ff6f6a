// The navigation policy: what becomes of a URL that the main window's web
// view is about to show, and the free file name for a download.
//
// `route` and `may_be_a_frame` look at the URL alone (never at the frame, the
// kind of navigation or the page that asks). Schemes, hosts and paths are
// compared byte for byte with whole literals: the URL parser has already
// lowered the scheme and the host of http(s) URLs, so a subdomain, a suffix
// or a trailing dot is a different host, the port never matters, and the
// path is case-sensitive.
//
// A blob: URL is judged by the origin that it carries: the app origin's own
// blobs stay, any other is refused (a browser could not open it). data: and
// about: URLs stay.
//
// Pure functions, no state; the window hooks call them on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "shell/url.h"

namespace navigation {

// The web view may load the URL.
struct Stay {
  friend bool operator==(const Stay&, const Stay&) = default;
};
// Hand `url` to the system's default handler instead of loading it.
struct Browser {
  shell::url::Url url;
  friend bool operator==(const Browser&, const Browser&) = default;
};
// Start the desktop Google sign-in instead.
struct SignIn {
  friend bool operator==(const SignIn&, const SignIn&) = default;
};
// Refuse, without any message.
struct Block {
  friend bool operator==(const Block&, const Block&) = default;
};

// The policy's verdict on one URL.
using Route = std::variant<Stay, Browser, SignIn, Block>;

// The path on the app host that the editor hand-off loads to send the app
// origin's root (with the page's hash route) to the default browser.
inline constexpr std::string_view OPEN_IN_BROWSER_PATH = "/__open-in-browser";

// The verdict on `url`. Only a Browser verdict allocates (its copy of the URL).
[[nodiscard]] Route route(const shell::url::Url& url);

// Whether a load of `url` may be that of a frame inside the app page: any http
// or https URL except the open-in-browser path, whatever its host, and any
// blob: URL (a frame may show its own origin's blobs; the main frame's
// document is judged again when its response arrives).
[[nodiscard]] bool may_be_a_frame(const shell::url::Url& url);

// Tells whether a candidate path is already taken.
using TakenTest = std::function<bool(const std::filesystem::path&)>;

// The first path in `folder` that `taken` calls free, named after the last
// component of `suggested`: "report.pdf", then "report (1).pdf",
// "report (2).pdf", ... (the counter goes before the last dot; a name whose
// only dot is its first character is all stem; a name ending in a dot keeps
// the dot after the counter). A suggestion without a final file name (empty,
// a root, ending in "..") is named "download". Invalid UTF-8 in the name
// becomes U+FFFD. The folder of `suggested` is never used, so the result
// always lies directly in `folder`.
//
// nullopt only when every numbered candidate up to the largest signed 32-bit
// counter is taken: rather than wrap the counter round or hand back a taken
// path (which the download would overwrite), the caller gets no path.
[[nodiscard]] std::optional<std::filesystem::path> free_path(const std::filesystem::path& folder,
                                                             const std::filesystem::path& suggested,
                                                             const TakenTest& taken);

// free_path with the counter starting at `first_counter` instead of 0, so
// that a test can reach the top of the counter's range.
[[nodiscard]] std::optional<std::filesystem::path> free_path_from_for_testing(const std::filesystem::path& folder,
                                                                              const std::filesystem::path& suggested,
                                                                              const TakenTest& taken,
                                                                              std::int32_t first_counter);

}  // namespace navigation
