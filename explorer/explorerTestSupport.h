// Test support of the explorer's tests: a fresh settings store, configuration and volume table,
// drives over temporary folders with bins made by hand, and the main window created headless
// with scripted dialog answers.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "common/desktop/qivDialogs.h"
#include "explorer/recycleBin.h"
#include "platform/testing/temp_machine.h"

class QTreeWidgetItem;

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace vlt::testing {

// 2010-09-01 12:34:56 UTC as a file time.
inline constexpr uint64_t kSampleFileTime = 129278180960000000ull;

class ExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Declares drive letter over a new folder below the test's directory; returns the folder.
  std::string DeclareDrive(char16_t letter);
  // The entry name the filter gives a file deleted by process at fileTime, with the default
  // separation characters.
  static std::u16string EntryName(const std::u16string& name, const std::u16string& process,
                                  uint64_t fileTime = kSampleFileTime);
  // Creates a protected file of size bytes in the bin of the drive folder: binFolder is the
  // folder below the bin ("Users/Bob", "" for the bin itself), entry the entry's file name.
  // Sizes above a few bytes make sparse files. Returns the entry's Linux path.
  std::string PutEntry(const std::string& drive, const std::string& binFolder,
                       const std::u16string& entry, uint64_t size = 1,
                       const std::string& binName = "_VAULTINE_");
  // PutEntry with the given content; returns the entry's Linux path.
  std::string PutEntryWith(const std::string& drive, const std::string& binFolder,
                           const std::u16string& entry, const std::string& content);
  // Creates a folder below the bin of the drive folder.
  void PutFolder(const std::string& drive, const std::string& binFolder,
                 const std::string& binName = "_VAULTINE_");

  // The main window, created now.
  std::unique_ptr<TRecycleBinForm> Create();
  // Destroys the window (which closes the settings store) and opens the store again.
  void Destroy(std::unique_ptr<TRecycleBinForm>& form);

  TempDir dir_;
  std::unique_ptr<QivScriptedResponder> answers_ = std::make_unique<QivScriptedResponder>();
};

// The node reached from the volume node text by the names given; null when there is none.
QTreeWidgetItem* Node(TRecycleBinForm& form, const QStringList& path);
// The texts of the children of a node, in order.
QStringList ChildTexts(QTreeWidgetItem* node);
// The list's cell of row and column, as shown.
QString Cell(TRecycleBinForm& form, int row, int column);
// The list's column captions.
QStringList Columns(TRecycleBinForm& form);
// Selects rows of the list as the user would (the rows given, nothing else).
void SelectRows(TRecycleBinForm& form, const std::vector<int>& rows);
// Sorts the list on its file name column, ascending, so that rows follow the names.
void SortByName(TRecycleBinForm& form);
// Clicks a column header of the list with the mouse. REQUIRES: the window is shown.
void ClickHeader(TRecycleBinForm& form, int column);
// Writes a file with content, creating its folders.
void WriteContent(const std::string& path, const std::string& content);
// Whether a path names anything (links not followed).
bool Exists(const std::string& path);

}  // namespace vlt::testing
