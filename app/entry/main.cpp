// The process entry of the real program: the GTK backend under the program's
// start-up.
#include "main.h"
#include "shell/gtk_backend.h"

int main(int argc, char** argv) {
  shell::gtk::BackendOptions options;
#ifdef QV_TEST_TLS_TRUST_FILE
  // Only the end-to-end suite's build of the program defines this.
  options.tls_trust_file_for_testing = QV_TEST_TLS_TRUST_FILE;
#endif
  auto backend = shell::gtk::make_backend(argc, argv, std::move(options));
  return main_::run(*backend);
}
