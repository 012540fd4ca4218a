// The explorer recovering through a volume protected by the real filter host: the file deleted
// by a program lands in the bin, and once recovered it is at its original path at once, for
// every program, with its content, and the bin entry is gone.
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivOptions.h"
#include "explorer/Recover.h"
#include "explorer/qivTreeView.h"
#include "explorer/recycleBin.h"
#include "tests/filter_host_fixture.h"

namespace vlt::e2e {
namespace {

// The one application object of this test program's windows; windows open on no screen.
void EnsureApplication() {
  if (QApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "e2e_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

QTreeWidgetItem* Child(QTreeWidgetItem* node, const QString& text) {
  for (int i = 0; node && i < node->childCount(); ++i)
    if (node->child(i)->text(0) == text) return node->child(i);
  return nullptr;
}

class ExplorerRecoverTest : public FilterHostTest {};

TEST_F(ExplorerRecoverTest, ARecoveredFileIsAtItsOriginalPathAtOnce) {
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root)) << HostLog();
  const std::string original = root + "/docs/report.txt";
  ASSERT_EQ(mkdir((root + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(RunAs({"sh", "-c", "printf 'quarterly figures' > " + original}), 0);
  ASSERT_EQ(RunAs({"rm", original}), 0);
  // Looked up while gone, so that a stale answer could be kept by the kernel.
  ASSERT_FALSE(Exists(original));
  ASSERT_NE(RunAs({"test", "-e", original}), 0);
  ASSERT_EQ(Bin(root).size(), 1u) << HostLog();

  EnsureApplication();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
  QivScriptedResponder answers;
  answers.dialogAnswer = [](QDialog* dialog) -> int {
    auto* recover = qobject_cast<TRecoverForm*>(dialog);
    if (!recover) return QDialog::Rejected;
    recover->ButtonYes->click();
    return recover->result();
  };
  {
    TRecycleBinForm form;
    QTreeWidgetItem* volume = nullptr;
    for (int i = 0; i < form.TreeViewDirs->topLevelItemCount(); ++i)
      if (form.TreeViewDirs->topLevelItem(i)->text(0) == "P:\\")
        volume = form.TreeViewDirs->topLevelItem(i);
    QTreeWidgetItem* docs = Child(volume, QStringLiteral("docs"));
    ASSERT_NE(docs, nullptr) << HostLog();
    form.TreeViewDirs->setCurrentItem(docs);
    ASSERT_EQ(form.dbViewBin->Count(), 1);
    // The host kept the deleting user with the entry; the listing reads it through the mount.
    EXPECT_EQ(form.dbViewBin->Get(0, std::u16string_view(u"Deleted by")), u"rm (root)")
        << HostLog();
    form.listviewBin->selectionModel()->select(
        form.listviewBin->model()->index(0, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    form.ActionRecover->trigger();
    ASSERT_EQ(answers.dialogs.size(), 1);

    EXPECT_TRUE(Exists(original));
    EXPECT_EQ(testing::ReadFile(original), "quarterly figures");
    EXPECT_EQ(RunAs({"test", "-f", original}), 0);
    EXPECT_EQ(RunAs({"grep", "-q", "quarterly", original}, kNobody), 0);
    EXPECT_TRUE(Bin(root).empty());
  }
  qivCloseSettings();
}

// A tree of three levels whose folders belong to different users with different modes, deleted
// with `rm -r` through the protected mount: selecting every file of the volume and recovering
// to the original folders brings back every file byte for byte and every folder as it was.
TEST_F(ExplorerRecoverTest, ATreeDeletedWholeComesBackWithItsFolders) {
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root)) << HostLog();
  struct Folder {
    std::string rel;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Folder folders[] = {{"/proj", 1001, 1001, 0755},
                            {"/proj/src", kNobody, kNobody, 0750},
                            {"/proj/src/deep", 1002, 100, 02770}};
  struct File {
    std::string rel;
    std::string content;
  };
  std::string big;
  for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>(i * 7 % 251));
  const File files[] = {{"/proj/README", "top level\n"},
                        {"/proj/src/main.c", "int main(void) { return 0; }\n"},
                        {"/proj/src/deep/data.bin", big},
                        {"/proj/src/deep/empty", ""}};
  for (const Folder& f : folders) {
    ASSERT_EQ(mkdir((root + f.rel).c_str(), 0700), 0) << f.rel;
    ASSERT_EQ(chown((root + f.rel).c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(chmod((root + f.rel).c_str(), f.mode), 0);
  }
  for (const File& f : files) {
    std::ofstream out(root + f.rel, std::ios::binary);
    out << f.content;
    ASSERT_TRUE(out.good()) << f.rel;
  }
  ASSERT_EQ(RunAs({"rm", "-r", root + "/proj"}), 0);
  ASSERT_FALSE(Exists(root + "/proj"));
  ASSERT_EQ(Bin(root).size(), std::size(files)) << HostLog();

  EnsureApplication();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
  QivScriptedResponder answers;
  answers.dialogAnswer = [](QDialog* dialog) -> int {
    auto* recover = qobject_cast<TRecoverForm*>(dialog);
    if (!recover) return QDialog::Rejected;
    recover->radioButtonOriginalDir->click();
    recover->ButtonYes->click();
    return recover->result();
  };
  {
    TRecycleBinForm form;
    form.show();
    QTreeWidgetItem* volume = nullptr;
    for (int i = 0; i < form.TreeViewDirs->topLevelItemCount(); ++i)
      if (form.TreeViewDirs->topLevelItem(i)->text(0) == "P:\\")
        volume = form.TreeViewDirs->topLevelItem(i);
    ASSERT_NE(volume, nullptr);
    form.TreeViewDirs->setCurrentItem(volume);
    form.RadioButtonSubdirectories->click();
    ASSERT_EQ(form.dbViewBin->Count(), static_cast<int>(std::size(files)));
    form.listviewBin->setFocus();
    QKeyEvent selectAll(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
    QApplication::sendEvent(form.listviewBin, &selectAll);
    std::vector<int> selected;
    form.GetSelectedItems(selected);
    ASSERT_EQ(selected.size(), std::size(files));
    form.ActionRecover->trigger();
    ASSERT_EQ(answers.dialogs.size(), 1);
    EXPECT_TRUE(answers.messages.isEmpty()) << answers.messages.value(0).text.toStdString();
    // Every row left the bin, and the list.
    EXPECT_EQ(form.dbViewBin->Count(), 0);
  }
  qivCloseSettings();

  for (const Folder& f : folders) {
    SCOPED_TRACE(f.rel);
    struct stat st;
    ASSERT_EQ(lstat((root + f.rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, f.uid);
    EXPECT_EQ(st.st_gid, f.gid);
    EXPECT_EQ(st.st_mode & 07777, f.mode);
  }
  for (const File& f : files) {
    SCOPED_TRACE(f.rel);
    EXPECT_EQ(Fnv(testing::ReadFile(root + f.rel)), Fnv(f.content));
    EXPECT_EQ(testing::ReadFile(root + f.rel).size(), f.content.size());
  }
  EXPECT_TRUE(Bin(root).empty());
}

// A file trashed with trash-put and then emptied from the trash is listed under the folder it
// was trashed from, and recovering it puts it back there, not into the trash.
TEST_F(ExplorerRecoverTest, AFileEmptiedFromTheTrashGoesBackWhereItWasTrashedFrom) {
  if (RunAs({"sh", "-c", "command -v trash-put trash-empty >/dev/null"}) != 0)
    GTEST_SKIP() << "trash-cli is not installed";
  constexpr uint32_t kUser = 64123;  // no account has it: see RunWithOnlyMountAs
  std::string root;
  const std::u16string device = Volume(u'P', "vol", &root);
  for (const char* folder : {"/docs", "/docs/sub"}) {
    ASSERT_EQ(mkdir((root + folder).c_str(), 0755), 0);
    ASSERT_EQ(chown((root + folder).c_str(), kUser, kUser), 0);
  }
  const std::string home = machine_.path() + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
  ASSERT_NO_FATAL_FAILURE(Protect({device}));
  ASSERT_TRUE(HostMountAt(root)) << HostLog();
  const std::string original = root + "/docs/sub/a.txt";
  ASSERT_EQ(RunAs({"sh", "-c",
                   "printf 'trashed, then emptied' > docs/sub/a.txt && HOME=" + home +
                       " trash-put docs/sub/a.txt"},
                  kUser, root),
            0);
  ASSERT_FALSE(Exists(original));
  ASSERT_EQ(RunWithOnlyMountAs("trash-empty", kUser, home, root, root), 0);
  const std::vector<BinEntry> bin = Bin(root);
  ASSERT_EQ(bin.size(), 1u) << HostLog();
  EXPECT_EQ(bin[0].folder, "/docs/sub");

  EnsureApplication();
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey)));
  QivScriptedResponder answers;
  answers.dialogAnswer = [](QDialog* dialog) -> int {
    auto* recover = qobject_cast<TRecoverForm*>(dialog);
    if (!recover) return QDialog::Rejected;
    recover->ButtonYes->click();
    return recover->result();
  };
  {
    TRecycleBinForm form;
    QTreeWidgetItem* volume = nullptr;
    for (int i = 0; i < form.TreeViewDirs->topLevelItemCount(); ++i)
      if (form.TreeViewDirs->topLevelItem(i)->text(0) == "P:\\")
        volume = form.TreeViewDirs->topLevelItem(i);
    QTreeWidgetItem* sub = Child(Child(volume, QStringLiteral("docs")), QStringLiteral("sub"));
    ASSERT_NE(sub, nullptr) << HostLog();
    form.TreeViewDirs->setCurrentItem(sub);
    ASSERT_EQ(form.dbViewBin->Count(), 1);
    form.listviewBin->selectionModel()->select(
        form.listviewBin->model()->index(0, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    form.ActionRecover->trigger();
    ASSERT_EQ(answers.dialogs.size(), 1);
    EXPECT_TRUE(answers.messages.isEmpty()) << answers.messages.value(0).text.toStdString();
  }
  qivCloseSettings();
  EXPECT_EQ(testing::ReadFile(original), "trashed, then emptied");
  struct stat st;
  ASSERT_EQ(lstat(original.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_TRUE(Bin(root).empty());
  EXPECT_FALSE(Exists(root + "/.Trash/" + std::to_string(kUser) + "/files/a.txt"));
}

}  // namespace
}  // namespace vlt::e2e
