// The BLAKE2b-512 digest that prehashed Minisign signatures sign, computed
// piece by piece while an archive downloads, so that verifying does not read
// the whole archive a second time. Internal to the update client.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "shell/internal/updater.h"

namespace shell::updater {

class ArchiveHasher {
 public:
  ArchiveHasher();
  ~ArchiveHasher();
  ArchiveHasher(const ArchiveHasher&) = delete;
  ArchiveHasher& operator=(const ArchiveHasher&) = delete;

  void update(std::string_view piece);
  [[nodiscard]] Blake2b512 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// verify_minisign, taking the archive's digest from `prehash` when the
// signature is a prehashed one and `prehash` is given; `bytes` must be what
// was hashed. A legacy signature always reads `bytes`.
[[nodiscard]] Result<void, UpdateError> verify_minisign_prehashed(std::string_view pubkey_setting,
                                                                  std::string_view signature_value,
                                                                  std::string_view bytes,
                                                                  const Blake2b512* prehash,
                                                                  std::string_view version_text);

// True when the signature value parses as a prehashed signature, the only
// kind for which hashing during the download pays.
[[nodiscard]] bool is_prehashed_signature(std::string_view signature_value);

}  // namespace shell::updater
