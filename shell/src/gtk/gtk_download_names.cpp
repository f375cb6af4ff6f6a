// What the shell proposes as a download's name: the server's, unnumbered.
// The program picks the free name by its own rule.
#include <string>
#include <string_view>

#include "gtk_internal.h"

namespace shell::gtk {

std::filesystem::path propose_download_path(const std::filesystem::path& folder, const std::string& suggested) {
  // The name is left as the server suggests it, taken or not: a second
  // numbering rule here would number the name before the program saw it.
  return folder / suggested;
}

std::string server_suggested_name(std::string_view sent, std::string_view webkit) {
  // Only the header's last component can be a file name of its own.
  if (const auto slash = sent.rfind('/'); slash != std::string_view::npos) sent.remove_prefix(slash + 1);
  const auto first = sent.find_first_not_of('.');
  const bool dots_taken = first != 0 && first != std::string_view::npos && sent.substr(first) == webkit;
  return std::string(dots_taken ? sent : webkit);
}

std::string server_suggested_name(WebKitDownload* download, const char* webkit) {
  const std::string_view made = webkit ? webkit : "";
  WebKitURIResponse* response = webkit_download_get_response(download);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (!headers) return std::string(made);
  char* raw_disposition = nullptr;
  GHashTable* raw_params = nullptr;
  const bool parsed = soup_message_headers_get_content_disposition(headers, &raw_disposition, &raw_params);
  const GCharPtr disposition(raw_disposition);
  const GOwned<GHashTable, g_hash_table_destroy> params(raw_params);
  const char* sent = parsed && params ? static_cast<const char*>(g_hash_table_lookup(params.get(), "filename")) : nullptr;
  return server_suggested_name(sent ? sent : "", made);
}

}  // namespace shell::gtk
