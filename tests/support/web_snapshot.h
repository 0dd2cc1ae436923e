// The visible part of a web view written as a PNG, for people to look at.
#pragma once

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"

namespace quorvel::testing {

// Runs the main loop until the PNG is written or the timeout has passed; true once it is written.
inline bool saveWebViewSnapshot(WebKitWebView* view, const std::string& pngPath, double timeoutSeconds = 30) {
  // Shared with the callback, which may come after a wait that gave up.
  struct Snapshot {
    std::string path;
    std::optional<bool> written;
  };
  auto snapshot = std::make_shared<Snapshot>(Snapshot{pngPath, std::nullopt});
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Snapshot>> held(static_cast<std::shared_ptr<Snapshot>*>(data));
        Snapshot& done = **held;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        done.written = surface && cairo_surface_write_to_png(surface, done.path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface) cairo_surface_destroy(surface);
      },
      new std::shared_ptr<Snapshot>(snapshot));
  return platform::runMainLoopUntil([&] { return snapshot->written.has_value(); }, timeoutSeconds) &&
         *snapshot->written;
}

}  // namespace quorvel::testing
