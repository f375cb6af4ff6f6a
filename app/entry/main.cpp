// The process entry of the real program: the GTK backend under the program's
// start-up.
#include "main.h"
#include "shell/gtk_backend.h"

int main(int argc, char** argv) {
  auto backend = shell::gtk::make_backend(argc, argv);
  return main_::run(*backend);
}
