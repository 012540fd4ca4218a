// Test support of the Control Center's tests: a fresh settings store and volume table, the
// stand-in filter host, and windows created headless with scripted dialog answers.
#pragma once

#include <gtest/gtest.h>

#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>

#include "common/desktop/qivDialogs.h"
#include "control/MainForm.h"
#include "platform/files/file_system.h"
#include "platform/testing/temp_machine.h"

namespace vlt::testing {

// Disk figures chosen by the test in place of the real ones; known false makes the query fail.
class FakeDisk : public ForwardingFileSystem {
 public:
  FakeDisk() : ForwardingFileSystem(&LinuxFileSystem()) {}
  DWORD GetDiskFreeSpaceEx(std::u16string_view, uint64_t* available, uint64_t* total,
                           uint64_t* totalFree) override {
    if (!known) return ERROR_NOT_READY;
    if (available) *available = free;
    if (total) *total = this->total;
    if (totalFree) *totalFree = free;
    return ERROR_SUCCESS;
  }
  bool known = true;
  uint64_t total = 100ull << 30;
  uint64_t free = 50ull << 30;
};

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

// Real input for a shown window, as a user gives it: the window is shown and made active, and
// every step goes through QTest's key and mouse events.
// Shows the window and waits until it is the active window.
void ShowActive(TMainForm& form);
// Clicks the tab of page with the mouse.
void ClickTab(TMainForm& form, QWidget* page);
// Clicks into an edit box, selects all its text and types text in its place (an empty text
// deletes it).
void TypeInto(QWidget* box, const QString& text);
// Clicks a button or check box in its middle.
void Click(QWidget* button);
// Presses Tab in the widget that has the focus: the focus moves on.
void PressTab(TMainForm& form);

// The stored ImagePath of the filter's service key; empty when there is none.
std::u16string FilterImagePath();

// The bin entry name the filter gives a file called name, deleted by process at fileTime.
std::u16string BinEntryName(const std::u16string& name, uint64_t fileTime,
                            const std::u16string& process = u"bash");
// Creates the file entry of size bytes (its content unwritten) in the folder below the drive's
// folder, creating the folders on the way; returns its Linux path.
std::string PutBinEntry(const std::string& driveDir, const std::string& folder,
                        const std::u16string& entry, uint64_t size);
// Whether a path exists (a link counts as itself).
bool PathExists(const std::string& path);
// The file time of a local date and time (the test clocks keep local time equal to UTC).
uint64_t FileTimeOf(int year, int month, int day, int hour, int minute, int second = 0);

}  // namespace vlt::testing
