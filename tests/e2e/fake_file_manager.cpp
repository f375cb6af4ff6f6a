// Stands in for the desktop's file manager on the test session bus: owns
// org.freedesktop.FileManager1 and appends every URI that ShowItems receives
// to a log file, one per line. With "stall" it never answers a call, as a
// file manager that hangs: the caller sees its own time-out.
//
//   fake_file_manager <log-file> [stall]
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>)";

std::string log_path;
bool stall = false;

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer) {
  GVariantIter* uris = nullptr;
  const char* startup = nullptr;
  g_variant_get(parameters, "(as&s)", &uris, &startup);
  if (FILE* log = std::fopen(log_path.c_str(), "a")) {
    const char* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) std::fprintf(log, "%s %s\n", method, uri);
    std::fclose(log);
  }
  g_variant_iter_free(uris);
  // A stalled call is kept, unanswered, for the life of the process.
  if (stall) return;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  log_path = argv[1];
  stall = argc > 2 && std::string(argv[2]) == "stall";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  struct Ctx {
    GDBusNodeInfo* info;
    const GDBusInterfaceVTable* vtable;
  } ctx{info, &vtable};
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* bus, const char*, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", c->info->interfaces[0], c->vtable,
                                          nullptr, nullptr, nullptr);
      },
      +[](GDBusConnection*, const char*, gpointer) {
        std::puts("ready");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const char*, gpointer) { std::exit(3); }, &ctx, nullptr);
  g_main_loop_run(loop);
  return 0;
}
