// The application object of the explorer's tests (windows open on no screen) and the shared
// fixture.
#include "explorer/explorerTestSupport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTest>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <filesystem>

#include "common/desktop/offscreenApplication.h"
#include "common/desktop/qivOptions.h"
#include "common/qivFilterClient.h"
#include "common/qivRegistry.h"
#include "driver/bin_entry_testing.h"
#include "driver/bin_naming.h"
#include "driver/config_record.h"
#include "explorer/qivTreeView.h"
#include "platform/base/text.h"
#include "platform/files/volume_test_util.h"
#include "platform/users/users.h"

namespace vlt::testing {
namespace {

// AddGlobalTestEnvironment takes ownership of the environment and runs it before any test. The
// variable exists only for this side effect of static initialisation, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(
    new OffscreenApplication("explorer_test", qivInstallExplorerReporters));

}  // namespace

// The store is closed before its key is deleted and opened again afterwards. Together with
// deleting the filter service key and clearing the volume table, this gives each test an empty
// configuration.
void ExplorerTest::SetUp() {
  if (!IsAdministrator()) GTEST_SKIP() << "needs root: volumes are declared in the machine hive";
  ClearVolumeTable();
  const QString key = QString::fromStdU16String(kSettingsKey);
  qivCloseSettings();
  ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, key));
  ASSERT_TRUE(qivRegDeleteKeyTree(u"", HKEY_LOCAL_MACHINE, kFilterServiceKey));
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, key));
}

// Without root, SetUp skipped and declared no volumes, so there is nothing to clear. processEvents
// handles events the test left queued before the next test starts.
void ExplorerTest::TearDown() {
  if (IsAdministrator()) ClearVolumeTable();
  QCoreApplication::processEvents();
}

// The mkdir result is not checked, so an existing folder is fine. A failed declaration fails the
// test but still returns the folder. Letter must be ASCII, since it is cast to char.
std::string ExplorerTest::DeclareDrive(char16_t letter) {
  std::string folder = dir_.path() + "/drive" + static_cast<char>(letter);
  mkdir(folder.c_str(), 0755);
  EXPECT_FALSE(DeclareVolume(letter, folder).empty());
  return folder;
}

std::u16string ExplorerTest::EntryName(const std::u16string& name, const std::u16string& process,
                                       uint64_t fileTime) {
  // When FilterEntryName gives no name, the test fails but carries on with the plain name.
  std::optional<WString> entry = FilterEntryName(name, process, fileTime, true);
  EXPECT_TRUE(entry.has_value());
  return entry ? *entry : name;
}

// PutEntry(".../driveC", "Users/Bob", u"x") writes ".../driveC/_VAULTINE_/Users/Bob/x". O_TRUNC
// empties any earlier file, and ftruncate then sets its size without writing data.
std::string ExplorerTest::PutEntry(const std::string& drive, const std::string& binFolder,
                                   const std::u16string& entry, uint64_t size,
                                   const std::string& binName) {
  PutFolder(drive, binFolder, binName);
  std::string path =
      drive + "/" + binName + (binFolder.empty() ? "" : "/" + binFolder) + "/" + Utf16ToUtf8(entry);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  if (fd >= 0) {
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  }
  return path;
}

std::string ExplorerTest::PutEntryWith(const std::string& drive, const std::string& binFolder,
                                       const std::u16string& entry, const std::string& content) {
  // The entry is created empty and then rewritten whole with the content.
  std::string path = PutEntry(drive, binFolder, entry, 0);
  WriteContent(path, content);
  return path;
}

void ExplorerTest::PutFolder(const std::string& drive, const std::string& binFolder,
                             const std::string& binName) {
  // create_directories accepts folders that already exist.
  std::filesystem::create_directories(drive + "/" + binName +
                                      (binFolder.empty() ? "" : "/" + binFolder));
}

std::unique_ptr<TRecycleBinForm> ExplorerTest::Create() {
  return std::make_unique<TRecycleBinForm>();
}

void ExplorerTest::Destroy(std::unique_ptr<TRecycleBinForm>& form) {
  // An ASSERT here returns only from Destroy, so callers that go on depend on the test already
  // being marked failed.
  form.reset();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
}

// An empty path compares top-level texts with an empty string. Where several nodes share a text
// the last one wins, because the loops do not stop at a match.
QTreeWidgetItem* Node(TRecycleBinForm& form, const QStringList& path) {
  QTreeWidgetItem* node = nullptr;
  for (int i = 0; i < form.TreeViewDirs->topLevelItemCount(); ++i)
    if (form.TreeViewDirs->topLevelItem(i)->text(0) == path.value(0))
      node = form.TreeViewDirs->topLevelItem(i);
  for (int k = 1; node && k < path.size(); ++k) {
    QTreeWidgetItem* next = nullptr;
    for (int c = 0; c < node->childCount(); ++c)
      if (node->child(c)->text(0) == path[k]) next = node->child(c);
    node = next;
  }
  return node;
}

QStringList ChildTexts(QTreeWidgetItem* node) {
  QStringList texts;
  // A null node gives the empty list.
  for (int c = 0; node && c < node->childCount(); ++c) texts << node->child(c)->text(0);
  return texts;
}

QString Cell(TRecycleBinForm& form, int row, int column) {
  QAbstractItemModel* model = form.listviewBin->model();
  // Rows and columns are those of the view's model, so after sorting they follow the order shown.
  return model->data(model->index(row, column), Qt::DisplayRole).toString();
}

QStringList Columns(TRecycleBinForm& form) {
  QStringList captions;
  QAbstractItemModel* model = form.listviewBin->model();
  for (int c = 0; c < model->columnCount(); ++c)
    captions << model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
  return captions;
}

void SelectRows(TRecycleBinForm& form, const std::vector<int>& rows) {
  QItemSelectionModel* selection = form.listviewBin->selectionModel();
  // The earlier selection is cleared first so that exactly the given rows end up selected. The
  // Rows flag widens each column-0 index to its whole row.
  selection->clearSelection();
  QAbstractItemModel* model = form.listviewBin->model();
  for (int row : rows)
    selection->select(model->index(row, 0),
                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void SortByName(TRecycleBinForm& form) {
  form.dbViewBin->SortOnColumn(0, true);
}

void ClickHeader(TRecycleBinForm& form, int column) {
  QHeaderView* header = form.listviewBin->header();
  // A column beyond the list's width is scrolled into view first, as the user would.
  QAbstractItemModel* model = form.listviewBin->model();
  // The scroll needs a row to take an index from, so with an empty list no scrolling is done.
  if (model->rowCount() > 0) form.listviewBin->scrollTo(model->index(0, column));
  // The click lands in the middle of the section, in the header viewport's coordinates.
  const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                  header->height() / 2);
  QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, at);
}

void WriteContent(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ASSERT_GE returns from WriteContent when open fails, so nothing is written to -1. A short
  // write counts as a failure.
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace vlt::testing
