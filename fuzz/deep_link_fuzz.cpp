// Deep-link payloads come from other processes over the session bus: read
// arbitrary text as one, and check the event-by-event reader against a full
// JSON document read of the same text. Both must agree on whether the text
// is exactly one array of URL strings, and on its URLs.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/url.h"
#include "sign_in_hand_off.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = main_::read_deep_link_payload(text);

  // The reference reading: a whole document, then the same rules.
  const auto document = nlohmann::json::parse(text, nullptr, false);
  bool readable = document.is_array();
  std::size_t count = 0;
  if (readable) {
    for (const auto& element : document) {
      if (!element.is_string() || !shell::url::Url::parse(element.get_ref<const std::string&>()).ok()) {
        readable = false;
        break;
      }
      ++count;
    }
  }
  if (read.has_value() != readable) __builtin_trap();
  if (!read) return 0;
  if (read->size() != count) __builtin_trap();
  for (std::size_t i = 0; i < count; ++i) {
    auto expected = shell::url::Url::parse(document[i].get_ref<const std::string&>());
    if ((*read)[i].href() != expected->href()) __builtin_trap();
  }
  return 0;
}
