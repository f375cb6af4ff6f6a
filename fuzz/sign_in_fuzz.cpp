// Sign-in links arrive from any process of the user through the deep-link
// handler: parse arbitrary text as a URL and pass it to GoogleSignIn::finish
// with an attempt in flight whose challenge the seed corpus knows (the RFC 7636
// example), so that inputs reach every check and the hand-over script.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/url.h"
#include "sign_in.h"

namespace {

constexpr std::array<unsigned char, 32> RFC_OCTETS = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                                      125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                                      191, 240, 91,  88,  5,   88,  83,  132, 141, 121};

bool rfc_octets(std::span<unsigned char, sign_in::VERIFIER_BYTES> out) {
  std::copy(RFC_OCTETS.begin(), RFC_OCTETS.end(), out.begin());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = shell::url::Url::parse(text);
  if (!link.ok()) {
    return 0;
  }
  auto state = sign_in::GoogleSignIn::with_random_source_for_testing(rfc_octets);
  const sign_in::Instant started{std::chrono::seconds(1000)};
  if (!state->start(started)) {
    __builtin_trap();  // a fresh state always makes its first attempt
  }
  const auto finish = state->finish(*link, started + std::chrono::seconds(1));
  const auto script = state->hand_over(finish ? *finish : *link);
  if (finish.has_value() != script.has_value()) {
    __builtin_trap();  // a match always leaves a script for the finish page
  }
  if (script) {
    // Whatever the link carried, the values stay inside their string
    // literals: the fixed text holds all six quotes and no backslash.
    if (std::count(script->begin(), script->end(), '"') != 6 || script->find('\\') != std::string::npos ||
        script->find('\n') != std::string::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
