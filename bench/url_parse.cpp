// How the URL parser's time grows with its input: a second process may forward
// any argument to the running instance, so parsing must stay linear in the
// argument's length. Prints the median time per size and the time per byte;
// a flat time per byte across 1, 4 and 16 MiB is what linear looks like.
//
// usage: bench_url_parse [RUNS]   (default 5 runs per input)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "shell/url.h"

namespace {

struct Shape {
  const char* name;
  // Builds an input of about `size` bytes.
  std::function<std::string(std::size_t size)> make;
};

std::string repeat_to(std::string prefix, const std::string& piece, std::size_t size) {
  prefix.reserve(size + piece.size());
  while (prefix.size() < size) prefix += piece;
  return prefix;
}

struct Times {
  double fastest;
  double median;
};

Times measure(const std::string& input, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto parsed = shell::url::Url::parse(input);
    const auto stop = std::chrono::steady_clock::now();
    if (parsed.ok() && parsed->href().empty()) std::abort();  // keeps the work observable
    times.push_back(std::chrono::duration<double>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The forms a hostile argument would take: a long query of our scheme (the
  // sign-in link's own shape), a long path, many path segments with dot
  // segments, a long percent-escaped fragment, a long host, and text that is
  // no URL at all.
  const std::vector<Shape> shapes = {
      {"deep-link query", [](std::size_t n) { return repeat_to("quorvantel://sign-in?code=", "abcdefgh", n); }},
      {"https path", [](std::size_t n) { return repeat_to("https://example.com/", "abcdefgh", n); }},
      {"path segments", [](std::size_t n) { return repeat_to("https://example.com/", "a/./b/../", n); }},
      {"escaped fragment", [](std::size_t n) { return repeat_to("quorvantel://sign-in#", "%zz\xc3\xa9 ", n); }},
      {"long host", [](std::size_t n) { return repeat_to("https://", "abcdefg.", n) + "/"; }},
      {"no scheme", [](std::size_t n) { return std::string(n, 'a'); }},
  };
  const std::size_t MiB = 1024 * 1024;
  std::printf("%-18s %8s %11s %10s %12s\n", "input", "size", "fastest s", "median s", "ns per byte");
  for (const auto& shape : shapes) {
    for (const std::size_t size : {1 * MiB, 4 * MiB, 16 * MiB}) {
      const std::string input = shape.make(size);
      const Times t = measure(input, runs);
      std::printf("%-18s %5zu MiB %11.4f %10.4f %12.2f\n", shape.name, size / MiB, t.fastest, t.median,
                  t.fastest * 1e9 / static_cast<double>(input.size()));
    }
  }
  return 0;
}
