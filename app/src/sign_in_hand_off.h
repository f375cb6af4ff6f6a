// The desktop sign-in as the shell drives it: the start from the page-load
// hook, the sign-in link that comes back through the custom URL scheme, and
// the main window sent to the finish page. The state lives in
// sign_in::GoogleSignIn; nothing here keeps any. Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "sign_in.h"

namespace main_ {

// Starts an attempt and opens its desktop sign-in page in the browser; does
// nothing when the start is ignored.
void start_google_sign_in(shell::App& app);

// Checks `link` against the attempt in flight; on a match restores, focuses
// and sends the main window to the finish page. A link that does not match,
// or a missing main window, changes nothing on screen.
void finish_google_sign_in(shell::App& app, const shell::url::Url& link);

// Reads one deep-link payload: the JSON text of an array of URL strings and
// nothing else. Nothing when any part of it does not read so (not JSON, not
// exactly one array, an element that is not a string or not a URL).
// The payload comes from other processes and is untrusted.
[[nodiscard]] std::optional<std::vector<shell::url::Url>> read_deep_link_payload(std::string_view payload);

// The deep-link service's listener: every URL of a readable payload goes to
// finish_google_sign_in, in order; an unreadable payload is ignored whole.
void deep_link_listener(shell::App& app, const std::string& payload);

}  // namespace main_
