/*
 * Lists the render nodes under /dev/dri with their kernel drivers, then decides from that list and
 * an environment value whether drawing is done by hardware. The decision takes both as arguments,
 * so it can be run on made-up machines.
 */
#include "platform/graphics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// Kernel drivers that give a render node without a graphics processor behind it.
constexpr std::string_view kVirtualDrivers[] = {"vgem", "vkms"};

}  // namespace

std::vector<RenderNode> renderNodes() {
  std::vector<RenderNode> nodes;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/dri", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("renderD")) continue;
    RenderNode node;
    // The link's last component is the driver's name. When the link cannot be read the name stays
    // empty, and hasHardwareRendering passes over such a node.
    const fs::path driver = fs::read_symlink("/sys/class/drm/" + name + "/device/driver", error);
    if (!error) node.driver = driver.filename().string();
    node.usable = access(entry.path().c_str(), R_OK | W_OK) == 0;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

bool hasHardwareRendering(const std::vector<RenderNode>& nodes, const char* softwareRequested) {
  // Unset, empty and "0" count as not asked for; other values, "1" as well as "false", end here.
  if (softwareRequested && *softwareRequested && std::string_view(softwareRequested) != "0") return false;
  return std::any_of(nodes.begin(), nodes.end(), [](const RenderNode& node) {
    return node.usable && !node.driver.empty() &&
           std::find(std::begin(kVirtualDrivers), std::end(kVirtualDrivers), node.driver) == std::end(kVirtualDrivers);
  });
}

bool hasHardwareRendering() { return hasHardwareRendering(renderNodes(), std::getenv("LIBGL_ALWAYS_SOFTWARE")); }

}  // namespace quorvel::platform
