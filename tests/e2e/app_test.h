// The fixture of a test that runs the real application: a temporary folder, a private X server and
// the run's own home and XDG folders inside the temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/app_run.h"
#include "e2e/x_server.h"
#include "support/test_files.h"

namespace quorvel::testing {

class AppTest : public ::testing::Test {
 protected:
  // The environment a run gets.
  std::vector<std::string> env() const { return home_.environment(x_.name()); }

  TempDir dir_;
  XServer x_;
  AppHome home_{dir_ / "home"};
};

}  // namespace quorvel::testing
