/*
 * Checks what the system's volume source and mountPointOf say about real mounts, and that a test
 * can swap the source. The first tests use the running system as it is, so they expect little more
 * than mounts at / and /proc. The mount test adds a tmpfs and a bind mount of its own and asks
 * about the same paths before, during and after.
 */
#include "platform/volume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/paths.h"
#include "support/test_files.h"
#include "support/test_mounts.h"

namespace quorvel::platform {
namespace {

TEST(SystemVolumeTest, FindsTheMountAboveAnExistingFolder) {
  quorvel::testing::TempDir dir;
  auto info = systemVolumeInfoSource()->volumeInfo(dir.path());
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->volumePath);
  std::string resolved = *realPath(dir.path());
  std::string mount = *info->volumePath;
  // The added slash keeps a mount at /home from matching /homework; the root is a case of its own,
  // since it would become "//".
  EXPECT_TRUE(mount == "/" || resolved.rfind(mount + "/", 0) == 0 || resolved == mount) << mount << " " << resolved;
  EXPECT_EQ(info->isLocal, true);
  EXPECT_TRUE(info->isInternal.has_value());
}

TEST(SystemVolumeTest, KnowsProcAsLocalAndNothingForMissingPaths) {
  auto proc = systemVolumeInfoSource()->volumeInfo("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->volumePath, std::optional<std::string>("/proc"));
  EXPECT_EQ(proc->isInternal, true);  // no disk behind it
  // A missing path gives no answer, not that of the nearest folder above it.
  EXPECT_FALSE(systemVolumeInfoSource()->volumeInfo("/no/such/folder/here").has_value());
}

TEST(SystemVolumeTest, ListsTheMountedFilesystems) {
  auto points = systemVolumeInfoSource()->mountPoints();
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
  EXPECT_NE(std::find(points.begin(), points.end(), "/proc"), points.end());
}

// Real mounts at names that the mount table escapes (a space) and beyond ASCII: the path's own
// mount, also one bind mount of the same filesystem, and the one beneath once a mount goes.
TEST(SystemVolumeTest, TellsTheMountAPathLiesOnNowAndTheOneBeneathWhenItGoes) {
  if (auto why = quorvel::testing::mountsUnavailable()) GTEST_SKIP() << *why;
  quorvel::testing::TempDir dir;
  const std::string root = *realPath(dir.path());
  const std::string drive = root + "/Laufwerk é 1", shown = root + "/shown", source = root + "/source";
  for (const auto& folder : {drive, shown, source + "/Music"}) quorvel::testing::makeDirs(folder);
  // Which mount holds the temporary folder differs between machines, so it is asked for. It has to
  // have a value, or two empty answers would compare as equal below.
  const std::optional<std::string> beneath = mountPointOf(root);
  ASSERT_TRUE(beneath);
  EXPECT_EQ(mountPointOf(drive), beneath);

  quorvel::testing::TestMount tmpfs(drive, quorvel::testing::TestMount::Kind::emptyDisk);
  ASSERT_TRUE(tmpfs.made());
  quorvel::testing::makeDirs(drive + "/Music");
  ASSERT_EQ(symlink((drive + "/Music").c_str(), (root + "/link").c_str()), 0);
  auto bind = quorvel::testing::TestMount::bind(source, shown);
  ASSERT_TRUE(bind.made());
  EXPECT_EQ(mountPointOf(drive + "/Music"), drive);
  // The link itself lies on the mount beneath, so this answer requires following it.
  EXPECT_EQ(mountPointOf(root + "/link"), drive);
  // Both names lead to the same folder on the same filesystem; the path used decides the mount.
  EXPECT_EQ(mountPointOf(shown + "/Music"), shown);
  EXPECT_EQ(mountPointOf(source + "/Music"), beneath);

  tmpfs.unmount();
  bind.unmount();
  EXPECT_EQ(mountPointOf(drive), beneath);
  // Music was made on the tmpfs and went with it, which also leaves the link without a target,
  // while the folder drive was there before the mount.
  EXPECT_EQ(mountPointOf(drive + "/Music"), std::nullopt);
  EXPECT_EQ(mountPointOf(root + "/link"), std::nullopt);
  EXPECT_EQ(mountPointOf(shown), beneath);
}

// Gives one answer for every path, so the uuid "U" shows that this source was asked.
struct FixedSource : VolumeInfoSource {
  std::optional<VolumeInfo> volumeInfo(const std::string&) const override {
    return VolumeInfo{"U", "/v", false, true};
  }
};

TEST(SystemVolumeTest, ATestCanReplaceTheSource) {
  setVolumeInfoSourceForTesting(std::make_shared<FixedSource>());
  EXPECT_EQ(volumeInfoSource()->volumeInfo("/anything")->uuid, std::optional<std::string>("U"));
  // Null brings the system source back; the replacement would otherwise go on answering after this
  // test.
  setVolumeInfoSourceForTesting(nullptr);
  EXPECT_EQ(volumeInfoSource(), systemVolumeInfoSource());
}

}  // namespace
}  // namespace quorvel::platform
