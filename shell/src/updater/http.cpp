#include "http.h"

#include <curl/curl.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace shell::updater::http {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  std::optional<std::uint64_t> total;
  bool refused_status = false;  // a non-2xx answer whose body we did not read
  bool aborted_by_caller = false;
};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A new status line starts each answer of a redirect chain.
  if (line.substr(0, 5) == "HTTP/") {
    t->total.reset();
    return line.size();
  }
  constexpr std::string_view kName = "content-length:";
  if (line.size() > kName.size()) {
    std::string lower(line.substr(0, kName.size()));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == kName) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
      }
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc{} && end == v.data() + v.size() && !v.empty()) t->total = n;
    }
  }
  return line.size();
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!is_2xx(status)) {
    // Only a 2xx body is ever read.
    t->refused_status = true;
    return 0;
  }
  const std::string_view piece(data, size * count);
  if (t->request->on_body && !t->request->on_body(piece, t->total)) {
    t->aborted_by_caller = true;
    return 0;
  }
  return piece.size();
}

// The system's trust anchors plus the extra file, as one PEM blob.
std::optional<std::string> trust_blob(const std::string& extra) {
  std::string pem;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  const char* system_bundle = info && info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
  for (const std::string& file : {std::string(system_bundle), extra}) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      if (file == extra) return std::nullopt;
      continue;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    pem += ss.str();
    pem += '\n';
  }
  return pem;
}

}  // namespace

Response get(const Request& request) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {};
  Transfer t;
  t.curl = curl.get();
  t.request = &request;

  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.https_redirects_only ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  std::string blob;
  if (!request.extra_ca_file.empty()) {
    auto pem = trust_blob(request.extra_ca_file);
    if (!pem) return {};
    blob = std::move(*pem);
    curl_blob b{blob.data(), blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &b);
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.refused_status)) {
    return {Outcome::Answered, status};
  }
  return {Outcome::NoAnswer, status};
}

}  // namespace shell::updater::http
