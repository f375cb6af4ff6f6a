// One blocking HTTP GET through libsoup with the update client's rules: full
// TLS verification, no cookies, at most 10 redirects, a connect limit, a
// stall limit, and optionally an overall deadline, a floor on the average
// rate and a cap on the body's size. The request runs on the calling thread,
// in a main context of its own that is that thread's default while it runs.
// Internal to the update client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/updater.h"

namespace shell::updater::http {

struct Request {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::string tls_trust_file_for_testing;  // test builds: the only trust anchors, in place of the system's
  bool https_redirects_only = false;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  // The whole request, redirects and body included; zero: none.
  std::chrono::seconds deadline{0};
  // Zero bytes per second: no floor.
  RateFloor rate_floor;
  // The largest body read: a larger announced length fails before any of the
  // body is read, a longer body fails when it passes this. Zero: no cap.
  std::uint64_t max_body = 0;
  // Each piece of a 2xx body with the announced length; false aborts.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> total)> on_body;
};

enum class Outcome {
  Answered,    // `status` holds the final status; the body was read only for 2xx
  NoAnswer,    // connection, TLS, redirects, time-out, or a failure while reading
  TooLarge,    // a 2xx body longer than `max_body`, announced or sent
};

struct Response {
  Outcome outcome = Outcome::NoAnswer;
  long status = 0;
};

[[nodiscard]] Response get(const Request& request);

}  // namespace shell::updater::http
