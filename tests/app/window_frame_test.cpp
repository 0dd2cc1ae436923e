/*
 * Checks that window frames are kept in an ini file between runs, and how large a first window
 * should be. The fixture points XDG_CONFIG_HOME at a temporary folder, so loading and saving never
 * touch the user's own file. The size tests need no file and so do without the fixture.
 */
#include "app/window_frame.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_files.h"

namespace quorvel::app {
namespace {

using quorvel::testing::readFile;
using quorvel::testing::TempDir;
using quorvel::testing::writeFile;

class WindowFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("XDG_CONFIG_HOME");
    // Copies the text before setenv can replace it, and keeps "unset" apart from "set but empty"
    // for TearDown.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else unsetenv("XDG_CONFIG_HOME");
  }
  std::string file() const { return config_ / "Quorvel/window.ini"; }

  TempDir config_;
  std::optional<std::string> saved_;
};

TEST_F(WindowFrameTest, SavedFrameComesBackAndOtherGroupsStay) {
  EXPECT_EQ(loadWindowFrame("Main"), std::nullopt);
  writeFile(file(), "# mine\n[Other]\nkey=value\n");
  // A negative x is valid, as for a window partly beyond the left edge; only the size has to be
  // positive.
  const WindowFrame frame{.x = -20, .y = 35, .width = 1000, .height = 700};
  ASSERT_TRUE(saveWindowFrame("Main", frame));
  EXPECT_EQ(loadWindowFrame("Main"), frame);
  EXPECT_NE(readFile(file()).find("key=value"), std::string::npos);
  // The group exists by now but holds none of the frame's keys.
  EXPECT_EQ(loadWindowFrame("Other"), std::nullopt);
}

TEST_F(WindowFrameTest, UnusableSavedFramesAreIgnored) {
  const char* texts[] = {
      "[Main]\nx=1\ny=2\nwidth=900\n",                  // a key missing
      "[Main]\nx=1\ny=2\nwidth=wide\nheight=600\n",     // not a number
      "[Main]\nx=1\ny=2\nwidth=0\nheight=600\n",        // no size
      "[Main]\nx=1\ny=2\nwidth=900.5\nheight=600\n",    // not a whole number
      "not a key file at all \x01\x02",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    writeFile(file(), text);
    EXPECT_EQ(loadWindowFrame("Main"), std::nullopt);
  }
}

TEST(WindowSizeTest, FirstWindowFitsTheWorkArea) {
  // Width and height are each limited by the work area: 1024 by 740 is smaller than 1280 by 820
  // both ways, so it is taken whole. An area of zero size counts as unknown and gives the full
  // default.
  EXPECT_EQ(initialWindowSize(std::nullopt), (WindowFrame{.width = 1280, .height = 820}));
  EXPECT_EQ(initialWindowSize(Area{0, 27, 1920, 1053}), (WindowFrame{.width = 1280, .height = 820}));
  EXPECT_EQ(initialWindowSize(Area{0, 0, 1024, 740}), (WindowFrame{.width = 1024, .height = 740}));
  EXPECT_EQ(initialWindowSize(Area{0, 0, 0, 0}), (WindowFrame{.width = 1280, .height = 820}));
}

}  // namespace
}  // namespace quorvel::app
