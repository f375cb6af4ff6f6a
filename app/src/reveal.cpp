#include "reveal.h"

#include <cassert>
#include <optional>
#include <thread>
#include <vector>

#include "placement.h"
#include "seams.h"

namespace main_ {
namespace {

// Fits the window's size into the chosen monitor's work area and re-centres
// it when its title bar cannot be reached. Returns at the first failure: the
// caller shows the window whatever happened here.
void fit_and_place(shell::App& app, shell::Window& window) {
  auto current = window.monitor_of_window();
  if (!current.ok()) return;
  // Asked even when the window's own monitor is known: its failure also
  // means the geometry cannot be trusted.
  auto primary = app.main_monitor();
  if (!primary.ok()) return;
  const std::optional<shell::Monitor>& chosen = current->has_value() ? *current : *primary;
  if (!chosen) return;

  auto scale = window.window_scale_factor();
  if (!scale.ok()) return;
  auto inner = window.window_inner_size();
  if (!inner.ok()) return;
  auto outer = window.window_outer_size();
  if (!outer.ok()) return;

  const placement::Rect area = placement::work_area(*chosen);
  const placement::Fit fit = placement::fit(*scale, *inner, *outer, area);
  if (fit.resize && !window.set_window_size(fit.fitted).ok()) return;

  auto position = window.window_outer_position();
  if (!position.ok()) return;
  auto monitors = app.list_monitors();
  if (!monitors.ok()) return;
  std::vector<placement::Rect> areas;
  areas.reserve(monitors->size());
  for (const shell::Monitor& m : *monitors) areas.push_back(placement::work_area(m));

  if (auto to = placement::recentre(fit, area, areas, placement::logical_position(*position, *scale))) {
    shell::drop(window.set_window_position(*to));
  }
}

}  // namespace

void reveal(shell::App& app, shell::Window& window) {
  assert(app.is_main_thread());
  fit_and_place(app, window);
  // Focus is asked for even when showing failed.
  shell::drop(window.show_window());
  shell::drop(window.focus_window());
}

shell::Result<void, int> start_reveal_fallback(shell::App& app, std::weak_ptr<shell::Window> window,
                                               std::shared_ptr<RunOnce> reveal_once) {
  auto body = [&app, window = std::move(window), reveal_once = std::move(reveal_once)]() mutable {
    if (!seams::sleep(app, seams::Thread::RevealFallback, REVEAL_FALLBACK_DELAY)) return;
    // Once the loop has ended the task cannot be posted; nothing is left to
    // reveal then.
    shell::drop(app.post_to_main_thread([&app, window, reveal_once] {
      if (auto w = window.lock()) reveal_once->run([&] { reveal(app, *w); });
    }));
  };
  const int e = seams::start_thread(app, seams::Thread::RevealFallback, std::move(body));
  if (e != 0) return shell::err(e);
  return {};
}

}  // namespace main_
