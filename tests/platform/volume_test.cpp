#include "platform/volume.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.h"
#include "support/test_files.h"

namespace quorvel::platform {
namespace {

TEST(SystemVolumeTest, FindsTheMountAboveAnExistingFolder) {
  quorvel::testing::TempDir dir;
  auto info = systemVolumeInfoSource()->volumeInfo(dir.path());
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->volumePath);
  std::string resolved = *realPath(dir.path());
  std::string mount = *info->volumePath;
  EXPECT_TRUE(mount == "/" || resolved.rfind(mount + "/", 0) == 0 || resolved == mount) << mount << " " << resolved;
  EXPECT_EQ(info->isLocal, true);
  EXPECT_TRUE(info->isInternal.has_value());
}

TEST(SystemVolumeTest, KnowsProcAsLocalAndNothingForMissingPaths) {
  auto proc = systemVolumeInfoSource()->volumeInfo("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->volumePath, std::optional<std::string>("/proc"));
  EXPECT_EQ(proc->isInternal, true);  // no disk behind it
  EXPECT_FALSE(systemVolumeInfoSource()->volumeInfo("/no/such/folder/here").has_value());
}

TEST(SystemVolumeTest, ListsTheMountedFilesystems) {
  auto points = systemVolumeInfoSource()->mountPoints();
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  EXPECT_NE(std::find(points.begin(), points.end(), "/proc"), points.end());
}

struct FixedSource : VolumeInfoSource {
  std::optional<VolumeInfo> volumeInfo(const std::string&) const override {
    return VolumeInfo{"U", "/v", false, true};
  }
};

TEST(SystemVolumeTest, ATestCanReplaceTheSource) {
  setVolumeInfoSourceForTesting(std::make_shared<FixedSource>());
  EXPECT_EQ(volumeInfoSource()->volumeInfo("/anything")->uuid, std::optional<std::string>("U"));
  setVolumeInfoSourceForTesting(nullptr);
  EXPECT_EQ(volumeInfoSource(), systemVolumeInfoSource());
}

}  // namespace
}  // namespace quorvel::platform
