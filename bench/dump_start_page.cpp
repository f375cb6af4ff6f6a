// Writes the start page exactly as the program's local origin serves it
// (bodies with the nonces filled in, and every response header) into a
// folder, so that the bare reference window serves the same bytes.
//
// usage: bench_dump_start_page FOLDER
// For each asset KEY: FOLDER/KEY (the body) and FOLDER/KEY.headers
// ("Name: value" lines). FOLDER/index lists the keys.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "settings.h"
#include "start_page_assets.h"

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]), 2;
  const std::filesystem::path out = argv[1];
  shell::StartPageAssets assets = main_::start_page_assets();
  std::vector<std::string> keys;
  for (const auto& [key, data] : assets.files) keys.push_back(key);
  auto context = main_::inner(std::move(assets));
  if (!context) return std::fprintf(stderr, "settings: %s\n", main_::describe(context.error()).data()), 1;
  auto config = main_::run_config(std::move(*context));
  if (!config) return std::fprintf(stderr, "settings: %s\n", main_::describe(config.error()).data()), 1;
  std::ofstream index(out / "index");
  for (const auto& key : keys) {
    const shell::local_origin::Response r = config->serve_local(key);
    const std::filesystem::path body = out / key.substr(1);
    std::filesystem::create_directories(body.parent_path());
    std::ofstream(body, std::ios::binary) << r.body;
    std::ofstream headers(body.string() + ".headers");
    for (const auto& [name, value] : r.headers) headers << name << ": " << value << "\n";
    index << key << "\n";
  }
  return 0;
}
