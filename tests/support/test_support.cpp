/*
 * Implements the shared temporary folder and the URL helper. TempFolder makes its folder with
 * mkdtemp and keeps the canonical path. Its destructor first gives the owner full rights on the
 * folder and each folder below it, so remove_all can also delete what tests left in read-only
 * folders; every error there is ignored.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "qv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Symbolic links to folders are passed over, since setting permissions through them would
    // change their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

shell::url::Url parse(const std::string& text) {
  auto parsed = shell::url::Url::parse(text);
  if (!parsed.ok()) {
    ADD_FAILURE() << "does not parse: " << text;
    return *shell::url::Url::parse("about:invalid-test-input");
  }
  return *std::move(parsed);
}

}  // namespace test_support
