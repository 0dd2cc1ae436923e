/*
 * Runs hasHardwareRendering over a table of render nodes: one node that can be opened and has a
 * named, non-virtual driver is enough, unless software rendering is asked for.
 */
#include "platform/graphics.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(GraphicsTest, OnlyAUsableNodeOfARealDriverCountsAsHardware) {
  struct Case {
    const char* name;
    std::vector<RenderNode> nodes;
    const char* software;
    bool hardware;
  };
  // The third field is the text of the software request, null for none: "1" rules hardware out,
  // while "0" and an empty text do not.
  const Case cases[] = {
      {"no render node", {}, nullptr, false},
      {"a graphics processor", {{"i915", true}}, nullptr, true},
      {"one the process may not open", {{"amdgpu", false}}, nullptr, false},
      {"virtual nodes only", {{"vgem", true}, {"vkms", true}}, nullptr, false},
      {"a node of an unknown driver", {{"", true}}, nullptr, false},
      {"a virtual node beside a real one", {{"vgem", true}, {"nouveau", true}}, nullptr, true},
      {"software rendering asked for", {{"i915", true}}, "1", false},
      {"software rendering switched off", {{"i915", true}}, "0", true},
      {"an empty request", {{"i915", true}}, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(hasHardwareRendering(c.nodes, c.software), c.hardware) << c.name;
}

}  // namespace
}  // namespace quorvel::platform
