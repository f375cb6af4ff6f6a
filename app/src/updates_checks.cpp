// The update checks: the periodic and on-demand update threads, one check
// from start to end, and one update attempt on the update client.
#include <cstdlib>

#include "seams.h"
#include "shell/threads.h"
#include "updates.h"

namespace updates {

namespace {

namespace su = shell::updater;

// Starts a detached update thread, or ends the program with the system's
// reason.
void spawn(shell::App& app, std::function<void()> body) {
  std::function<void()> guarded = [body = std::move(body)] {
    // The attempt turns its own exceptions into a failed check
    // (install_update); anything else thrown here ends this thread only,
    // never the program.
    try {
      body();
    } catch (...) {
    }
  };
  const int error_number = seams::start_thread(app, seams::Thread::Update, std::move(guarded));
  if (error_number != 0) {
    shell::threads::report_spawn_failure(error_number);
    std::abort();
  }
}

void periodic_thread(shell::App& app) {
  for (;;) {
    bool start_check = false;
    {
      auto checks = required_state<Updates>(app).checks.lock();
      if (checks->stage.is<Stage::Idle>()) {
        checks->stage = Stage::Checking{};
        start_check = true;
      }
    }
    // Otherwise an on-demand check runs (it reports itself) or an update
    // waits; this turn runs nothing and does not wait for that check.
    if (start_check) run_check(app);
    {
      auto checks = required_state<Updates>(app).checks.lock();
      if (checks->stage.is<Stage::Ready>()) return;
    }
    if (!seams::sleep(app, seams::Thread::Update, PERIOD)) return;
  }
}

// The attempt itself; install_update turns whatever it throws into a failure.
Outcome attempt(shell::App& app, Updates& updates) {
  auto client = seams::update_client(app);
  if (!client.ok()) return shell::err(client.error());

  auto found = (*client)->check_release();
  if (!found.ok()) return shell::err(found.error());
  if (!found->has_value()) return std::optional<std::string>();
  const su::Release& release = **found;

  {
    auto checks = updates.checks.lock();
    checks->stage = Stage::Downloading{release.version};
  }
  updates.refresh();

  // No progress is shown anywhere: the item reads "Downloading…" throughout.
  const auto ignore_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
  const auto ignore_complete = [] {};
  {
    auto archive = (*client)->download_archive(release, ignore_chunk, ignore_complete);
    if (!archive.ok()) return shell::err(archive.error());
    auto installed = (*client)->install_bundle(release, *archive);
    if (!installed.ok()) return shell::err(installed.error());
  }
  return std::optional<std::string>(release.version);
}

}  // namespace

// The update threads keep a reference to the application, which lives until
// the process ends.
void keep_current(shell::App& app) {
  spawn(app, [&app] { periodic_thread(app); });
}

void check_now(shell::App& app) {
  // The setup step registers the state before the first menu event, so a
  // menu event without it is a fault of the program: required_state stops it.
  Updates& updates = required_state<Updates>(app);
  enum class Next { Nothing, Check, Offer } next = Next::Nothing;
  std::string version;
  {
    auto checks = updates.checks.lock();
    std::visit(
        [&](const auto& stage) {
          using S = std::decay_t<decltype(stage)>;
          if constexpr (std::is_same_v<S, Stage::Idle>) {
            checks->stage = Stage::Checking{};
            checks->asked = true;
            next = Next::Check;
          } else if constexpr (std::is_same_v<S, Stage::Ready>) {
            version = stage.version;
            next = Next::Offer;
          } else {
            // The running check reports its outcome.
            checks->asked = true;
          }
        },
        checks->stage.value);
  }
  switch (next) {
    case Next::Check:
      spawn(app, [&app] { run_check(app); });
      break;
    case Next::Offer:
      offer_restart(app, version);
      break;
    case Next::Nothing:
      break;
  }
}

void run_check(shell::App& app) {
  Updates& updates = required_state<Updates>(app);
  updates.refresh();
  // The attempt runs to its end on this thread: the update client's calls
  // block their caller. No lock is held meanwhile; it takes `checks` itself once.
  Outcome outcome = install_update(app, updates);
  bool asked = false;
  {
    auto checks = updates.checks.lock();
    if (outcome.ok() && outcome->has_value()) {
      checks->stage = Stage::Ready{**outcome};
    } else {
      checks->stage = Stage::Idle{};
    }
    asked = std::exchange(checks->asked, false);
  }
  updates.refresh();

  if (outcome.ok() && outcome->has_value()) {
    // An installed update is offered whether or not anyone asked.
    offer_restart(app, **outcome);
    return;
  }
  // A check nobody asked for shows itself only in the item's text.
  if (!asked) return;
  if (outcome.ok()) {
    const std::string running = su::canonical_text(app.config().product_version);
    tell(app, UP_TO_DATE_TITLE, "Quorvantel " + running + " is the newest version.", shell::AlertKind::Info);
  } else {
    // One fixed text for every failure; the failure itself is not shown.
    tell(app, CHECK_FAILED_TITLE, std::string(CHECK_FAILED_MESSAGE), shell::AlertKind::Warning);
  }
}

Outcome install_update(shell::App& app, Updates& updates) {
  // Whatever a server sends, the attempt ends with an outcome: an exception
  // escaping an update thread would end the whole program.
  try {
    return attempt(app, updates);
  } catch (...) {
    return shell::err(su::UpdateError::Internal);
  }
}

}  // namespace updates
