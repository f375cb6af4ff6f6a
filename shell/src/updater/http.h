// One blocking HTTP GET through libsoup with the update client's rules: full
// TLS verification, no cookies, at most 10 redirects, a connect limit and a
// stall limit. The request runs on the calling thread, in a main context of
// its own that is that thread's default while it runs. Internal to the update
// client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace shell::updater::http {

struct Request {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::string tls_trust_file_for_testing;  // test builds: the only trust anchors, in place of the system's
  bool https_redirects_only = false;
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};
  // Each piece of a 2xx body with the announced length; false aborts.
  std::function<bool(std::string_view piece, std::optional<std::uint64_t> total)> on_body;
};

enum class Outcome {
  Answered,    // `status` holds the final status; the body was read only for 2xx
  NoAnswer,    // connection, TLS, redirects, time-out, or a failure while reading
};

struct Response {
  Outcome outcome = Outcome::NoAnswer;
  long status = 0;
};

[[nodiscard]] Response get(const Request& request);

}  // namespace shell::updater::http
