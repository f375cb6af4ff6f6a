// The administrator step's installer, run by root from the administrator
// command of the update client (see privileged_replace_command), never by a
// user: it installs the new version from the archive on its standard input
// only when that archive is the one the program verified.
//
// It is a program of its own because the shell cannot unpack an archive
// under the update's rules (entry kinds, no set-id bits, nothing outside the
// folder, the top entry a folder), and the program itself takes no
// command-line arguments.
//
// usage: quorvantel-install-update TARGET DIGEST < ARCHIVE
// TARGET: the new folder to create, in a folder that only root can write;
// DIGEST: the BLAKE2b-512 of the verified archive, 128 hex digits.
// Exit status 0 on success, ARCHIVE_CHANGED_STATUS when the archive is not the
// verified one, 1 on any other failure (then TARGET may be left half made;
// the caller removes its folder).
#include <unistd.h>

#include <cstdio>

#include "shell/internal/updater.h"

namespace su = shell::updater;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET DIGEST < ARCHIVE\n", argc > 0 ? argv[0] : "quorvantel-install-update");
    return 1;
  }
  const auto digest = su::from_hex(argv[2]);
  if (!digest) return 1;
  try {
    const auto installed = su::install_verified_copy(STDIN_FILENO, *digest, argv[1]);
    if (installed) return 0;
    std::fprintf(stderr, "quorvantel-install-update: %s\n", su::to_string(installed.error()).data());
    return installed.error() == su::UpdateError::ArchiveChanged ? su::ARCHIVE_CHANGED_STATUS : 1;
  } catch (...) {
    return 1;
  }
}
