// Whether this machine draws with a graphics processor of its own. Where none is, OpenGL falls back
// to drawing in software, and compositing a web page through it costs more than drawing the page
// straight away.
#pragma once

#include <string>
#include <vector>

namespace quorvel::platform {

// A render node under /dev/dri: the kernel driver behind it and whether this process may open it.
struct RenderNode {
  std::string driver;
  bool usable = false;
};

std::vector<RenderNode> renderNodes();

// True when one of the nodes is a usable device of a real graphics driver and software rendering
// was not asked for (LIBGL_ALWAYS_SOFTWARE, given as softwareRequested).
bool hasHardwareRendering(const std::vector<RenderNode>& nodes, const char* softwareRequested);

// The same for this machine and this process's environment.
bool hasHardwareRendering();

}  // namespace quorvel::platform
