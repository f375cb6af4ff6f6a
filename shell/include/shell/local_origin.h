// The shell's local origin: where the embedded start page is served.
#pragma once

#include <string_view>

namespace shell::local_origin {

// The scheme under which the web view loads the embedded start page, and the
// origin that relative start URLs ("index.html") resolve against.
inline constexpr std::string_view SCHEME = "qvlocal";
inline constexpr std::string_view ORIGIN = "qvlocal://localhost";

// The host name under which a shell may also serve the local origin over plain
// http. This backend registers a custom scheme instead and serves nothing
// under it; the navigation policy still keeps such URLs in the window.
inline constexpr std::string_view HOST_ALIAS = "qvlocal.localhost";

// The pseudo-origin of the shell's page bridge, named in the local pages'
// connect-src. No page bridge exists in this build, so nothing listens there.
inline constexpr std::string_view IPC_ORIGIN = "ipc://qvbridge.local";

}  // namespace shell::local_origin
