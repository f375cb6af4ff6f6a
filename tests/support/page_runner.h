// Runs small page programs under Node.js, each in a fresh global context,
// so that the scripts the program places in pages are tested by what they do
// against a stand-in of the page rather than by their text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv_test {

// Returns, for each page program, the value it passed to emit() (null when
// it passed none). Nothing when Node.js is not installed; a failed run is
// also reported as a test failure.
std::optional<nlohmann::json> run_pages(const std::vector<std::string>& pages);

// A JavaScript string literal for `text`.
std::string js_string(const std::string& text);

}  // namespace qv_test
