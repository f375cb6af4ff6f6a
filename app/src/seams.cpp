/*
 * Each wrapper looks up the registered Seams on every call and uses that member when it is set,
 * else the real behaviour. Members are checked one by one, so a test may replace only some of
 * them.
 */
#include "seams.h"

#include <thread>
#include <utility>

#include "shell/threads.h"
#include "shell/update_service.h"

namespace seams {

std::chrono::steady_clock::time_point now(shell::App& app) {
  const auto seams = app.lookup_state<Seams>();
  if (seams && seams->now) return seams->now();
  return std::chrono::steady_clock::now();
}

int start_thread(shell::App& app, Thread thread, std::function<void()> body) {
  const auto seams = app.lookup_state<Seams>();
  if (seams && seams->start_thread) return seams->start_thread(thread, std::move(body));
  return shell::threads::start_detached(std::move(body));
}

bool sleep(shell::App& app, Thread thread, std::chrono::nanoseconds length) {
  const auto seams = app.lookup_state<Seams>();
  if (seams && seams->sleep) return seams->sleep(thread, length);
  std::this_thread::sleep_for(length);
  // The real sleep cannot be cut short, so the helper thread always goes on after it.
  return true;
}

shell::Result<std::unique_ptr<shell::updater::UpdateClient>, shell::updater::UpdateError> update_client(
    shell::App& app) {
  const auto seams = app.lookup_state<Seams>();
  if (seams && seams->update_client) return seams->update_client(app);
  return shell::update_client(app);
}

}  // namespace seams
