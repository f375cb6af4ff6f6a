#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "app_config.h"
#include "settings_values.h"

namespace main_ {
namespace {

// The settings thread's start routine and what it hands back.
struct SettingsJob {
  const SettingsBuilder* builder = nullptr;
  shell::StartPageAssets assets;
  std::optional<shell::Result<ShellContext, SettingsError>> result;
  std::string failure;
};

void* run_settings_job(void* arg) {
  auto* job = static_cast<SettingsJob*>(arg);
  // The name is only for debuggers and may be refused; nothing depends on it.
  (void)pthread_setname_np(pthread_self(), "qv-settings");
  // std::bad_alloc is not caught: running out of memory here ends the
  // process like anywhere else.
  try {
    job->result.emplace((*job->builder)(std::move(job->assets)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

struct ThreadAttr {
  pthread_attr_t attr;
  int init_error;
  ThreadAttr() : init_error(pthread_attr_init(&attr)) {}
  ~ThreadAttr() {
    if (init_error == 0) pthread_attr_destroy(&attr);
  }
  ThreadAttr(const ThreadAttr&) = delete;
  ThreadAttr& operator=(const ThreadAttr&) = delete;
};

}  // namespace

std::string_view describe(SettingsError error) {
  switch (error) {
    case SettingsError::VersionInvalid:
      return "the product version is not a semantic version";
  }
  return "unknown settings error";
}

std::string local_csp() {
  std::string csp(settings_values::LOCAL_CSP_BASE);
  csp += ' ';
  csp += shell::local_origin::IPC_ORIGIN;
  csp += ' ';
  csp += app_config::APP_ORIGIN;
  return csp;
}

shell::Result<ShellContext, SettingsError> inner(shell::StartPageAssets assets) {
  namespace sv = settings_values;
  ShellContext context;
  ShellSettings& s = context.settings;
  s.product_name = std::string(sv::PRODUCT_NAME);
  s.product_version = std::string(sv::PRODUCT_VERSION);
  s.bundle_identifier = std::string(sv::BUNDLE_IDENTIFIER);
  s.executable_name = std::string(sv::EXECUTABLE_NAME);
  s.local_csp = local_csp();
  s.frontend_dir = std::string(sv::FRONTEND_DIR);
  s.bundle_icons.assign(sv::BUNDLE_ICONS.begin(), sv::BUNDLE_ICONS.end());

  nlohmann::json schemes = nlohmann::json::array();
  for (auto scheme : sv::DEEP_LINK_SCHEMES) schemes.push_back(std::string(scheme));
  nlohmann::json desktop = nlohmann::json::object();
  desktop["schemes"] = std::move(schemes);
  nlohmann::json deep_link = nlohmann::json::object();
  deep_link["desktop"] = std::move(desktop);
  s.plugin_settings["deep-link"] = std::move(deep_link);

  nlohmann::json endpoints = nlohmann::json::array();
  for (auto endpoint : sv::UPDATER_ENDPOINTS) endpoints.push_back(std::string(endpoint));
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(sv::UPDATER_PUBKEY);
  s.plugin_settings["updater"] = std::move(updater);

  context.assets = std::make_unique<shell::StartPageAssets>(std::move(assets));

  auto version = shell::updater::parse_semver(sv::PRODUCT_VERSION);
  if (!version) return shell::err(SettingsError::VersionInvalid);
  context.package = PackageInfo{
      .name = std::string(sv::PRODUCT_NAME),
      .version = std::move(version).value(),
      .authors = "",
      .description = "",
      .package_name = std::string(sv::EXECUTABLE_NAME),
  };
  context.access = AccessControl{};

  s.window_icon = WindowIcon{WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, std::span<const std::uint8_t>(WINDOW_ICON_RGBA)};
  return context;
}

shell::Result<ShellContext, SettingsThreadFailure> build_settings(shell::StartPageAssets assets,
                                                                  const SettingsBuilder& builder,
                                                                  const ThreadStarter& start_thread) {
  using Kind = SettingsThreadFailure::Kind;
  ThreadAttr attr;
  if (attr.init_error != 0) return shell::err(SettingsThreadFailure{Kind::ThreadNotStarted, attr.init_error, {}});
  if (int e = pthread_attr_setstacksize(&attr.attr, SETTINGS_THREAD_STACK_SIZE); e != 0) {
    return shell::err(SettingsThreadFailure{Kind::ThreadNotStarted, e, {}});
  }
  SettingsJob job;
  job.builder = &builder;
  job.assets = std::move(assets);
  pthread_t thread{};
  if (int e = start_thread(&thread, &attr.attr, run_settings_job, &job); e != 0) {
    return shell::err(SettingsThreadFailure{Kind::ThreadNotStarted, e, {}});
  }
  // The job lives on this stack, so the thread must be joined whatever it did.
  if (int e = pthread_join(thread, nullptr); e != 0) {
    return shell::err(SettingsThreadFailure{Kind::BuilderFailed, e, "the settings thread could not be joined"});
  }
  if (!job.result) return shell::err(SettingsThreadFailure{Kind::BuilderFailed, 0, std::move(job.failure)});
  if (!job.result->ok()) {
    return shell::err(SettingsThreadFailure{Kind::BuilderFailed, 0, std::string(describe(job.result->error()))});
  }
  return std::move(*job.result).value();
}

void exit_for(const SettingsThreadFailure& failure) {
  if (failure.kind == SettingsThreadFailure::Kind::ThreadNotStarted) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(failure.error_number));
    std::fflush(stderr);
    std::abort();
  }
  // Exactly one line, whatever the message holds.
  std::string line = "failed to create the generated settings: " + failure.message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::exit(101);
}

shell::RunConfig run_config(ShellContext context) {
  const ShellSettings& s = context.settings;
  shell::RunConfig config;
  config.product_name = s.product_name.value_or("");
  config.product_version = context.package.version;
  config.bundle_identifier = s.bundle_identifier;
  config.bundle_folder_name = s.product_name.value_or("");
  // Each service reads only its own entry, as the record lays them out.
  const nlohmann::json& deep_link = s.plugin_settings.at("deep-link");
  for (const auto& scheme : deep_link.at("desktop").at("schemes")) {
    config.deep_link_schemes.push_back(scheme.get<std::string>());
  }
  const nlohmann::json& updater = s.plugin_settings.at("updater");
  for (const auto& endpoint : updater.at("endpoints")) config.update_endpoints.push_back(endpoint.get<std::string>());
  config.update_pubkey = updater.at("pubkey").get<std::string>();
  config.window_icon_rgba.assign(s.window_icon.rgba.begin(), s.window_icon.rgba.end());
  // The handler is copied around by the backend, so the table it serves is
  // shared; it is read-only, so any thread may serve from it.
  std::shared_ptr<const shell::StartPageAssets> assets = std::move(context.assets);
  config.serve_local = [assets, csp = s.local_csp.value_or("")](std::string_view path) {
    shell::local_origin::Response r =
        shell::local_origin::respond(path, *assets, csp, shell::local_origin::secure_random_u64);
    return shell::LocalResponse{r.status, std::move(r.media_type), std::move(r.headers), std::move(r.body)};
  };
  return config;
}

ShellContext settings_or_exit(shell::StartPageAssets assets) {
  auto context = build_settings(std::move(assets));
  if (!context) exit_for(context.error());
  return std::move(context).value();
}

}  // namespace main_
