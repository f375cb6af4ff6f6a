// The local origin as a custom URI scheme, and the trust that test builds add.
#include <algorithm>
#include <cctype>

#include "gtk_internal.h"
#include "shell/local_origin.h"

namespace shell::gtk {

namespace {

bool same_header(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

void answer_request(GtkApp& app, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto parsed = url::Url::parse(uri ? uri : "");
  if (!parsed.ok() || !app.config().serve_local) {
    ErrorSlot error;
    g_set_error_literal(error.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not served here");
    webkit_uri_scheme_request_finish_error(request, const_cast<GError*>(error.get()));
    return;
  }
  // The path as the URL carries it, still percent-encoded: decoding is the
  // origin's own rule.
  local_origin::Response response = app.config().serve_local(parsed->path());

  const GBytesPtr body(g_bytes_new(response.body.data(), response.body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  GObjectPtr<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status), nullptr);
  if (!response.media_type.empty()) webkit_uri_scheme_response_set_content_type(reply.get(), response.media_type.c_str());

  GOwned<SoupMessageHeaders, soup_message_headers_unref> headers(
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    if (same_header(name, "Content-Type")) has_type = true;
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  // Once headers are set, WebKit takes the type from them alone: without it
  // a script is refused as the wrong type.
  if (!has_type && !response.media_type.empty()) {
    soup_message_headers_append(headers.get(), "Content-Type", response.media_type.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

}  // namespace

void register_local_origin(GtkApp& app, WebKitWebContext* context) {
  const std::string scheme(local_origin::SCHEME);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) { answer_request(*static_cast<GtkApp*>(data), request); },
      &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// Test builds name a PEM file of certificates their test servers present;
// each is accepted exactly, and only for the hosts and addresses it names.
// Shipped builds name none and keep the system's verification untouched.
void trust_test_certificates(const std::string& pem_file, WebKitWebContext* context) {
  if (pem_file.empty()) return;
  ErrorSlot error;
  const GObjectListPtr certificates(g_tls_certificate_list_new_from_file(pem_file.c_str(), error.out()));
  for (GList* l = certificates.get(); l; l = l->next) {
    auto* certificate = G_TLS_CERTIFICATE(l->data);
    GPtrArray* raw_names = nullptr;
    GPtrArray* raw_addresses = nullptr;
    g_object_get(certificate, "dns-names", &raw_names, "ip-addresses", &raw_addresses, nullptr);
    const GPtrArrayPtr names(raw_names);
    const GPtrArrayPtr addresses(raw_addresses);
    if (names) {
      for (guint i = 0; i < names->len; ++i) {
        auto* bytes = static_cast<GBytes*>(g_ptr_array_index(names.get(), i));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::string host(data, size);
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.c_str());
      }
    }
    if (addresses) {
      for (guint i = 0; i < addresses->len; ++i) {
        GCharPtr host(g_inet_address_to_string(G_INET_ADDRESS(g_ptr_array_index(addresses.get(), i))));
        webkit_web_context_allow_tls_certificate_for_host(context, certificate, host.get());
      }
    }
  }
}

}  // namespace shell::gtk
