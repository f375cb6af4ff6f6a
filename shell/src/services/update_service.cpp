/*
 * Builds an update client from the application's run configuration by copying endpoints, public
 * key, current version and executable path into the options. The bundle folder name is copied only
 * when it is non-empty.
 */
#include "shell/update_service.h"

#include <utility>

namespace shell {

Result<std::unique_ptr<updater::UpdateClient>, updater::UpdateError> update_client(App& app) {
  const RunConfig& config = app.config();
  updater::ClientOptions options;
  options.endpoints = config.update_endpoints;
  options.pubkey = config.update_pubkey;
  options.current_version = config.product_version;
  options.executable_path = app.executable_path();
  if (!config.bundle_folder_name.empty()) options.bundle_folder_name = config.bundle_folder_name;
  options.tls_trust_file_for_testing = config.tls_trust_file_for_testing;
  return updater::UpdateClient::create(std::move(options));
}

}  // namespace shell
