// main() of every test program: a fresh temporary machine for the whole run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/base/machine.h"
#include "platform/testing/temp_machine.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vlt::testing::TempDir machine;
  std::string root = machine.path() + "/root";
  std::string config = machine.path() + "/config";
  vlt::MakeDirs(root, 0755);
  vlt::MakeDirs(config, 0700);
  setenv("VAULTINE_ROOT", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  return RUN_ALL_TESTS();
}
