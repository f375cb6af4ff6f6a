/*
 * Turns the compiled settings record into the shell's context, and that context into a run
 * configuration. `build_settings` runs the builder on its own pthread with a set stack size and
 * joins it. It turns a failed start, a thrown exception or a builder error into a
 * SettingsThreadFailure, which `exit_for` reports before ending the process. `from_record` writes
 * the deep-link schemes, updater endpoints and key as JSON under per-service entries. `run_config`
 * reads them back through `entry_at` and `text_list`, so both must agree on that layout.
 */
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>

#include "compiled_settings.h"

namespace main_ {
namespace {

// The value at `path` within one service's entry of `plugin_settings`, or
// nothing when the entry or a step of the path is missing.
const nlohmann::json* entry_at(const std::map<std::string, nlohmann::json>& plugins, const std::string& service,
                               std::initializer_list<const char*> path) {
  const auto entry = plugins.find(service);
  if (entry == plugins.end()) return nullptr;
  const nlohmann::json* at = &entry->second;
  // Each key descends one level. A step through a non-object fails rather than searching an array
  // or scalar: {"desktop", "schemes"} on the deep-link entry reaches its schemes array.
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    const auto next = at->find(key);
    if (next == at->end()) return nullptr;
    at = &*next;
  }
  return at;
}

// All or nothing: a missing list, a non-array or any non-string item fails the whole list, so no
// partial list reaches the configuration.
shell::Result<std::vector<std::string>, SettingsError> text_list(const nlohmann::json* list) {
  if (list == nullptr || !list->is_array()) return shell::err(SettingsError::ServiceSettingsInvalid);
  std::vector<std::string> texts;
  for (const nlohmann::json& item : *list) {
    if (!item.is_string()) return shell::err(SettingsError::ServiceSettingsInvalid);
    texts.push_back(item.get_ref<const std::string&>());
  }
  return texts;
}

// The settings thread's start routine and what it hands back.
struct SettingsJob {
  // The caller's builder, which outlives the thread because build_settings joins before it
  // returns.
  const SettingsBuilder* builder = nullptr;
  shell::StartPageAssets assets;
  // Stays empty when the builder threw; `failure` then holds the message.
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
  // The init result is kept so that the destructor destroys only an attribute object that was
  // initialised.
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
    case SettingsError::ServiceSettingsInvalid:
      return "a service's entry of the settings is missing or has another shape";
  }
  // A value outside the enumerators falls through the switch to this text.
  return "unknown settings error";
}

std::string local_csp(const compiled_settings::Record& record) {
  // The base, then the IPC origin, then the record's app origin, each after one space.
  std::string csp(record.local_csp_base);
  csp += ' ';
  csp += shell::local_origin::IPC_ORIGIN;
  csp += ' ';
  csp += record.app_origin;
  return csp;
}

shell::Result<ShellContext, SettingsError> from_record(const compiled_settings::Record& record,
                                                       shell::StartPageAssets assets) {
  const auto texts = [](std::span<const std::string_view> list) {
    nlohmann::json array = nlohmann::json::array();
    for (std::string_view text : list) array.push_back(std::string(text));
    return array;
  };
  ShellContext context;
  ShellSettings& s = context.settings;
  s.product_name = std::string(record.product_name);
  s.product_version = std::string(record.product_version);
  s.bundle_identifier = std::string(record.bundle_identifier);
  s.executable_name = std::string(record.executable_name);
  s.local_csp = local_csp(record);
  s.frontend_dir = std::string(record.frontend_dir);
  s.bundle_icons.assign(record.bundle_icons.begin(), record.bundle_icons.end());

  s.plugin_settings["deep-link"] = {{"desktop", {{"schemes", texts(record.deep_link_schemes)}}}};
  s.plugin_settings["updater"] = {{"endpoints", texts(record.updater_endpoints)},
                                  {"pubkey", std::string(record.updater_pubkey)}};

  context.assets = std::make_unique<shell::StartPageAssets>(std::move(assets));

  // The version is parsed after the settings are filled. If it is not semver, VersionInvalid is
  // returned and the whole context, assets included, is dropped.
  auto version = shell::updater::parse_semver(record.product_version);
  if (!version) return shell::err(SettingsError::VersionInvalid);
  context.package = PackageInfo{
      .name = std::string(record.product_name),
      .version = std::move(version).value(),
      .authors = "",
      .description = "",
      .package_name = std::string(record.executable_name),
  };
  context.access = AccessControl{};

  // The span views WINDOW_ICON_RGBA without copying it, so that table must outlive the context.
  s.window_icon = WindowIcon{WINDOW_ICON_SIZE, WINDOW_ICON_SIZE, std::span<const std::uint8_t>(WINDOW_ICON_RGBA)};
  return context;
}

shell::Result<ShellContext, SettingsError> inner(shell::StartPageAssets assets) {
  return from_record(compiled_settings::RECORD, std::move(assets));
}

shell::Result<ShellContext, SettingsThreadFailure> build_settings(shell::StartPageAssets assets,
                                                                  const SettingsBuilder& builder,
                                                                  const ThreadStarter& start_thread) {
  using Kind = SettingsThreadFailure::Kind;
  ThreadAttr attr;
  // A failed attribute init or stack-size setting counts as ThreadNotStarted with its error
  // number, like a failed start.
  if (attr.init_error != 0) return shell::err(SettingsThreadFailure{Kind::ThreadNotStarted, attr.init_error, {}});
  if (int e = pthread_attr_setstacksize(&attr.attr, SETTINGS_THREAD_STACK_SIZE); e != 0) {
    return shell::err(SettingsThreadFailure{Kind::ThreadNotStarted, e, {}});
  }
  SettingsJob job;
  job.builder = &builder;
  job.assets = std::move(assets);
  pthread_t thread{};
  // Called with pthread_create's arguments in order; a nonzero result is kept as the error number.
  if (int e = start_thread(&thread, &attr.attr, run_settings_job, &job); e != 0) {
    return shell::err(SettingsThreadFailure{Kind::ThreadNotStarted, e, {}});
  }
  // The job lives on this stack, so the thread must be joined whatever it did.
  if (int e = pthread_join(thread, nullptr); e != 0) {
    return shell::err(SettingsThreadFailure{Kind::BuilderFailed, e, "the settings thread could not be joined"});
  }
  // No result means the builder threw, so the exception text becomes the message with error number
  // 0.
  if (!job.result) return shell::err(SettingsThreadFailure{Kind::BuilderFailed, 0, std::move(job.failure)});
  if (!job.result->ok()) {
    // A builder that returned an error gets its describe() text, also with error number 0, so only
    // start and join failures carry an error number.
    return shell::err(SettingsThreadFailure{Kind::BuilderFailed, 0, std::string(describe(job.result->error()))});
  }
  return std::move(*job.result).value();
}

void exit_for(const SettingsThreadFailure& failure) {
  if (failure.kind == SettingsThreadFailure::Kind::ThreadNotStarted) {
    // Aborts with the 8 MiB stack message whichever step failed: attribute init, stack size or
    // start.
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(failure.error_number));
    std::fflush(stderr);
    std::abort();
  }
  // Exactly one line, whatever the message holds.
  std::string line = "failed to create the generated settings: " + failure.message;
  for (char& c : line) {
    // A message "bad\nvalue" prints as "bad value".
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Status 101 for a builder or join failure, apart from the abort of a failed start.
  std::exit(101);
}

shell::Result<shell::RunConfig, SettingsError> run_config(ShellContext context) {
  const ShellSettings& s = context.settings;
  shell::RunConfig config;
  config.product_name = s.product_name.value_or("");
  config.product_version = context.package.version;
  config.bundle_identifier = s.bundle_identifier;
  config.bundle_folder_name = s.product_name.value_or("");
  // Each service reads only its own entry, as the record lays them out.
  auto schemes = text_list(entry_at(s.plugin_settings, "deep-link", {"desktop", "schemes"}));
  if (!schemes) return shell::err(schemes.error());
  config.deep_link_schemes = std::move(schemes).value();
  auto endpoints = text_list(entry_at(s.plugin_settings, "updater", {"endpoints"}));
  if (!endpoints) return shell::err(endpoints.error());
  config.update_endpoints = std::move(endpoints).value();
  const nlohmann::json* pubkey = entry_at(s.plugin_settings, "updater", {"pubkey"});
  if (pubkey == nullptr || !pubkey->is_string()) return shell::err(SettingsError::ServiceSettingsInvalid);
  config.update_pubkey = pubkey->get_ref<const std::string&>();
  config.window_icon_rgba.assign(s.window_icon.rgba.begin(), s.window_icon.rgba.end());
  // The handler is copied around by the backend, so the table it serves is
  // shared; it is read-only, so any thread may serve from it.
  std::shared_ptr<const shell::StartPageAssets> assets = std::move(context.assets);
  // The handler owns a share of the assets and a copy of the CSP, so it stays valid after the
  // context is gone.
  config.serve_local = [assets, csp = s.local_csp.value_or("")](std::string_view path) {
    return shell::local_origin::respond(path, *assets, csp, shell::local_origin::secure_random_u64);
  };
  return config;
}

ShellContext settings_or_exit(shell::StartPageAssets assets) {
  // Either returns the context or never returns, since exit_for aborts or exits.
  auto context = build_settings(std::move(assets));
  if (!context) exit_for(context.error());
  return std::move(context).value();
}

}  // namespace main_
