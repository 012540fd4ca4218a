// The explorer recovering through a volume protected by the real filter host: the file deleted
// by a program lands in the bin, and once recovered it is at its original path at once, for
// every program, with its content, and the bin entry is gone.
#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <memory>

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

}  // namespace
}  // namespace vlt::e2e
