// url_conformance FILE.json: runs every case of a file in the format of the
// web-platform-tests urltestdata.json against shell::url, prints each failing
// case and, as its last line, "N passed, N failed". Exits 0 only when every
// case passed; 2 when the file cannot be read.
#include <cstdio>
#include <string>

#include "wpt_url_cases.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE.json\n", argv[0]);
    return 2;
  }
  const auto data = wpt::load_json(argv[1]);
  if (!data || !data->is_array()) {
    std::fprintf(stderr, "%s: cannot read a JSON array of cases\n", argv[1]);
    return 2;
  }
  std::size_t passed = 0;
  std::size_t failed = 0;
  for (const auto& c : wpt::url_cases(*data)) {
    const auto problems = wpt::check_url_case(c);
    if (problems.empty()) {
      ++passed;
      continue;
    }
    ++failed;
    std::printf("FAIL #%zu input \"%s\" base %s\n", c.index, c.input.c_str(),
                c.base ? ("\"" + *c.base + "\"").c_str() : "null");
    for (const auto& problem : problems) std::printf("  %s\n", problem.c_str());
  }
  std::printf("%zu passed, %zu failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
