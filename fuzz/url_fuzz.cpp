// libFuzzer target for shell::url: parse, serialize and parse again; the
// serialization must be a fixed point. Also runs the input through the
// form-urlencoded parser, percent-decoding and domain to ASCII.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/url.h"

namespace {

using shell::url::Url;

void check_round_trip(const Url& url, const char* what) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  if (!again) {
    std::fprintf(stderr, "%s: serialization does not parse again: \"%s\"\n", what, href.c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "%s: serialization is not stable: \"%s\" -> \"%s\"\n", what, href.c_str(),
                 again->href().c_str());
    std::abort();
  }
  // The getters must hold up on whatever the parser produced.
  (void)url.origin();
  (void)url.host_getter();
  (void)url.search();
  (void)url.hash();
  if (!url.has_opaque_path()) {
    const Url root = url.with_root_path();
    auto root_again = Url::parse(root.href());
    if (!root_again || root_again->href() != root.href()) {
      std::fprintf(stderr, "%s: with_root_path is not stable: \"%s\"\n", what, root.href().c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto url = Url::parse(input)) check_round_trip(*url, "absolute");

  // Relative references against a special, a file and a non-special base.
  static const Url HTTPS_BASE = Url::parse("https://user:pw@app.example.com:8443/a/b?c#d").value();
  static const Url FILE_BASE = Url::parse("file:///C:/dir/file").value();
  static const Url OPAQUE_HOST_BASE = Url::parse("quorvantel://sign-in/x/y?z").value();
  for (const Url* base : {&HTTPS_BASE, &FILE_BASE, &OPAQUE_HOST_BASE}) {
    if (auto url = Url::parse(input, base)) check_round_trip(*url, "relative");
  }

  for (const auto& [name, value] : shell::url::parse_form_urlencoded(input)) {
    (void)name;
    (void)value;
  }
  (void)shell::url::percent_decode(input);
  (void)shell::url::domain_to_ascii(input);
  return 0;
}
