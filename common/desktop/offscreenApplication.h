// The application object of a test program whose tests make real windows: created before the
// first test on no screen (QT_QPA_PLATFORM is "offscreen" unless the environment says
// otherwise), and destroyed after the last. A test program registers it once:
//
//   [[maybe_unused]] ::testing::Environment* const g_environment =
//       ::testing::AddGlobalTestEnvironment(new OffscreenApplication("control_test"));
//
// started, when given, runs right after the application is made (reporters, hooks).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <functional>
#include <memory>
#include <string>

namespace vlt::testing {

class OffscreenApplication : public ::testing::Environment {
 public:
  explicit OffscreenApplication(std::string name, std::function<void()> started = {})
      : name_(std::move(name)), started_(std::move(started)) {}

  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    argv_[0] = name_.data();
    app_ = std::make_unique<QApplication>(argc_, argv_);
    if (started_) started_();
  }
  void TearDown() override { app_.reset(); }

 private:
  std::string name_;
  std::function<void()> started_;
  // QApplication keeps references to both for its whole life.
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<QApplication> app_;
};

}  // namespace vlt::testing
