// Deleters for std::unique_ptr over GLib and POSIX handles, one per kind.
#pragma once

#include <dirent.h>
#include <glib-object.h>
#include <glib.h>

namespace quorvel::platform {

struct GFreeDeleter {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GVariantDeleter {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GUriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct DirDeleter {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace quorvel::platform
