// Owning pointers for GLib handles (and GObject-based ones: GTK, WebKit, libsecret, GStreamer's
// plain GLib values).
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace quorin_agent {

// Drops one reference; the object is freed only when its last reference goes, so the pointer must
// hold a reference of its own.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// g_error_free releases the error together with its message.
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// For memory allocated by GLib, such as strings handed over with ownership.
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// GRegex is reference counted too; this drops one reference.
struct GRegexUnref {
  void operator()(GRegex* regex) const { g_regex_unref(regex); }
};
using GRegexPtr = std::unique_ptr<GRegex, GRegexUnref>;

}  // namespace quorin_agent
