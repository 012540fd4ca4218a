// The application object of the desktop tests: windows open on no screen.
#include <gtest/gtest.h>

#include "common/desktop/offscreenApplication.h"

namespace {

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new vlt::testing::OffscreenApplication("desktop_test"));

}  // namespace
