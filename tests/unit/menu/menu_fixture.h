// A fake application with an optional main window; the menu's state is the
// application's own, so every test starts from its start values.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_shell.h"
#include "menu.h"

namespace menu_test {

inline constexpr const char* BUSY_ANSWER = "\"busy\"";
inline constexpr const char* IDLE_ANSWER = "\"idle\"";

class MenuFixture : public ::testing::Test {
 protected:
  // Opens a window; `committed` says whether its first page has committed
  // (before that, evaluated scripts never answer).
  std::shared_ptr<shell::testing::FakeWindow> open_window(const std::string& label = "main",
                                                          bool committed = true) {
    shell::WebWindowDescription d;
    d.label = label;
    d.start_url = "/index.html";
    d.title = "Quorvantel";
    d.inner_size = {1200, 800};
    auto created = app.create_web_window(std::move(d));
    EXPECT_TRUE(created.ok());
    app.run_main_queue();
    auto window = app.window(label);
    window->committed = committed;
    return window;
  }

  // The page answers the busy probe with `answer` and every other script with
  // no value, so a test also sees that the probe is what was asked.
  static void page_answers(shell::testing::FakeWindow& window, std::string answer) {
    window.answer_script = [answer = std::move(answer)](const std::string& script) {
      return script == menu::BUSY_PROBE ? answer : std::string();
    };
  }

  shell::testing::FakeApp app;
};

}  // namespace menu_test
