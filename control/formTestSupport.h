// Test support of the Control Center's tests: a fresh settings store and volume table, the
// stand-in filter host, and windows created headless with scripted dialog answers.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <memory>
#include <string>

#include "common/desktop/qivDialogs.h"
#include "control/MainForm.h"
#include "platform/testing/temp_machine.h"

namespace vlt::testing {

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Declares drive letter over a new folder below the test's directory; returns the folder.
  std::string DeclareDrive(char16_t letter);
  // Points the filter's service key at the stand-in host. REQUIRES: an administrator.
  void UseStandInHost();
  // The stand-in host protecting the given devices (loaded, configured, attached).
  void StartStandInProtection(const std::vector<std::u16string>& devices);
  // The device name a declared drive stands for.
  std::u16string DeviceOf(char16_t letter);

  std::unique_ptr<TMainForm> Create(const QStringList& arguments = {});

  TempDir dir_;
  std::unique_ptr<QivScriptedResponder> answers_ = std::make_unique<QivScriptedResponder>();
};

// The stored ImagePath of the filter's service key; empty when there is none.
std::u16string FilterImagePath();

}  // namespace vlt::testing
