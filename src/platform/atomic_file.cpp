#include "platform/atomic_file.h"

#include <glib.h>

namespace quorvel::platform {

bool writeFileAtomically(const std::string& path, std::string_view data, Durability durability,
                         std::string* error) {
  GError* failure = nullptr;
  auto flags = static_cast<GFileSetContentsFlags>(
      G_FILE_SET_CONTENTS_CONSISTENT | (durability == Durability::Durable ? G_FILE_SET_CONTENTS_DURABLE : 0));
  gboolean ok = g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()), flags,
                                         0666, &failure);
  if (!ok) {
    if (error) *error = failure ? failure->message : "unknown error";
    g_clear_error(&failure);
    return false;
  }
  return true;
}

bool readWholeFile(const std::string& path, std::string& contents, std::string* error) {
  gchar* data = nullptr;
  gsize length = 0;
  GError* failure = nullptr;
  if (!g_file_get_contents(path.c_str(), &data, &length, &failure)) {
    if (error) *error = failure ? failure->message : "unknown error";
    g_clear_error(&failure);
    return false;
  }
  contents.assign(data, length);
  g_free(data);
  return true;
}

}  // namespace quorvel::platform
