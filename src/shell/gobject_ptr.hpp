// Small owners for GLib memory: a GObject reference, a g_malloc'd block, a GError. Each releases
// what it holds when it goes out of scope, so no path forgets an unref. Main thread or not, as
// the object itself allows.
#pragma once

#include <memory>
#include <string>

#include <glib-object.h>

namespace velmora::shell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
// One reference to a GObject of type T, taken over (not added) at construction.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
// A block from g_malloc (strings from g_filename_to_uri, g_ascii_strdown, ...).
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// A GError's message, or "unknown error".
inline std::string error_text(const GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace velmora::shell
