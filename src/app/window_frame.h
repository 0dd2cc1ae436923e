// The window's size and place between runs: $XDG_CONFIG_HOME/Quorvel/window.ini, one group per
// saved window name.
#pragma once

#include <optional>
#include <string>

namespace quorvel::app {

struct WindowFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const WindowFrame&) const = default;
};

struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The size a first window opens at: 1280 × 820, or less to fit the work area when there is one.
WindowFrame initialWindowSize(const std::optional<Area>& workArea);

std::string windowFramePath();
// None when nothing usable was saved under the name.
std::optional<WindowFrame> loadWindowFrame(const std::string& name);
// Keeps every other group of the file; written whole and atomically.
bool saveWindowFrame(const std::string& name, const WindowFrame& frame);

}  // namespace quorvel::app
