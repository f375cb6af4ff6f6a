#include "sign_in_hand_off.h"

#include <cassert>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>

#include "menu.h"
#include "seams.h"
#include "window_hooks.h"

namespace main_ {
namespace {

// Reads the payload event by event and stops at the first thing that is not
// a string inside the one top-level array, so no document is ever built and
// nesting never goes deeper than one level.
class PayloadReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::string> texts;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool string(string_t& value) override {
    if (depth_ != 1) return false;
    texts.push_back(std::move(value));
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ != 0 || seen_array_) return false;
    depth_ = 1;
    seen_array_ = true;
    return true;
  }
  bool end_array() override {
    if (depth_ != 1) return false;
    depth_ = 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  [[nodiscard]] bool complete() const { return seen_array_ && depth_ == 0; }

 private:
  int depth_ = 0;
  bool seen_array_ = false;
};

}  // namespace

void start_google_sign_in(shell::App& app) {
  auto& google = required_state<sign_in::GoogleSignIn>(app);
  if (auto page = google.start(seams::now(app))) open_in_browser(app, *page);
}

void finish_google_sign_in(shell::App& app, const shell::url::Url& link) {
  auto& google = required_state<sign_in::GoogleSignIn>(app);
  auto finish_page = google.finish(link, seams::now(app));
  if (!finish_page) return;
  // Without the main window the attempt is consumed all the same; its
  // hand-over waits for the finish page to load there.
  auto window = app.find_window(menu::MAIN_WINDOW_LABEL);
  if (!window) return;
  // Restored and focused before it moves, each step whatever became of the
  // one before.
  shell::drop(window->unminimize_window());
  shell::drop(window->focus_window());
  shell::drop(window->navigate_to(*finish_page));
}

std::optional<std::vector<shell::url::Url>> read_deep_link_payload(std::string_view payload) {
  PayloadReader reader;
  // Strict: text after the array makes the payload unreadable.
  if (!nlohmann::json::sax_parse(payload.data(), payload.data() + payload.size(), &reader,
                                 nlohmann::json::input_format_t::json, true) ||
      !reader.complete()) {
    return std::nullopt;
  }
  std::vector<shell::url::Url> urls;
  urls.reserve(reader.texts.size());
  for (const std::string& text : reader.texts) {
    auto parsed = shell::url::Url::parse(text);
    if (!parsed.ok()) return std::nullopt;
    urls.push_back(std::move(parsed).value());
  }
  return urls;
}

void deep_link_listener(shell::App& app, const std::string& payload) {
  assert(app.is_main_thread());
  auto urls = read_deep_link_payload(payload);
  if (!urls) return;
  for (const shell::url::Url& url : *urls) finish_google_sign_in(app, url);
}

}  // namespace main_
