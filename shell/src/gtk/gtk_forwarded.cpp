// The arguments that another process of the user forwards to the running
// instance: untrusted input from anyone on the session bus.
#include "gtk_internal.h"

namespace shell::gtk {

std::vector<std::string> forwarded_links(const std::vector<std::string>& args,
                                         const std::vector<std::string>& schemes) {
  std::vector<std::string> links;
  // The first argument is the other process's program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& text = args[i];
    // Longer arguments are dropped whole, unread, so that no sender can keep
    // the main thread busy with one.
    if (text.size() > MAX_FORWARDED_ARGUMENT) continue;
    auto parsed = url::Url::parse(text);
    if (!parsed.ok()) continue;
    for (const auto& scheme : schemes) {
      if (parsed->scheme() == scheme) {
        links.push_back(text);
        break;
      }
    }
  }
  return links;
}

}  // namespace shell::gtk
