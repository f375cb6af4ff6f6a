// Which update endpoints the update client takes. The release manifest is
// not signed (only the archive is), so a manifest fetched in the clear could
// be swapped on the way; the client therefore speaks https alone, and the
// shell refuses any other endpoint when the client is registered.
#include "shell/internal/updater.h"
#include "shell/url.h"

namespace shell::updater {

Result<void, UpdateError> check_endpoint(std::string_view endpoint) {
  auto parsed = url::Url::parse(endpoint);
  if (!parsed) return err(UpdateError::InvalidEndpoint);
  if (parsed->scheme() != "https") return err(UpdateError::InsecureEndpoint);
  return {};
}

}  // namespace shell::updater
