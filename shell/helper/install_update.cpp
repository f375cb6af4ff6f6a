// The administrator step's installer, run by root from the administrator
// command of the update client (see privileged_replace_command), never by a
// user: it makes the whole root step (install_as_administrator) and installs
// the new version only from the archive that the program verified.
//
// It is a program of its own because root must run nothing that a shell
// script or a script runtime would decide (the checks by descriptor, the
// exact read, the atomic exchange), and the program itself takes no
// command-line arguments.
//
// usage: quorvantel-install-update BUNDLE DIGEST SIZE < ARCHIVE
// BUNDLE: the program folder to replace, an absolute path;
// DIGEST: the BLAKE2b-512 of the verified archive, 128 hex digits;
// SIZE: the verified archive's length in bytes, in decimal.
// Exit status 0 on success, ARCHIVE_CHANGED_STATUS when the input is not the
// verified archive, 1 on any other failure.
#include "shell/internal/updater.h"

int main(int argc, char** argv) { return shell::updater::installer_main(argc, argv, {}); }
