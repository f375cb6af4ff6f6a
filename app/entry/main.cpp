// The process entry of the real program: the GTK backend under the program's
// start-up.
#include <cstdio>

#include "main.h"
#include "shell/gtk_backend.h"

int main(int argc, char** argv) {
  shell::gtk::BackendOptions options;
#ifdef QV_TEST_TLS_TRUST_FILE
  // Only test builds define this (QUORVANTEL_TEST_TRUST); whoever runs one
  // is told, so that it is never mistaken for the shipped program.
  std::fprintf(stderr, "quorvantel-desktop: test build: trusts the certificates in %s\n", QV_TEST_TLS_TRUST_FILE);
  options.tls_trust_file_for_testing = QV_TEST_TLS_TRUST_FILE;
#endif
  auto backend = shell::gtk::make_backend(argc, argv, std::move(options));
  return main_::run(*backend);
}
