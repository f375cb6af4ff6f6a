// Owners of GLib handles, shared by the modules that speak GLib: the GTK
// backend and the update client's HTTP transfer. Every handle that outlives
// one statement is held by one of these. What GTK owns stays GTK's: floating
// references sunk by the call that takes them, widgets held by their
// container, and handles a call takes over; the places that hand one over say
// so.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace shell {

// Releases a handle, when there is one, with `Release`.
template <auto Release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const {
    if (handle) Release(handle);
  }
};

// A GLib handle of type T* that `Release` gives back.
template <typename T, auto Release>
using GOwned = std::unique_ptr<T, ReleaseWith<Release>>;

template <typename T>
using GObjectPtr = GOwned<T, g_object_unref>;
using GCharPtr = GOwned<gchar, g_free>;
using GStrvPtr = GOwned<gchar*, g_strfreev>;
using GBytesPtr = GOwned<GBytes, g_bytes_unref>;
using GVariantPtr = GOwned<GVariant, g_variant_unref>;
using GPtrArrayPtr = GOwned<GPtrArray, g_ptr_array_unref>;
using GUriPtr = GOwned<GUri, g_uri_unref>;
using GMainContextPtr = GOwned<GMainContext, g_main_context_unref>;
using GSourcePtr = GOwned<GSource, g_source_unref>;
// A list whose cells only are owned (its items are borrowed).
using GListPtr = GOwned<GList, g_list_free>;

inline void free_object_list(GList* list) { g_list_free_full(list, g_object_unref); }
// A list that owns a reference to each of its items as well.
using GObjectListPtr = GOwned<GList, free_object_list>;

// Collects a GError through an out-parameter, `call(error.out())`, and frees it.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (raw_) g_error_free(raw_);
  }
  GError** out() { return &raw_; }
  [[nodiscard]] bool failed() const { return raw_ != nullptr; }
  [[nodiscard]] std::string message() const { return raw_ ? raw_->message : std::string(); }
  [[nodiscard]] const GError* get() const { return raw_; }

 private:
  GError* raw_ = nullptr;
};

}  // namespace shell
