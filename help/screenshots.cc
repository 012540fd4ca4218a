// help_screenshots: takes the pictures of the help pages with the programs' own screenshot
// routine, from the real windows of the Control Center and the explorer, on a demonstration
// machine of its own (two volumes with a few protected files in their bins).
//
//   help_screenshots OUTPUT_FOLDER
//
// Runs as root (volumes are declared in the machine's registry), on no screen unless
// QT_QPA_PLATFORM says otherwise; the machine root is a temporary folder removed at the end.
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QRadioButton>
#include <QTabWidget>
#include <QTreeView>
#include <QTreeWidgetItem>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivScreenShot.h"
#include "control/MainForm.h"
#include "driver/bin_naming.h"
#include "driver/config_record.h"
#include "explorer/Recover.h"
#include "explorer/pfxOptions.h"
#include "explorer/qivTreeView.h"
#include "explorer/recycleBin.h"
#include "platform/base/text.h"
#include "platform/binfiles/bin_files.h"
#include "platform/clock/clock.h"
#include "platform/files/volume_table.h"
#include "platform/users/users.h"

namespace {

// The entry name the filter gives a file deleted from folder by process at fileTime.
std::string EntryName(const std::u16string& folder, const std::u16string& name,
                      const std::u16string& process, uint64_t fileTime) {
  const std::u16string volume = u"\\Device\\HarddiskVolume1";
  vlt::FileNameInfo file;
  file.volume = volume;
  file.parentDir = folder;
  file.finalComponent = name;
  file.fullPath = volume + folder + name;
  vlt::ConfigViews views;
  views.undeleteDir = u"\\_VAULTINE_\\";
  views.separationChar = vlt::kDefaultSeparationChars;
  views.keepDirectoryStructure = true;
  views.storeFileName = true;
  views.storeDeletionTime = true;
  views.storeProcess = true;
  std::optional<vlt::WString> target =
      vlt::BuildBinName(file, process, views, vlt::ManualClock(fileTime));
  if (!target) return vlt::Utf16ToUtf8(name);
  return vlt::Utf16ToUtf8(target->substr(target->rfind(u'\\') + 1));
}

// A protected file of size bytes; with a uid, the deleting user is kept with it as the filter
// keeps it.
void PutEntry(const std::string& drive, const std::string& folder, const std::u16string& name,
              const std::u16string& process, uint64_t fileTime, size_t size,
              std::optional<uint32_t> uid = std::nullopt) {
  const std::string dir = drive + "/_VAULTINE_/" + folder;
  std::filesystem::create_directories(dir);
  std::u16string windowsFolder = u"\\" + vlt::Utf8ToUtf16(folder) + u"\\";
  for (char16_t& c : windowsFolder)
    if (c == u'/') c = u'\\';
  const std::string entry = dir + "/" + EntryName(windowsFolder, name, process, fileTime);
  std::ofstream(entry) << std::string(size, 'x');
  if (uid) {
    vlt::BinEntryAttributes kept;
    kept.deleterUid = *uid;
    if (vlt::WriteBinEntryAttributes(vlt::Utf8ToUtf16(entry), kept) != vlt::ERROR_SUCCESS)
      fprintf(stderr, "help_screenshots: the user of %s is not kept\n", entry.c_str());
  }
}

bool Declare(char16_t letter, const std::string& dir, const std::u16string& label) {
  std::filesystem::create_directories(dir);
  vlt::NewVolume v;
  v.letter = letter;
  v.root = dir;
  v.label = label;
  std::u16string device;
  std::string reason;
  if (vlt::AddVolume(v, &device, &reason) == vlt::ERROR_SUCCESS) return true;
  fprintf(stderr, "help_screenshots: cannot declare %c: %s\n", static_cast<char>(letter),
          reason.c_str());
  return false;
}

// Lets the window lay itself out and paint before it is pictured.
void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

bool Shot(QWidget* window, const QString& file) {
  window->show();
  Settle();
  if (SaveScreenShot(window, file, false)) return true;
  fprintf(stderr, "help_screenshots: cannot write %s\n", qPrintable(file));
  return false;
}

QTreeWidgetItem* Child(QTreeWidgetItem* node, const QString& text) {
  for (int i = 0; node && i < node->childCount(); ++i)
    if (node->child(i)->text(0) == text) return node->child(i);
  return nullptr;
}

// The pages of the Control Center, each under the name of the help topic it illustrates.
bool ControlCenterShots(const QString& out) {
  TMainForm form{QStringList()};
  const struct {
    QWidget* page;
    const char* file;
  } pages[] = {
      {form.TabSheetMain, "control-main.jpg"},
      {form.TabSheetVolumes, "control-volumes.jpg"},
      {form.TabSheetFileInclusion, "control-inclusion.jpg"},
      {form.TabSheetFileExclusion, "control-exclusion.jpg"},
      {form.TabSheetMaintenance, "control-maintenance.jpg"},
      {form.tabSheetStartup, "control-startup.jpg"},
      {form.TabSheetAdvanced, "control-advanced.jpg"},
      {form.tabSheetTools, "control-tools.jpg"},
  };
  bool ok = true;
  for (const auto& p : pages) {
    form.PageControlMain->setCurrentWidget(p.page);
    ok = Shot(&form, out + u'/' + QLatin1String(p.file)) && ok;
  }
  form.close();
  return ok;
}

bool ExplorerShots(const QString& out) {
  TRecycleBinForm form;
  bool ok = true;
  QTreeWidgetItem* c = nullptr;
  for (int i = 0; i < form.TreeViewDirs->topLevelItemCount(); ++i)
    if (form.TreeViewDirs->topLevelItem(i)->text(0) == QLatin1String("C:\\"))
      c = form.TreeViewDirs->topLevelItem(i);
  QTreeWidgetItem* bob = Child(Child(c, QStringLiteral("home")), QStringLiteral("bob"));
  if (bob) {
    form.RadioButtonSubdirectories->click();
    form.TreeViewDirs->setCurrentItem(bob);
    form.listviewBin->selectionModel()->select(
        form.listviewBin->model()->index(1, 0),
        QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  form.resize(800, 600);
  // Columns fitted to their texts, as a user would drag them, so that "Deleted by" and the time
  // are in the picture.
  form.listviewBin->header()->resizeSections(QHeaderView::ResizeToContents);
  ok = Shot(&form, out + QStringLiteral("/explorer-main.jpg")) && ok;

  // The recover dialog as Recover shows it for the selected row; answered No.
  QivScriptedResponder answers;
  answers.dialogAnswer = [&](QDialog* dialog) {
    if (dialog == form.RecoverForm)
      ok = Shot(dialog, out + QStringLiteral("/explorer-recover.jpg")) && ok;
    return static_cast<int>(QDialog::Rejected);
  };
  form.ActionRecover->trigger();
  ok = Shot(form.pfxOptionsForm, out + QStringLiteral("/explorer-options.jpg")) && ok;
  form.pfxOptionsForm->close();
  form.close();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: help_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  if (!vlt::IsAdministrator()) {
    fprintf(stderr, "help_screenshots: run as root (volumes are declared in the machine hive)\n");
    return 2;
  }
  const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
  char rootTemplate[] = "/tmp/vaultine-shots-XXXXXX";
  if (!mkdtemp(rootTemplate)) return 1;
  const std::string root = rootTemplate;
  setenv("VAULTINE_ROOT", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Times in the listing show in one zone, whatever the machine's.
  setenv("TZ", "UTC", 1);

  int rc = 1;
  {
    QApplication app(argc, argv);
    QDir().mkpath(out);
    const std::string c = root + "/volumes/system", d = root + "/volumes/data";
    if (Declare(u'C', c, u"System") && Declare(u'D', d, u"Data")) {
      // Files deleted over the last days: recent enough for the Control Center's maintenance
      // worker, which starts with its window, to keep them.
      const uint64_t day = 864000000000ull;
      const uint64_t t0 = vlt::SystemClock().SystemTime() - 6 * day;
      PutEntry(c, "home/bob/Documents", u"report.odt", u"soffice.bin", t0, 48213);
      PutEntry(c, "home/bob/Documents", u"budget.ods", u"soffice.bin", t0 + day, 15320);
      // Two kept with the user who deleted them, the others as kept without one.
      PutEntry(c, "home/bob", u"notes.txt", u"rm", t0 + 2 * day, 912, 0);
      PutEntry(c, "home/bob/Pictures", u"holiday.jpg", u"nautilus", t0 + 3 * day, 2301944, 65534);
      PutEntry(c, "srv/www", u"index.html", u"rsync", t0 + 4 * day, 5120, 0);
      PutEntry(d, "projects/site", u"style.css", u"git", t0 + 5 * day, 2210);
      qivOpenSettings(vlt::HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey));
      qivInstallExplorerReporters();
      const bool explorer = ExplorerShots(out);
      const bool control = ControlCenterShots(out);
      qivCloseSettings();
      rc = control && explorer ? 0 : 1;
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return rc;
}
