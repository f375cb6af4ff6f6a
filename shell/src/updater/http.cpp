#include "http.h"

#include <libsoup/soup.h>
#include <malloc.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/internal/glib_owners.h"

namespace shell::updater::http {
namespace {

constexpr int MAX_REDIRECTS = 10;
constexpr gsize PIECE_SIZE = 64 * 1024;
constexpr auto URI_FLAGS = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);

// The request's own main context, the calling thread's default while the
// request runs: every callback of the session, its resolver and its sockets
// is dispatched here, on the calling thread, and never on the main loop.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
  ~OwnContext() {
    // Sources that the session left behind are run off before the context goes.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_.get(); }

 private:
  GMainContextPtr context_;
};

// Cancels the request when one of its limits passes. The stall deadline
// moves: a new connection gets the connect limit, and every sign of progress
// after that (connection made, headers, each piece of the body) renews the
// stall limit. The overall deadline stays where the request began. The rate
// floor is judged at the end of each window: the body bytes of that window
// must average at least the floor.
class Watchdog {
 public:
  Watchdog(GMainContext* context, GCancellable* cancellable, const Request& request)
      : cancellable_(cancellable), floor_(request.rate_floor) {
    static GSourceFuncs funcs = {nullptr, nullptr, +[](GSource*, GSourceFunc callback, gpointer data) -> gboolean {
                                   return callback(data);
                                 }, nullptr, nullptr, nullptr};
    source_.reset(g_source_new(&funcs, sizeof(GSource)));
    g_source_set_callback(
        source_.get(), +[](gpointer self) -> gboolean { return static_cast<Watchdog*>(self)->fire(); }, this,
        nullptr);
    const gint64 now = g_get_monotonic_time();
    if (request.deadline.count() > 0) deadline_at_ = now + to_usec(request.deadline);
    if (floor_.bytes_per_second > 0 && floor_.window.count() > 0) window_end_ = now + to_usec(floor_.window);
    g_source_set_ready_time(source_.get(), -1);
    g_source_attach(source_.get(), context);
  }
  // Detached from the context here; the owner then gives the reference back.
  ~Watchdog() { g_source_destroy(source_.get()); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void arm(std::chrono::seconds limit) {
    stall_at_ = g_get_monotonic_time() + to_usec(limit);
    schedule();
  }

  void count(std::size_t body_bytes) { window_bytes_ += body_bytes; }

 private:
  static gint64 to_usec(std::chrono::seconds s) { return static_cast<gint64>(s.count()) * G_USEC_PER_SEC; }

  void schedule() {
    if (g_source_is_destroyed(source_.get())) return;
    gint64 at = stall_at_;
    for (gint64 other : {deadline_at_, window_end_}) {
      if (other >= 0 && (at < 0 || other < at)) at = other;
    }
    g_source_set_ready_time(source_.get(), at);
  }

  gboolean fire() {
    const gint64 now = g_get_monotonic_time();
    const bool stalled = stall_at_ >= 0 && now >= stall_at_;
    const bool late = deadline_at_ >= 0 && now >= deadline_at_;
    bool slow = false;
    if (window_end_ >= 0 && now >= window_end_) {
      const auto window = static_cast<std::uint64_t>(floor_.window.count());
      slow = window_bytes_ < floor_.bytes_per_second * window;
      window_bytes_ = 0;
      window_end_ = now + to_usec(floor_.window);
    }
    if (stalled || late || slow) {
      g_cancellable_cancel(cancellable_);
      return G_SOURCE_REMOVE;
    }
    schedule();
    return G_SOURCE_CONTINUE;
  }

  GSourcePtr source_;
  GCancellable* cancellable_;
  RateFloor floor_;
  gint64 stall_at_ = -1;
  gint64 deadline_at_ = -1;
  gint64 window_end_ = -1;
  std::uint64_t window_bytes_ = 0;
};

struct Exchange {
  const Request* request = nullptr;
  Watchdog* watchdog = nullptr;
};

void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
  auto* x = static_cast<Exchange*>(data);
  if (event == G_SOCKET_CLIENT_RESOLVING) x->watchdog->arm(x->request->connect_timeout);
  if (event == G_SOCKET_CLIENT_COMPLETE) x->watchdog->arm(x->request->stall_timeout);
}

// Runs one asynchronous step to its end on `context`; the step's callback
// stores its result in the slot.
template <typename Start>
GObjectPtr<GAsyncResult> await(GMainContext* context, Start&& start) {
  GAsyncResult* result = nullptr;
  start(+[](GObject*, GAsyncResult* r, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(r));
  }, static_cast<gpointer>(&result));
  while (result == nullptr) g_main_context_iteration(context, TRUE);
  return GObjectPtr<GAsyncResult>(result);
}

bool is_redirect(guint status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_2xx(guint status) { return status >= 200 && status <= 299; }

// Only http and https are ever spoken; a request that must stay on https
// refuses any other target of a redirect.
bool allowed_scheme(GUri* uri, bool https_only) {
  const char* scheme = g_uri_get_scheme(uri);
  if (g_ascii_strcasecmp(scheme, "https") == 0) return true;
  return !https_only && g_ascii_strcasecmp(scheme, "http") == 0;
}

const char* environment(const char* lower, const char* upper) {
  const char* value = g_getenv(lower);
  if ((value == nullptr || *value == '\0') && upper != nullptr) value = g_getenv(upper);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A proxy named without a scheme is an http proxy.
std::string proxy_uri(const char* value) {
  const std::string text(value);
  return text.find("://") == std::string::npos ? "http://" + text : text;
}

// Proxies as the environment names them: all_proxy, https_proxy and
// http_proxy, with no_proxy's hosts reached directly. HTTP_PROXY is not read,
// since a CGI request can set it. GIO's default resolver would instead load
// the desktop's proxy modules (libproxy, dconf) into the process for one
// check; the web view's own proxies are the network process's business.
// Null: no proxy at all.
GObjectPtr<GProxyResolver> environment_proxies() {
  const char* all = environment("all_proxy", "ALL_PROXY");
  const char* https = environment("https_proxy", "HTTPS_PROXY");
  const char* http = environment("http_proxy", nullptr);
  const char* none = environment("no_proxy", "NO_PROXY");
  if ((all == nullptr && https == nullptr && http == nullptr) || (none != nullptr && g_strcmp0(none, "*") == 0)) {
    return nullptr;
  }
  const GStrvPtr ignore(none != nullptr ? g_strsplit(none, ",", -1) : nullptr);
  for (gchar** host = ignore.get(); host != nullptr && *host != nullptr; ++host) g_strstrip(*host);
  GObjectPtr<GProxyResolver> resolver(
      g_simple_proxy_resolver_new(all ? proxy_uri(all).c_str() : nullptr, ignore.get()));
  auto* simple = G_SIMPLE_PROXY_RESOLVER(resolver.get());
  if (https != nullptr) g_simple_proxy_resolver_set_uri_proxy(simple, "https", proxy_uri(https).c_str());
  if (http != nullptr) g_simple_proxy_resolver_set_uri_proxy(simple, "http", proxy_uri(http).c_str());
  return resolver;
}

GObjectPtr<SoupSession> make_session(const Request& request) {
  GObjectPtr<GProxyResolver> proxies = environment_proxies();
  GObjectPtr<SoupSession> session(soup_session_new_with_options("user-agent", request.user_agent.c_str(),
                                                                "proxy-resolver", proxies.get(), nullptr));
  // Answers arrive as the server sent them: an archive served with a
  // content encoding is not unpacked on the way, and no Accept-Encoding is sent.
  soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
  // The watchdog keeps the time limits; the library's own I/O limit (60 s by
  // default) would cut in below a longer stall limit.
  soup_session_set_timeout(session.get(), 0);
  if (!request.tls_trust_file_for_testing.empty()) {
    ErrorSlot error;
    // GLib takes an absolute anchor path only.
    const std::string anchors = std::filesystem::absolute(request.tls_trust_file_for_testing).string();
    GObjectPtr<GTlsDatabase> database(g_tls_file_database_new(anchors.c_str(), error.out()));
    if (!database) return nullptr;
    soup_session_set_tls_database(session.get(), database.get());
  }
  return session;
}

// Each TLS connection parses the system's trust store, and the request's
// session, buffers and connections are freed on this thread when it ends:
// several MB that the allocator would otherwise keep in this thread's arena
// for as long as the process lives (the update thread sleeps for hours
// between checks). They are given back to the system once the request is
// over.
class GiveBackFreedMemory {
 public:
  GiveBackFreedMemory() = default;
  ~GiveBackFreedMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  }
  GiveBackFreedMemory(const GiveBackFreedMemory&) = delete;
  GiveBackFreedMemory& operator=(const GiveBackFreedMemory&) = delete;
};

}  // namespace

Response get(const Request& request) {
  // Declared first, so it runs after the session and the context are gone.
  const GiveBackFreedMemory give_back;
  OwnContext context;
  GObjectPtr<SoupSession> session = make_session(request);
  if (!session) return {};
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Watchdog watchdog(context.get(), cancellable.get(), request);
  Exchange exchange{&request, &watchdog};

  GUriPtr uri(g_uri_parse(request.url.c_str(), URI_FLAGS, nullptr));
  if (!uri || !allowed_scheme(uri.get(), false)) return {};
  for (int redirects = 0;; ++redirects) {
    GObjectPtr<SoupMessage> message(soup_message_new_from_uri("GET", uri.get()));
    if (!message) return {};
    // Redirects are followed here, so that their number and their targets
    // are this client's rules and not the library's.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Accept", request.accept.c_str());
    g_signal_connect(message.get(), "network-event", G_CALLBACK(on_network_event), &exchange);

    watchdog.arm(request.stall_timeout);
    GObjectPtr<GAsyncResult> sent = await(context.get(), [&](GAsyncReadyCallback done, gpointer slot) {
      soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(), done, slot);
    });
    GObjectPtr<GInputStream> body(soup_session_send_finish(session.get(), sent.get(), nullptr));
    if (!body) return {};
    const guint status = soup_message_get_status(message.get());
    SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());

    const char* location = soup_message_headers_get_one(headers, "Location");
    if (is_redirect(status) && location != nullptr) {
      if (redirects == MAX_REDIRECTS) return {Outcome::NoAnswer, status};
      GUriPtr next(g_uri_parse_relative(uri.get(), location, URI_FLAGS, nullptr));
      if (!next || !allowed_scheme(next.get(), request.https_redirects_only)) return {Outcome::NoAnswer, status};
      uri = std::move(next);
      continue;
    }
    // Only a 2xx body is ever read.
    if (!is_2xx(status)) return {Outcome::Answered, status};

    std::optional<std::uint64_t> total;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      total = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    }
    if (request.max_body > 0 && total && *total > request.max_body) return {Outcome::TooLarge, status};
    std::uint64_t received = 0;
    auto buffer = std::make_unique<std::array<char, PIECE_SIZE>>();
    while (true) {
      watchdog.arm(request.stall_timeout);
      GObjectPtr<GAsyncResult> read = await(context.get(), [&](GAsyncReadyCallback done, gpointer slot) {
        g_input_stream_read_async(body.get(), buffer->data(), buffer->size(), G_PRIORITY_DEFAULT, cancellable.get(),
                                  done, slot);
      });
      const gssize n = g_input_stream_read_finish(body.get(), read.get(), nullptr);
      if (n < 0) return {Outcome::NoAnswer, status};
      if (n == 0) break;
      watchdog.count(static_cast<std::size_t>(n));
      received += static_cast<std::uint64_t>(n);
      if (request.max_body > 0 && received > request.max_body) return {Outcome::TooLarge, status};
      const std::string_view piece(buffer->data(), static_cast<std::size_t>(n));
      if (request.on_body && !request.on_body(piece, total)) return {Outcome::NoAnswer, status};
    }
    return {Outcome::Answered, status};
  }
}

}  // namespace shell::updater::http
