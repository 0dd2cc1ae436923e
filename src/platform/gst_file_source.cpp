/*
 * Implements a GStreamer source element that reads a local file, and registers it when GStreamer
 * is first set up. setUri stores the path under the object lock; start copies the path, opens the
 * file and notes whether it is a regular one; fill then delivers the blocks, and stop or finalize
 * closes the descriptor. That one note decides seeking, the reported size and reading by position
 * together, so the three cannot disagree.
 */
#include "platform/gst_file_source.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/handles.h"

namespace quorvel::platform {

namespace {

constexpr const char* kElementName = "quorvelfilesrc";

struct FileSource {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent, and self() casts straight back.
  GstBaseSrc parent;
  // Guarded by the object lock: the address is set from the application's thread, read when the
  // streaming starts.
  gchar* location;
  // Open from start to stop (or to the end of the object), used on the streaming side.
  int fd;
  bool regular;
};

struct FileSourceClass {
  GstBaseSrcClass parent;
};

GstStaticPadTemplate sourceTemplate = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

void file_source_uri_init(gpointer iface, gpointer data);

// Defines file_source_get_type and file_source_parent_class, and expects functions named
// file_source_init and file_source_class_init, so those names have to follow the prefix given
// here.
G_DEFINE_TYPE_WITH_CODE(FileSource, file_source, GST_TYPE_BASE_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, file_source_uri_init))

FileSource* self(gpointer object) { return reinterpret_cast<FileSource*>(object); }

void file_source_init(FileSource* source) {
  source->location = nullptr;
  // GObject hands over zeroed memory, and 0 is a valid descriptor: without -1 here, closeFile
  // would close standard input for an element that never started.
  source->fd = -1;
  source->regular = false;
}

// The temporary UniqueFd closes the descriptor at the end of the statement. The field is already
// -1 by then, so calling this again, as finalize does after stop, does nothing.
void closeFile(FileSource* source) { UniqueFd(std::exchange(source->fd, -1)); }

void finalize(GObject* object) {
  g_free(self(object)->location);
  closeFile(self(object));
  G_OBJECT_CLASS(file_source_parent_class)->finalize(object);
}

// The errors filesrc gives for the same failures, so that whoever reads the bus sees no difference.
gboolean start(GstBaseSrc* base) {
  FileSource* source = self(base);
  // Copies the path under the lock and works on the copy, because setUri may free the stored
  // string and opening a file is too slow to do while holding the lock.
  GST_OBJECT_LOCK(source);
  gchar* location = g_strdup(source->location);
  GST_OBJECT_UNLOCK(source);
  std::unique_ptr<gchar, GFreeDeleter> owned(location);
  if (!location || !*location) {
    GST_ELEMENT_ERROR(source, RESOURCE, NOT_FOUND, ("No file name specified for reading."), (nullptr));
    return FALSE;
  }
  UniqueFd file = openForReading(location);
  if (!file) {
    if (errno == ENOENT) {
      GST_ELEMENT_ERROR(source, RESOURCE, NOT_FOUND, ("No such file \"%s\".", location), (nullptr));
    } else {
      GST_ELEMENT_ERROR(source, RESOURCE, OPEN_READ, ("Could not open file \"%s\" for reading.", location),
                        ("%s", std::strerror(errno)));
    }
    return FALSE;
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    GST_ELEMENT_ERROR(source, RESOURCE, READ, ("\"%s\" is a directory.", location), (nullptr));
    return FALSE;
  }
  source->regular = S_ISREG(st.st_mode);
  // An older descriptor is let go only once the new file has passed its checks.
  closeFile(source);
  source->fd = file.release();
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  closeFile(self(base));
  return TRUE;
}

gboolean isSeekable(GstBaseSrc* base) { return self(base)->regular; }

gboolean getSize(GstBaseSrc* base, guint64* size) {
  FileSource* source = self(base);
  struct stat st {};
  if (!source->regular || fstat(source->fd, &st) != 0) return FALSE;
  *size = static_cast<guint64>(st.st_size);
  return TRUE;
}

// Fills one buffer, reading on after short reads. For example, with 4096 bytes wanted at offset
// 8192 and 1000 left in the file, the first read gives 1000 and the second 0; the buffer shrinks
// to 1000 and covers 8192 to 9192. The next call gets nothing and reports the end of the stream.
GstFlowReturn fill(GstBaseSrc* base, guint64 offset, guint length, GstBuffer* buffer) {
  FileSource* source = self(base);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return GST_FLOW_ERROR;
  const std::size_t wanted = std::min<std::size_t>(length, map.size);
  std::size_t got = 0;
  int failure = 0;
  while (got < wanted) {
    // Only a regular file is read by position; anything else as it comes.
    const ssize_t n = source->regular ? pread(source->fd, map.data + got, wanted - got,
                                              static_cast<off_t>(offset + got))
                                      : read(source->fd, map.data + got, wanted - got);
    if (n < 0 && errno == EINTR) continue;
    // Kept aside because unmapping the buffer may change errno. A failure after some bytes were
    // read still fails the whole buffer.
    if (n < 0) failure = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  gst_buffer_unmap(buffer, &map);
  if (failure != 0) {
    GST_ELEMENT_ERROR(source, RESOURCE, READ, (nullptr), ("%s", std::strerror(failure)));
    return GST_FLOW_ERROR;
  }
  if (got == 0 && wanted > 0) return GST_FLOW_EOS;
  gst_buffer_resize(buffer, 0, static_cast<gssize>(got));
  GST_BUFFER_OFFSET(buffer) = offset;
  GST_BUFFER_OFFSET_END(buffer) = offset + got;
  return GST_FLOW_OK;
}

void file_source_class_init(FileSourceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "File source", "Source/File",
                                        "Reads a local file opened only to read and closed on exec", "Quorvel");
  gst_element_class_add_static_pad_template(element, &sourceTemplate);
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  base->start = start;
  base->stop = stop;
  base->is_seekable = isSeekable;
  base->get_size = getSize;
  base->fill = fill;
}

// ---- the file:// address

GstURIType uriType(GType) { return GST_URI_SRC; }

const gchar* const* protocols(GType) {
  static const gchar* const kProtocols[] = {"file", nullptr};
  return kProtocols;
}

gchar* getUri(GstURIHandler* handler) {
  FileSource* source = self(handler);
  GST_OBJECT_LOCK(source);
  gchar* uri = source->location ? gst_filename_to_uri(source->location, nullptr) : nullptr;
  GST_OBJECT_UNLOCK(source);
  return uri;
}

gboolean setUri(GstURIHandler* handler, const gchar* uri, GError** error) {
  FileSource* source = self(handler);
  // The descriptor is opened from the path in start, so a new path is taken only in the NULL and
  // READY states, before streaming is set up.
  if (GST_STATE(source) != GST_STATE_NULL && GST_STATE(source) != GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE, "The file of a running source cannot change");
    return FALSE;
  }
  gchar* host = nullptr;
  gchar* location = g_filename_from_uri(uri, &host, nullptr);
  std::unique_ptr<gchar, GFreeDeleter> ownedHost(host);
  if (!location || (host && std::strcmp(host, "localhost") != 0)) {
    g_free(location);
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "Not a local file: %s", uri);
    return FALSE;
  }
  GST_OBJECT_LOCK(source);
  g_free(source->location);
  // The element takes over the string; the next setUri or finalize frees it.
  source->location = location;
  GST_OBJECT_UNLOCK(source);
  return TRUE;
}

void file_source_uri_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = uriType;
  handler->get_protocols = protocols;
  handler->get_uri = getUri;
  handler->set_uri = setUri;
}

}  // namespace

bool initGStreamer() {
  // A static local is initialised once even when several threads arrive together: the others wait,
  // and later calls return the first result, a failure included.
  static const bool ok = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;
    gst_element_register(nullptr, kElementName, GST_RANK_PRIMARY + 1, file_source_get_type());
    return true;
  }();
  return ok;
}

}  // namespace quorvel::platform
