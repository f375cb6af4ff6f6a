/* The bare reference for the start-up and memory benchmarks: the least a
 * GTK + WebKitGTK program needs to show the start page from the same custom
 * scheme ("qvlocal"), with the same bytes and response headers (dumped by
 * bench_dump_start_page), in a window of the program's size (1440 x 900).
 * No menu, no services, no session bus, no document-start scripts. Like the
 * program, it shows its window when the first page commits, and not before:
 * the floor for the program, whose window stays hidden until then.
 *
 * usage: bench_bare_webview PAGE_FOLDER [TRUSTED_CERT_PEM HOST]
 */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_folder;

static void show_at_first_commit(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  g_signal_handlers_disconnect_by_func(view, show_at_first_commit, window);
  gtk_widget_show_all(GTK_WIDGET(window));
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  if (strstr(path, "..")) path = "/index.html";
  char* file = g_strconcat(page_folder, path, NULL);
  char* header_file = g_strconcat(file, ".headers", NULL);
  gchar* body = NULL;
  gsize length = 0;
  gchar* header_text = NULL;
  if (!g_file_get_contents(file, &body, &length, NULL) ||
      !g_file_get_contents(header_file, &header_text, NULL, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(body);
    g_free(file);
    g_free(header_file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)length, g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)length);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  gchar** lines = g_strsplit(header_text, "\n", -1);
  for (gchar** line = lines; *line; ++line) {
    char* colon = strstr(*line, ": ");
    if (!colon) continue;
    *colon = '\0';
    if (g_ascii_strcasecmp(*line, "Content-Type") == 0) webkit_uri_scheme_response_set_content_type(response, colon + 2);
    soup_message_headers_append(headers, *line, colon + 2);
  }
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_strfreev(lines);
  g_free(header_text);
  g_object_unref(response);
  g_object_unref(stream);
  g_free(file);
  g_free(header_file);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2 && argc != 4) {
    g_printerr("usage: %s PAGE_FOLDER [TRUSTED_CERT_PEM HOST]\n", argv[0]);
    return 2;
  }
  page_folder = argv[1];
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "qvlocal", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qvlocal");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qvlocal");
  if (argc == 4) {
    GError* error = NULL;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(argv[2], &error);
    if (!cert) {
      g_printerr("certificate: %s\n", error->message);
      return 1;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, cert, argv[3]);
    g_object_unref(cert);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_window_set_title(GTK_WINDOW(window), "Quorvantel");
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(show_at_first_commit), window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "qvlocal://localhost/index.html");
  gtk_main();
  return 0;
}
