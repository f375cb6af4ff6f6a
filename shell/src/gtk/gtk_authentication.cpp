// Servers' credential challenges (HTTP authentication): the web view's own
// prompt shows only where the window's hook allows it. A prompt drawn over
// the application is the application asking, so a challenge from anywhere
// else is declined without one.
#include <optional>
#include <string>

#include "gtk_internal.h"

namespace shell::gtk {

namespace {

// The origin that challenges, as a URL with the path "/"; none when WebKit
// cannot tell it or it does not parse.
std::optional<url::Url> challenge_origin(WebKitAuthenticationRequest* request) {
  const GOwned<WebKitSecurityOrigin, webkit_security_origin_unref> origin(
      webkit_authentication_request_get_security_origin(request));
  if (!origin) return std::nullopt;
  const GCharPtr text(webkit_security_origin_to_string(origin.get()));
  if (!text) return std::nullopt;
  auto parsed = url::Url::parse(std::string(text.get()) + "/");
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

gboolean GtkWebWindow::on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  auto keep = self->shared_from_this();
  // A proxy's challenge comes from the user's own proxy: its prompt shows.
  // Without a hook the web view does as it would on its own.
  if (webkit_authentication_request_is_for_proxy(request) || !self->description_.authentication_hook) return FALSE;
  const auto origin = challenge_origin(request);
  if (origin && self->description_.authentication_hook(*origin)) return FALSE;  // the web view's prompt
  // Declined by going on without credentials, not by cancelling: a cancel
  // fails the load, while this lets the server's own answer to the
  // challenge arrive, so a page load is judged by its response like any
  // other and a frame shows what the server sent.
  webkit_authentication_request_authenticate(request, nullptr);
  return TRUE;
}

}  // namespace shell::gtk
