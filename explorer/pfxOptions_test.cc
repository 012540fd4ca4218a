// The explorer's options window: Apply, OK and Cancel, what is stored and what holds for the run,
// and its help.
#include "explorer/pfxOptions.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>

#include "common/desktop/qivHelp.h"
#include "common/desktop/qivOptions.h"
#include "explorer/explorerTestSupport.h"
#include "explorer/qivTreeView.h"

namespace vlt::testing {
namespace {

using OptionsTest = ExplorerTest;

const QString kFilesPrompt =
    QStringLiteral("RecycleBinForm.pfxOptionsForm.CheckBoxPromptBeforeDeletingFilesChecked");

// The stored file prompt; nullopt when none is stored.
std::optional<bool> StoredFilesPrompt() {
  bool v = false;
  if (!qivReadBool(kFilesPrompt, v)) return std::nullopt;
  return v;
}

TEST_F(OptionsTest, TheSettingsCommandsShowTheWindowBesideTheMainWindow) {
  DeclareDrive(u'C');
  auto form = Create();
  TpfxOptionsForm* options = form->pfxOptionsForm;
  EXPECT_FALSE(options->isVisible());
  form->ActionOptions->trigger();
  EXPECT_TRUE(options->isVisible());
  EXPECT_FALSE(options->isModal());
  options->close();
  form->ToolButtonSettings->trigger();
  EXPECT_TRUE(options->isVisible());
  EXPECT_TRUE(answers_->dialogs.isEmpty());
  EXPECT_FALSE(options->changed);
  EXPECT_FALSE(options->ButtonApply->isEnabled());
}

TEST_F(OptionsTest, ApplyAndOkStoreTheBoxes) {
  DeclareDrive(u'C');
  auto form = Create();
  TpfxOptionsForm* options = form->pfxOptionsForm;
  options->Reactivate();
  options->CheckBoxPromptBeforeDeletingFiles->click();
  EXPECT_TRUE(options->changed);
  EXPECT_TRUE(options->ButtonApply->isEnabled());
  EXPECT_EQ(StoredFilesPrompt(), std::nullopt);

  options->ButtonApply->click();
  EXPECT_FALSE(options->changed);
  EXPECT_FALSE(options->ButtonApply->isEnabled());
  EXPECT_EQ(StoredFilesPrompt(), true);
  EXPECT_TRUE(options->isVisible());

  options->CheckBoxPromptBeforeDeletingFiles->click();
  options->ButtonOK->click();
  EXPECT_EQ(StoredFilesPrompt(), false);
  EXPECT_FALSE(options->isVisible());
  EXPECT_FALSE(options->changed);
}

// After Cancel a changed option holds for the rest of the run; the stored value is the last one
// applied, and the next run starts from it.
TEST_F(OptionsTest, CancelKeepsTheChangeForTheRunButDoesNotStoreIt) {
  const std::string c = DeclareDrive(u'C');
  const std::string entry = PutEntry(c, "Users", EntryName(u"a.txt", u"x"));
  auto form = Create();
  TpfxOptionsForm* options = form->pfxOptionsForm;
  options->Reactivate();
  options->CheckBoxPromptBeforeDeletingFiles->click();
  options->ButtonCancel->click();
  EXPECT_FALSE(options->isVisible());
  EXPECT_TRUE(options->CheckBoxPromptBeforeDeletingFiles->isChecked());
  EXPECT_EQ(StoredFilesPrompt(), std::nullopt);

  // The changed option asks before rows are deleted.
  form->TreeViewDirs->setCurrentItem(Node(*form, {"C:\\", "Users"}));
  SelectRows(*form, {0});
  answers_->messageAnswers = {QMessageBox::Cancel};
  form->ActionDelete->trigger();
  EXPECT_EQ(answers_->messages.size(), 1);
  EXPECT_TRUE(Exists(entry));

  form->close();
  Destroy(form);
  form = Create();
  EXPECT_FALSE(form->pfxOptionsForm->CheckBoxPromptBeforeDeletingFiles->isChecked());
}

TEST_F(OptionsTest, HelpOpensTheExplorersTopic) {
  DeclareDrive(u'C');
  auto form = Create();
  TempDir help;
  help.WriteFile("explorer.htm", "<html><body>Explorer</body></html>");
  form->mainHelpFile = QString::fromStdString(help.path());
  form->pfxOptionsForm->ButtonHelp->click();
  ASSERT_NE(qivHelpWindow(), nullptr);
  EXPECT_TRUE(qivHelpWindow()->currentPage().endsWith("/explorer.htm"));
}

}  // namespace
}  // namespace vlt::testing
