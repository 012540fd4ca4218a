/*
 * Checks the settings store against the platform registry layer. Each OptionsTest case starts from
 * a deleted and reopened key, writes or saves through the store, then checks the result in one of
 * two ways: it reads the raw values with the registry calls directly (Values, SetRaw), or it
 * restores controls and compares their state. The component tests build Qt object trees without
 * the fixture to check paths, kinds and class-list selection, and open the store themselves where
 * a save is needed. Raw text bytes are compared as UTF-16 code units with their terminators, and
 * DWORDs as the four bytes Dword yields.
 */
#include "common/desktop/qivOptions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <map>

#include "common/desktop/qivRadioGroup.h"
#include "common/desktop/qivSpin.h"
#include "common/qivErrors.h"
#include "platform/registry/registry.h"
#include "platform/testing/temp_machine.h"

using namespace vlt;

namespace {

// Built once from the header's UTF-16 constant, so every test deletes, opens and inspects the same
// path the store uses.
const QString kKey = QString::fromStdU16String(kSettingsKey);

// Each test starts from a machine without the settings key and opens the store.
class OptionsTest : public ::testing::Test {
 protected:
  // Deleting before opening means no test sees values an earlier one left; a missing key also
  // counts as deleted, so the first run passes too. ASSERT stops the test at once, since every
  // later check would fail for this reason alone.
  void SetUp() override {
    ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey));
    ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, kKey));
  }
  // The store keeps one handle for the process, and the next SetUp deletes the key, which the
  // header requires to happen with the store closed.
  void TearDown() override { qivCloseSettings(); }

  // Every value of the settings key: name -> (type, data).
  static std::map<std::u16string, std::pair<DWORD, std::string>> Values() {
    // Reads through its own handle rather than the store, so a check sees what reached the
    // registry and not what the store reports.
    std::map<std::u16string, std::pair<DWORD, std::string>> out;
    HKEY key = kNoKey;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // Enumeration stops at the first index the registry refuses, which is also how the end of the
    // values shows.
    for (DWORD i = 0;; ++i) {
      std::u16string name;
      if (RegEnumValue(key, i, &name, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      DWORD type = 0;
      std::string bytes;
      // Both type and bytes are kept, so a test can tell a REG_DWORD from a REG_SZ.
      EXPECT_EQ(RegQueryValueBytes(key, name, &type, &bytes), ERROR_SUCCESS);
      // The unnamed value comes back under the empty name, which is how the tests below look it
      // up.
      out[name] = {type, bytes};
    }
    RegCloseKey(key);
    return out;
  }
  // Writes any type and any byte length, including forms the store never writes, to test how reads
  // treat them.
  static void SetRaw(const std::u16string& name, DWORD type, const std::string& bytes) {
    HKEY key = kNoKey;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, name, type, bytes.data(), static_cast<int64_t>(bytes.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // Copies the four bytes of v as they lie in memory, the form a REG_DWORD value is compared
  // against.
  static std::string Dword(uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); }
};

// Bool and int become REG_DWORD, text REG_SZ with a two-byte terminator, and a list REG_MULTI_SZ
// with one more terminator after the last string. For {"x","yz"} that is 2 + 2 + 4 + 2 + 2 = 12
// bytes.
TEST_F(OptionsTest, TypedValuesKeepTheirRegistryForm) {
  EXPECT_TRUE(qivWriteBool("Flag", true));
  EXPECT_TRUE(qivWriteInt("Number", -2));
  EXPECT_TRUE(qivWriteString("Text", "abc"));
  EXPECT_TRUE(qivWriteStrings("List", {"x", "yz"}));
  // The mixed-case "(Default)" still names the unnamed value, and the read with "(default)" below
  // finds it.
  EXPECT_TRUE(qivWriteString("(Default)", "unnamed"));
  auto v = Values();
  EXPECT_EQ(v[u"Flag"], std::make_pair(REG_DWORD, Dword(1)));
  // -2 is stored as its 32-bit two's-complement pattern.
  EXPECT_EQ(v[u"Number"], std::make_pair(REG_DWORD, Dword(0xFFFFFFFE)));
  // Three code units of two bytes plus a two-byte terminator make 8 bytes.
  EXPECT_EQ(v[u"Text"], std::make_pair(REG_SZ, std::string("a\0b\0c\0\0\0", 8)));
  EXPECT_EQ(v[u"List"], std::make_pair(REG_MULTI_SZ, std::string("x\0\0\0y\0z\0\0\0\0\0", 12)));
  // Seven code units plus the terminator make 16 bytes; only the data is compared for the unnamed
  // value.
  EXPECT_EQ(v[u""].second, std::string("u\0n\0n\0a\0m\0e\0d\0\0\0", 16));

  QString text;
  EXPECT_TRUE(qivReadString("(default)", text));
  EXPECT_EQ(text, "unnamed");
  int32_t n = 0;
  EXPECT_TRUE(qivReadInt("NUMBER", n)) << "value names are case-insensitive";
  EXPECT_EQ(n, -2);
}

// Typed reads must fail on a wrong type or length without touching their output, while the string
// read accepts text of any type.
TEST_F(OptionsTest, ReadsRefuseWrongTypesAndLeaveTheOutputAlone) {
  SetRaw(u"Two", REG_DWORD, Dword(2));
  // Two bytes are too few for a DWORD, so the int read below fails on size alone.
  SetRaw(u"Short", REG_DWORD, std::string("\1\0", 2));
  SetRaw(u"Binary", REG_BINARY, Dword(1));
  SetRaw(u"Odd", REG_BINARY, std::string("h\0i\0!", 5));  // text of any type, any length
  SetRaw(u"Multi", REG_MULTI_SZ, std::string("a\0\0\0\0\0b\0\0\0\0\0", 12));

  bool flag = true;
  // Type and size are right, so the read succeeds; the stored number, not the call, decides the
  // result.
  EXPECT_TRUE(qivReadBool("Two", flag));
  EXPECT_FALSE(flag) << "only the value 1 is true";
  int32_t n = 77;
  EXPECT_FALSE(qivReadInt("Short", n));
  // Four bytes of REG_BINARY have the right size but the wrong type, which is enough to fail.
  EXPECT_FALSE(qivReadInt("Binary", n));
  EXPECT_FALSE(qivReadInt("Missing", n));
  // n still holds 77 after three different failures.
  EXPECT_EQ(n, 77);
  QString text = "kept";
  EXPECT_FALSE(qivReadString("Missing", text));
  EXPECT_EQ(text, "kept");
  // Five bytes hold two whole code units and half of a third; the half unit is dropped and no
  // terminator is needed.
  EXPECT_TRUE(qivReadString("Odd", text));
  EXPECT_EQ(text, "hi");
  QStringList list{"old"};
  // The stored list is a, an empty string, then b; the empty one is skipped and "old" is replaced,
  // not kept.
  EXPECT_TRUE(qivReadStrings("Multi", list));
  EXPECT_EQ(list, (QStringList{"a", "b"})) << "an empty string skipped, not an end";
  EXPECT_FALSE(qivReadStrings("Missing", list));
  EXPECT_TRUE(list.isEmpty()) << "a failed string-list read still empties the list";
}

// The decimal point is taken from the system locale at run time, so the expected texts hold for
// whatever locale runs the test.
TEST_F(OptionsTest, DateTimesAreWrittenAsTextInTheLocaleOfTheSystem) {
  const QString point = QLocale::system().decimalPoint();
  struct Case {
    double value;
    QString text;
  } cases[] = {{45000.5, "45000" + point + "5"},
               {1.0 / 3.0, "0" + point + "333333333333333"},
               {2, "2"},
               {1e20, "1E20"},
               {1.5e-7, "1" + point + "5E-7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qivFloatText(c.value), c.text);
  }
  // The value is stored as plain text, so qivReadString gets back exactly what qivFloatText gives.
  EXPECT_TRUE(qivWriteFloat("LastMaintenanceC:", 45000.5));
  QString text;
  EXPECT_TRUE(qivReadString("LastMaintenanceC:", text));
  EXPECT_EQ(text, "45000" + point + "5");
}

// The check box has a name, so its failed save comes from the closed store and not from an empty
// path.
TEST_F(OptionsTest, NothingWorksWhileNoKeyIsOpen) {
  qivCloseSettings();
  EXPECT_FALSE(qivWriteBool("Flag", true));
  EXPECT_FALSE(qivWriteString("Text", "x"));
  bool flag = false;
  EXPECT_FALSE(qivReadBool("Flag", flag));
  QCheckBox box;
  box.setObjectName("CheckBoxAlone");
  EXPECT_FALSE(qivSaveControl(&box));
}

// A main window with a panel, a child dialog with a tab page, and a menu, to see which objects add
// their names to a path.
TEST(OptionsComponentTest, ComponentPathsFollowWindowOwnership) {
  QMainWindow main;
  main.setObjectName("RecycleBinForm");
  auto* panel = new QFrame(&main);
  panel->setObjectName("PanelLeft");
  auto* inPanel = new QCheckBox(panel);
  inPanel->setObjectName("CheckBoxInPanel");
  QDialog options(&main);
  options.setObjectName("pfxOptionsForm");
  auto* tabs = new QTabWidget(&options);
  auto* page = new QWidget;
  page->setObjectName("TabSheetGeneral");
  tabs->addTab(page, "General");
  auto* onPage = new QCheckBox(page);
  onPage->setObjectName("CheckBoxProgressBar");
  auto* unnamed = new QLineEdit(&main);
  QObject loose;
  loose.setObjectName("Loose");
  QMenu menu(&main);
  auto* item = menu.addAction("Item");
  item->setObjectName("MenuItemShowAll");

  EXPECT_EQ(qivGetComponentName(&main), "RecycleBinForm");
  // The panel is a control, so its only owner is the window holding it.
  EXPECT_EQ(qivGetComponentName(panel), "RecycleBinForm.PanelLeft");
  // The panel in between adds nothing: containers between a control and its window give no names.
  EXPECT_EQ(qivGetComponentName(inPanel), "RecycleBinForm.CheckBoxInPanel");
  // A dialog parented to the main window is a window owned by it, so its path starts with the main
  // window's name.
  EXPECT_EQ(qivGetComponentName(&options), "RecycleBinForm.pfxOptionsForm");
  // Neither the tab widget nor the named page appears; only the two windows do.
  EXPECT_EQ(qivGetComponentName(onPage), "RecycleBinForm.pfxOptionsForm.CheckBoxProgressBar");
  // The empty object name is left out of the join, so no trailing dot appears.
  EXPECT_EQ(qivGetComponentName(unnamed), "RecycleBinForm") << "shares the window's names";
  // An object with no window above it is its own outermost component.
  EXPECT_EQ(qivGetComponentName(&loose), "Loose");
  EXPECT_EQ(qivGetComponentName(item), "RecycleBinForm.MenuItemShowAll") << "menus own nothing";

  QString caption;
  // The reporter records the caption, so the assertion raised for a null component can be checked.
  qivSetAssertReporter([&](const std::u16string& c, const std::u16string&) {
    caption = QString::fromStdU16String(c);
  });
  EXPECT_EQ(qivGetComponentName(nullptr), "");
  // Reset right away: the lambda holds a reference to the local caption, which would dangle once
  // the test ends.
  qivSetAssertReporter(nullptr);
  EXPECT_EQ(caption, "Assertion Failed: qivGetComponentName");
}

// Runs without the fixture, so the store is opened only for the save checks at the end.
TEST(OptionsComponentTest, KindsAndSelectionByClassName) {
  QMainWindow main;
  main.setObjectName("MainForm");
  auto* central = new QWidget(&main);
  main.setCentralWidget(central);
  auto* edit = new QLineEdit(central);
  auto* memo = new QPlainTextEdit(central);
  auto* spin = new QSpinBox(central);
  auto* spin64 = new TQivSpinEdit(central);
  auto* rich = new QTextEdit(central);
  auto* combo = new QComboBox(central);
  combo->setEditable(true);  // its inner line edit is no component
  auto* group = new QivRadioGroup(central);
  group->setItems({"a", "b"});  // nor are its buttons
  auto* box = new QCheckBox(central);

  // A class without a kind of its own is listed first under its class name.
  EXPECT_EQ(qivComponentKinds(spin64).first(), "TQivSpinEdit");
  // QMainWindow maps onto the window kind TForm.
  EXPECT_EQ(qivComponentKinds(&main).first(), "TForm");
  // Kind names compare without regard to case.
  EXPECT_TRUE(qivInheritsFrom(box, "tcheckbox"));
  // An ancestor kind matches, not only the exact one.
  EXPECT_TRUE(qivInheritsFrom(box, "TButtonControl"));
  EXPECT_TRUE(qivInheritsFrom(&main, "TForm"));
  EXPECT_FALSE(qivInheritsFrom(box, "TEdit"));
  // A null component matches nothing, not even the root kind.
  EXPECT_FALSE(qivInheritsFrom(nullptr, "TObject"));

  QList<QObject*> found;
  // TCustomEdit selects the line edit, the memo, both spin edits and the rich edit, in creation
  // order; the combo box's inner line edit is absent.
  qivFindComponents(&main, "TCustomEdit", found);
  EXPECT_EQ(found, (QList<QObject*>{edit, memo, spin, spin64, rich}));
  QList<QObject*> radio;
  // The radio group's buttons are inner parts, so no TRadioButton is found.
  qivFindComponents(&main, "TRadioButton", radio);
  EXPECT_TRUE(radio.isEmpty());

  // The dispatch goes by exact kind: the rich edit is selected but not handled.
  qivCloseSettings();
  // With no fixture here, the test clears and opens the store itself before saving.
  ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey));
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, kKey));
  // QTextEdit is selected as TCustomEdit above, yet no kind handles it, so the save fails.
  EXPECT_FALSE(qivSaveControl(rich));
  // A plain QWidget is not a handled kind either.
  EXPECT_FALSE(qivSaveControl(central));
  // The spin edit has no name of its own, but the window's name gives it a path, and its exact
  // class is handled.
  EXPECT_TRUE(qivSaveControl(spin64));
  // Closed here because no TearDown runs for this test.
  qivCloseSettings();
}

// One control of each kind is saved, changed and restored, checking the value names, their types
// and the restored state.
TEST_F(OptionsTest, EveryKindSavesUnderItsValueNamesAndRestores) {
  QMainWindow main;
  main.setObjectName("MainForm");
  auto* central = new QWidget(&main);
  main.setCentralWidget(central);
  auto* check = new QCheckBox(central);
  check->setObjectName("CheckBoxAdminOnly");
  auto* radio = new QRadioButton(central);
  radio->setObjectName("RadioButtonRestoreTo");
  auto* action = new QAction(&main);
  action->setObjectName("MenuShowAll");
  action->setCheckable(true);
  auto* tool = new QToolButton(central);
  tool->setObjectName("ToolButtonTree");
  tool->setCheckable(true);
  auto* group = new QivRadioGroup(central);
  group->setObjectName("RadioGroupUnits");
  group->setItems({"KB", "MB", "GB"});
  auto* pages = new QTabWidget(central);
  pages->setObjectName("PageControlMain");
  for (int i = 0; i < 3; ++i) pages->addTab(new QWidget, QString::number(i));
  auto* panel = new QFrame(central);
  panel->setObjectName("PanelLeft");
  auto* spin = new QSpinBox(central);
  spin->setObjectName("SpinEditDays");
  spin->setRange(-100, 100);
  auto* spin64 = new TQivSpinEdit(central);
  spin64->setObjectName("SpinEditMinSize");
  auto* edit = new QLineEdit(central);
  edit->setObjectName("EditVaultineDir");
  auto* memo = new QPlainTextEdit(central);
  memo->setObjectName("MemoExclude");
  auto* checks = new QListWidget(central);
  checks->setObjectName("CheckListDrives");
  for (const char* t : {"C:", "D:", "E:"}) {
    auto* it = new QListWidgetItem(t, checks);
    it->setCheckState(Qt::Unchecked);
  }
  auto* bar = new QToolBar(&main);
  bar->setObjectName("ToolBarMain");

  // Designed state, then a saved state that differs from it everywhere.
  check->setChecked(true);
  radio->setChecked(true);
  action->setChecked(true);
  tool->setChecked(true);
  group->setItemIndex(2);
  pages->setCurrentIndex(1);
  // Only the width counts for a panel; the height is arbitrary.
  panel->resize(250, 10);
  spin->setValue(-7);
  spin64->setValue(123456);
  edit->setText("_VAULTINE_");
  memo->setPlainText("*.tmp\n*.bak\n");
  checks->item(0)->setCheckState(Qt::Checked);
  checks->item(2)->setCheckState(Qt::Checked);
  QList<QObject*> all{check, radio,  action, tool, group,  pages, panel,
                      spin,  spin64, edit,   memo, checks, bar};
  for (QObject* o : all) EXPECT_TRUE(qivSaveControl(o)) << qPrintable(o->objectName());

  auto v = Values();
  // Each name is the path plus a suffix by kind: Checked, Down, Index and Value for check box,
  // tool button, page control and spin edits. Radio button, menu item, radio group, panel, edit,
  // memo and check list use the bare path.
  std::map<std::u16string, DWORD> expected = {
      {u"MainForm.CheckBoxAdminOnlyChecked", REG_DWORD},
      {u"MainForm.RadioButtonRestoreTo", REG_DWORD},
      {u"MainForm.MenuShowAll", REG_DWORD},
      {u"MainForm.ToolButtonTreeDown", REG_DWORD},
      {u"MainForm.RadioGroupUnits", REG_DWORD},
      {u"MainForm.PageControlMainIndex", REG_DWORD},
      {u"MainForm.PanelLeft", REG_DWORD},
      {u"MainForm.SpinEditDaysValue", REG_DWORD},
      {u"MainForm.SpinEditMinSizeValue", REG_DWORD},
      {u"MainForm.EditVaultineDir", REG_SZ},
      {u"MainForm.MemoExclude", REG_MULTI_SZ},
      {u"MainForm.CheckListDrives", REG_MULTI_SZ},
  };
  // Twelve values for thirteen controls: the tool bar's save succeeds but writes none of its own.
  ASSERT_EQ(v.size(), expected.size());
  for (const auto& [name, type] : expected) {
    SCOPED_TRACE(QString::fromStdU16String(name).toStdString());
    ASSERT_EQ(v.count(name), 1u);
    EXPECT_EQ(v[name].first, type);
  }
  EXPECT_EQ(v[u"MainForm.PanelLeft"].second, Dword(250));
  // Two lines of five code units, each with a terminator, plus the final one: 2 × (10 + 2) + 2 =
  // 26 bytes. The text's trailing newline adds no empty line.
  EXPECT_EQ(v[u"MainForm.MemoExclude"].second,
            std::string("*\0.\0t\0m\0p\0\0\0*\0.\0b\0a\0k\0\0\0\0\0", 26));

  check->setChecked(false);
  radio->setChecked(false);
  action->setChecked(false);
  tool->setChecked(false);
  group->setItemIndex(0);
  pages->setCurrentIndex(0);
  panel->resize(10, 10);
  spin->setValue(0);
  spin64->setValue(0);
  edit->setText("");
  memo->setPlainText("");
  // Item 1 is checked now, so the restore must also clear items missing from the stored list.
  checks->item(1)->setCheckState(Qt::Checked);
  for (QObject* o : all) EXPECT_TRUE(qivRestoreControl(o)) << qPrintable(o->objectName());
  EXPECT_TRUE(check->isChecked());
  EXPECT_TRUE(radio->isChecked());
  EXPECT_TRUE(action->isChecked());
  EXPECT_TRUE(tool->isChecked());
  EXPECT_EQ(group->itemIndex(), 2);
  EXPECT_EQ(pages->currentIndex(), 1);
  EXPECT_EQ(panel->width(), 250);
  EXPECT_EQ(spin->value(), -7);
  EXPECT_EQ(spin64->value(), 123456);
  EXPECT_EQ(edit->text(), "_VAULTINE_");
  // No trailing newline comes back, since no empty last line was stored.
  EXPECT_EQ(memo->toPlainText(), "*.tmp\n*.bak");
  EXPECT_EQ(checks->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(checks->item(1)->checkState(), Qt::Unchecked) << "a stored list unchecks the rest";
  EXPECT_EQ(checks->item(2)->checkState(), Qt::Checked);
}

// The key is empty, so every read fails and each control must keep the state it was built with.
TEST_F(OptionsTest, RestoreKeepsTheDesignedStateOfControlsWithoutValues) {
  QMainWindow main;
  main.setObjectName("MainForm");
  auto* check = new QCheckBox(&main);
  check->setObjectName("CheckBoxMinimizeToTray");
  check->setChecked(true);
  auto* edit = new QLineEdit(&main);
  edit->setObjectName("EditVaultineDir");
  edit->setText("designed");
  qivRestoreControls(&main, kSettingsClassList);
  EXPECT_TRUE(check->isChecked());
  EXPECT_EQ(edit->text(), "designed");
  EXPECT_TRUE(Values().empty()) << "a restore writes nothing";
}

// The options dialog is a window owned by the main window, so its controls carry both window
// names.
TEST_F(OptionsTest, ClassListSavesTheOptionsFormOfTheExplorer) {
  QMainWindow main;
  main.setObjectName("RecycleBinForm");
  QDialog options(&main);
  options.setObjectName("pfxOptionsForm");
  auto* panel = new QFrame(&options);
  // The unnamed panel is not selected by the class list; only its check boxes and the edit are
  // saved.
  auto* progress = new QCheckBox(panel);
  progress->setObjectName("CheckBoxProgressBar");
  progress->setChecked(true);
  auto* confirm = new QCheckBox(panel);
  confirm->setObjectName("CheckBoxConfirmDelete");
  auto* label = new QLineEdit(&options);
  label->setObjectName("EditFilter");
  label->setText("*.doc");

  qivSaveControls(&options, kSettingsClassList);
  auto v = Values();
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v[u"RecycleBinForm.pfxOptionsForm.CheckBoxProgressBarChecked"],
            std::make_pair(REG_DWORD, Dword(1)));
  EXPECT_EQ(v[u"RecycleBinForm.pfxOptionsForm.CheckBoxConfirmDeleteChecked"],
            std::make_pair(REG_DWORD, Dword(0)));
  EXPECT_EQ(v.count(u"RecycleBinForm.pfxOptionsForm.EditFilter"), 1u);

  progress->setChecked(false);
  label->clear();
  qivRestoreControls(&options, kSettingsClassList);
  EXPECT_TRUE(progress->isChecked());
  EXPECT_EQ(label->text(), "*.doc");

  // Without a form the windows of the application are searched.
  progress->setChecked(false);
  // A null form searches every window, this dialog among them; the one-entry list selects only
  // check boxes.
  qivRestoreControls(nullptr, "TCheckBox;");
  EXPECT_TRUE(progress->isChecked());
}

// Each case starts from an empty key, saves with one class list and counts the values written.
TEST_F(OptionsTest, ClassListEntries) {
  QMainWindow main;
  main.setObjectName("MainForm");
  auto* check = new QCheckBox(&main);
  check->setObjectName("CheckBoxA");
  auto* edit = new QLineEdit(&main);
  edit->setObjectName("EditA");
  struct Case {
    const char* list;
    size_t values;
  } cases[] = {{"TCheckBox", 1}, {"TCheckBox;", 1},   {"TEdit;TCheckBox", 2}, {"", 0},
               {";", 2},         {"TWinControl;", 2}, {"TNoSuchClass;", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    qivCloseSettings();
    ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey));
    ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, kKey));
    qivSaveControls(&main, c.list);
    EXPECT_EQ(Values().size(), c.values);
  }
  // An empty entry between two separators selects every component.
  QList<QObject*> all;
  qivFindComponents(&main, "", all);
  EXPECT_TRUE(all.contains(check) && all.contains(edit));
}

// An empty line ends the stored form of a list; the lines after it are kept all the same (an
// include list that lost them would leave those files unprotected after a restart).
TEST_F(OptionsTest, MemoKeepsEveryNonEmptyLine) {
  QMainWindow main;
  main.setObjectName("MainForm");
  auto* memo = new QPlainTextEdit(&main);
  memo->setObjectName("MemoInclude");
  // Empty lines are dropped somewhere between save and restore, so only the three patterns come
  // back.
  memo->setPlainText("*.doc\n\n*.xls\n\n\n*.ppt\n");
  ASSERT_TRUE(qivSaveControl(memo));
  memo->setPlainText("changed");
  ASSERT_TRUE(qivRestoreControl(memo));
  EXPECT_EQ(memo->toPlainText(), "*.doc\n*.xls\n*.ppt");
  // A value cut in the middle of a code unit ends the list there.
  SetRaw(u"OddList", REG_MULTI_SZ, std::string("a\0\0\0b", 5));
  QStringList lines;
  ASSERT_TRUE(qivReadStrings("OddList", lines));
  EXPECT_EQ(lines, QStringList{"a"});
}

// Sixty items exceed kComboHistoryLimit, so only the last 48 are kept: 60 − 48 = 12, items 12 to
// 59.
TEST_F(OptionsTest, ComboBoxKeepsItsLast48EntriesAndText) {
  QMainWindow main;
  main.setObjectName("RecycleBinForm");
  auto* combo = new QComboBox(&main);
  combo->setObjectName("ComboBoxFilter");
  combo->setEditable(true);
  for (int i = 0; i < 60; ++i) combo->addItem(QString("item%1").arg(i));
  combo->setCurrentIndex(59);
  // The edit text matches no item, so the restore must set it apart from the item list.
  combo->setEditText("typed");
  ASSERT_TRUE(qivSaveControl(combo));
  QStringList saved;
  // The history lies under the bare path as a string list.
  ASSERT_TRUE(qivReadStrings("RecycleBinForm.ComboBoxFilter", saved));
  ASSERT_EQ(saved.size(), 48);
  EXPECT_EQ(saved.first(), "item12");
  EXPECT_EQ(saved.last(), "item59");

  combo->clear();
  combo->addItem("designed");
  // The designed item is replaced by the stored history, not kept ahead of it.
  ASSERT_TRUE(qivRestoreControl(combo));
  ASSERT_EQ(combo->count(), 48);
  EXPECT_EQ(combo->itemText(0), "item12");
  EXPECT_EQ(combo->currentText(), "typed");

  // A drop-down list keeps its items and takes only the index.
  auto* list = new QComboBox(&main);
  list->setObjectName("ComboBoxMode");
  list->addItems({"a", "b", "c"});
  list->setCurrentIndex(2);
  ASSERT_TRUE(qivSaveControl(list));
  // A combo box that cannot be edited writes no history under the bare path.
  EXPECT_FALSE(Values().count(u"RecycleBinForm.ComboBoxMode"));
  list->setCurrentIndex(0);
  ASSERT_TRUE(qivRestoreControl(list));
  EXPECT_EQ(list->currentIndex(), 2);
  // Index 3 is past the three items, and "zzz" names none. Neither moves the selection, yet the
  // restore still reports success.
  ASSERT_TRUE(qivWriteInt("RecycleBinForm.ComboBoxModeIndex", 3));  // beyond the items
  ASSERT_TRUE(qivWriteString("RecycleBinForm.ComboBoxModeText", "zzz"));
  EXPECT_TRUE(qivRestoreControl(list));
  EXPECT_EQ(list->currentIndex(), 2);

  // A combo box without a name has no path and is left alone.
  QComboBox orphan;
  EXPECT_FALSE(qivSaveControl(&orphan));
  EXPECT_FALSE(qivRestoreControl(&orphan));
}

// Widths go under the path plus the column number. With checks, the item texts also go into two
// string lists with the suffixes Checked and Unchecked.
TEST_F(OptionsTest, ListViewColumnsAndCheckStates) {
  QMainWindow main;
  main.setObjectName("MainForm");
  auto* view = new QTreeWidget(&main);
  view->setObjectName("ListViewVolumes");
  view->setColumnCount(3);
  for (const char* drive : {"C:", "D:", "E:"}) {
    auto* item = new QTreeWidgetItem(view, QStringList{drive});
    item->setCheckState(0, Qt::Unchecked);
  }
  view->topLevelItem(0)->setCheckState(0, Qt::Checked);
  view->setColumnWidth(0, 120);
  view->setColumnWidth(1, 80);
  view->setColumnWidth(2, 40);
  ASSERT_TRUE(qivSaveListView(view, true));
  auto v = Values();
  EXPECT_EQ(v[u"MainForm.ListViewVolumes0"], std::make_pair(REG_DWORD, Dword(120)));
  EXPECT_EQ(v[u"MainForm.ListViewVolumes1"], std::make_pair(REG_DWORD, Dword(80)));
  EXPECT_EQ(v[u"MainForm.ListViewVolumes2"], std::make_pair(REG_DWORD, Dword(40)));
  QStringList checked, unchecked;
  EXPECT_TRUE(qivReadStrings("MainForm.ListViewVolumesChecked", checked));
  EXPECT_TRUE(qivReadStrings("MainForm.ListViewVolumesUnchecked", unchecked));
  EXPECT_EQ(checked, QStringList{"C:"});
  EXPECT_EQ(unchecked, (QStringList{"D:", "E:"}));

  // Stored widths of 0 and less give 1; a stored column beyond the view is ignored.
  ASSERT_TRUE(qivWriteInt("MainForm.ListViewVolumes1", 0));
  ASSERT_TRUE(qivWriteInt("MainForm.ListViewVolumes2", -5));
  // A three-column view has no column 3.
  ASSERT_TRUE(qivWriteInt("MainForm.ListViewVolumes3", 300));
  // "d:" differs in case from D:, which is still checked after the restore below.
  ASSERT_TRUE(qivWriteStrings("MainForm.ListViewVolumesChecked", {"d:"}));
  ASSERT_TRUE(qivWriteStrings("MainForm.ListViewVolumesUnchecked", {"E:"}));
  // A new volume F: is in neither list: it keeps the state it was created with.
  auto* added = new QTreeWidgetItem(view, QStringList{"F:"});
  added->setCheckState(0, Qt::Checked);
  view->setColumnWidth(0, 10);
  ASSERT_TRUE(qivRestoreListView(view, true));
  EXPECT_EQ(view->columnWidth(0), 120);
  EXPECT_EQ(view->columnWidth(1), 1);
  EXPECT_EQ(view->columnWidth(2), 1);
  EXPECT_EQ(view->topLevelItem(0)->checkState(0), Qt::Checked) << "C: is in neither list now";
  EXPECT_EQ(view->topLevelItem(1)->checkState(0), Qt::Checked);
  EXPECT_EQ(view->topLevelItem(2)->checkState(0), Qt::Unchecked);
  EXPECT_EQ(view->topLevelItem(3)->checkState(0), Qt::Checked);

  // Through the dispatch the check states are neither saved nor restored.
  qivCloseSettings();
  ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey));
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, kKey));
  // Through the dispatch only the three column widths are written, no check-state lists.
  ASSERT_TRUE(qivSaveControl(view));
  EXPECT_EQ(Values().size(), 3u);
  qivCloseSettings();
  ASSERT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey));
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_FALSE(qivRestoreControl(view)) << "no column width was found";
}

// A stored index outside the three pages, -1 included, leaves the current page as it was. The tab
// widget has no window above it, so its path is its own name.
TEST_F(OptionsTest, PageIndexBeyondThePagesIsIgnored) {
  QTabWidget pages;
  pages.setObjectName("PageControlMain");
  for (int i = 0; i < 3; ++i) pages.addTab(new QWidget, QString::number(i));
  pages.setCurrentIndex(1);
  for (int stored : {3, 7, -1}) {
    SCOPED_TRACE(stored);
    ASSERT_TRUE(qivWriteInt("PageControlMainIndex", stored));
    EXPECT_TRUE(qivRestoreControl(&pages));
    EXPECT_EQ(pages.currentIndex(), 1);
  }
}

// The value travels as a 32-bit int. 3000000000 does not fit, so it returns as 3000000000 −
// 4294967296 = −1294967296, which the lowered minimum keeps within range.
TEST_F(OptionsTest, SpinEditValuesBeyond32BitsDoNotSurvive) {
  TQivSpinEdit spin;
  spin.setObjectName("SpinEditMaxSize");
  spin.setMinValue(-5000000000LL);
  spin.setValue(3000000000LL);
  ASSERT_TRUE(qivSaveControl(&spin));
  ASSERT_TRUE(qivRestoreControl(&spin));
  EXPECT_EQ(spin.value(), 3000000000LL - 4294967296LL) << "the low 32 bits, sign-extended";
  spin.setMinValue(0);
  // 2147483647, the largest 32-bit int, survives unchanged.
  spin.setValue(2147483647);
  ASSERT_TRUE(qivSaveControl(&spin));
  spin.setValue(0);
  ASSERT_TRUE(qivRestoreControl(&spin));
  EXPECT_EQ(spin.value(), 2147483647);
}

// qivSaveForm writes five values named by the path plus State, Left, Top, Width and Height.
TEST_F(OptionsTest, WindowPlacementAndFontDialog) {
  QMainWindow form;
  form.setObjectName("OverwriteForm");
  form.move(40, 50);
  form.resize(420, 300);
  ASSERT_TRUE(qivSaveForm(&form));
  auto v = Values();
  for (const char16_t* name : {u"OverwriteFormState", u"OverwriteFormLeft", u"OverwriteFormTop",
                               u"OverwriteFormWidth", u"OverwriteFormHeight"})
    EXPECT_EQ(v.count(name), 1u);
  EXPECT_EQ(v[u"OverwriteFormWidth"].second, Dword(420));
  form.move(0, 0);
  form.resize(100, 100);
  // The dispatch picks the window kind for QMainWindow and restores position and size from those
  // values.
  ASSERT_TRUE(qivRestoreControl(&form));
  EXPECT_EQ(form.pos(), QPoint(40, 50));
  EXPECT_EQ(form.size(), QSize(420, 300));

  // The font dialog is owned by the form, so its values start with OverwriteForm.
  QFontDialog fonts(&form);
  fonts.setObjectName("FontDialog1");
  QFont f("DejaVu Serif", 13);  // a family with a bold face
  f.setBold(true);
  f.setStrikeOut(true);
  fonts.setCurrentFont(f);
  ASSERT_TRUE(qivSaveControl(&fonts));
  int32_t size = 0;
  ASSERT_TRUE(qivReadInt("OverwriteForm.FontDialog1CurrentFontSize", size));
  EXPECT_EQ(size, 13);
  // Another family and size, not bold and not struck out, so a restore that left any attribute
  // alone would show.
  fonts.setCurrentFont(QFont("Serif", 8));
  ASSERT_TRUE(qivRestoreControl(&fonts));
  EXPECT_EQ(fonts.currentFont().pointSize(), 13);
  EXPECT_TRUE(fonts.currentFont().bold());
  EXPECT_TRUE(fonts.currentFont().strikeOut());
  // Italic was never set and must stay off after the restore.
  EXPECT_FALSE(fonts.currentFont().italic());
}

// Values are written as root; a child running under another user must then open the key read-only,
// restore from it and have its writes refused.
TEST_F(OptionsTest, ReadOnlyStoreStillRestores) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as an ordinary user";
  ASSERT_TRUE(qivWriteBool("MainForm.CheckBoxAdminOnlyChecked", true));
  ASSERT_TRUE(qivWriteString("MainForm.EditVaultineDir", "_BIN_"));
  qivCloseSettings();
  // The temporary machine root and its parent directory get mode 0755, so the other user can read
  // and traverse them but not write.
  std::string root = vlt::testing::MachineRoot();
  chmod(root.c_str(), 0755);
  chmod(root.substr(0, root.find_last_of('/')).c_str(), 0755);

  // The child runs in its own process because dropping the ids cannot be undone. Exit codes 10 to
  // 14 each name the step that failed.
  pid_t pid = fork();
  if (pid == 0) {
    // Group first: once the user id is no longer root, the process may not change its group.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    if (!qivOpenSettings(HKEY_LOCAL_MACHINE, kKey)) _exit(11);
    if (!qivSettingsReadOnly()) _exit(12);
    QCheckBox check;
    check.setObjectName("CheckBoxAdminOnly");
    QMainWindow main;
    main.setObjectName("MainForm");
    // Parented after creation, so the path is MainForm.CheckBoxAdminOnly, the name written above.
    check.setParent(&main);
    auto* edit = new QLineEdit(&main);
    edit->setObjectName("EditVaultineDir");
    qivRestoreControls(&main, kSettingsClassList);
    if (!check.isChecked() || edit->text() != "_BIN_") _exit(13);
    edit->setText("other");
    // Both the control save and a plain typed write must fail on the read-only key.
    if (qivSaveControl(edit) || qivWriteBool("Anything", true)) _exit(14);  // quietly refused
    check.setParent(nullptr);
    // _exit ends the child without running the exit handlers and cleanup it inherited from the
    // test process.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that crashed or was killed fails here; otherwise its exit code names the step.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The store was closed before the fork, so it is reopened to show the value still holds what
  // root wrote.
  ASSERT_TRUE(qivOpenSettings(HKEY_LOCAL_MACHINE, kKey));
  QString text;
  EXPECT_TRUE(qivReadString("MainForm.EditVaultineDir", text));
  EXPECT_EQ(text, "_BIN_");
}

// SetUp opened the store on a deleted key, so the key exists only because opening created it.
TEST_F(OptionsTest, FirstStartCreatesTheKeyAndDeleteRemovesIt) {
  HKEY key = kNoKey;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  // A key the store created itself is open for writing.
  EXPECT_FALSE(qivSettingsReadOnly());
  qivCloseSettings();
  EXPECT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(qivDeleteSettings(HKEY_LOCAL_MACHINE, kKey)) << "a missing key counts as deleted";
}

}  // namespace
