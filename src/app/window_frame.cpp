/*
 * Keeps window geometry in a GLib key file and works out a size for a window that has none saved.
 * Loading and saving both parse the file afresh through one helper and share no state in memory,
 * so they can be called in any order. A save changes four integers in the parsed copy, then writes
 * all of it back.
 */
#include "app/window_frame.h"

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "platform/handles.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace quorvel::app {

using namespace quorvel::platform;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 820;

using KeyFilePtr = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

KeyFilePtr readKeyFile() {
  KeyFilePtr keys(g_key_file_new(), &g_key_file_free);
  // The error is ignored on purpose: with no file yet, the key file stays empty, so a load finds
  // no group and a save starts a new one.
  g_key_file_load_from_file(keys.get(), windowFramePath().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  return keys;
}

}  // namespace

WindowFrame initialWindowSize(const std::optional<Area>& workArea) {
  WindowFrame frame{.width = kWidth, .height = kHeight};
  // A work area of 1366 × 768 gives 1280 × 768; one with a zero or negative side is ignored.
  if (workArea && workArea->width > 0 && workArea->height > 0) {
    frame.width = std::min(kWidth, workArea->width);
    frame.height = std::min(kHeight, workArea->height);
  }
  return frame;
}

std::string windowFramePath() {
  // Read at each call: GLib keeps its first answer for the process's life.
  const char* config = getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls back to .config in the home directory.
  std::string base = config && config[0] == '/' ? config : joinPath(homeDirectory(), ".config");
  return joinPath(base, "Quorvel/window.ini");
}

std::optional<WindowFrame> loadWindowFrame(const std::string& name) {
  auto keys = readKeyFile();
  WindowFrame frame;
  int* fields[] = {&frame.x, &frame.y, &frame.width, &frame.height};
  const char* names[] = {"x", "y", "width", "height"};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    GError* error = nullptr;
    *fields[i] = g_key_file_get_integer(keys.get(), name.c_str(), names[i], &error);
    // One missing or non-integer key rejects the whole frame.
    if (error) {
      g_error_free(error);
      return std::nullopt;
    }
  }
  // Only the size is checked; x and y may be negative.
  if (frame.width <= 0 || frame.height <= 0) return std::nullopt;
  return frame;
}

bool saveWindowFrame(const std::string& name, const WindowFrame& frame) {
  auto keys = readKeyFile();
  g_key_file_set_integer(keys.get(), name.c_str(), "x", frame.x);
  g_key_file_set_integer(keys.get(), name.c_str(), "y", frame.y);
  g_key_file_set_integer(keys.get(), name.c_str(), "width", frame.width);
  g_key_file_set_integer(keys.get(), name.c_str(), "height", frame.height);
  const std::string path = windowFramePath();
  g_mkdir_with_parents(parentPath(path).c_str(), 0700);
  GError* error = nullptr;
  if (!g_key_file_save_to_file(keys.get(), path.c_str(), &error)) {
    logLine("Could not save " + path + ": " + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace quorvel::app
