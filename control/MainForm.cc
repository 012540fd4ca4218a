// The Control Center's main window: building the pages, creation, state display, Apply,
// start and stop of protection, help, the log and the uninstall clean-up.
#include "control/MainForm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/desktop/Progress.h"
#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivErrorForm.h"
#include "common/desktop/qivFileIcons.h"
#include "common/desktop/qivHelp.h"
#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivScreenShot.h"
#include "common/desktop/qivSpin.h"
#include "common/qivErrors.h"
#include "common/qivFilterClient.h"
#include "common/qivInstall.h"
#include "common/qivRegistry.h"
#include "control/qivSettingsRules.h"
#include "platform/base/status_notes.h"

namespace {

// The caption follows the program's name with the maker's web address.
constexpr char kMakerWebAddress[] = "www.lumivane.example";
// Only the Main page's version label uses this text.
constexpr char kProgramVersion[] = "1.0";

// Shown in an error box by FormCreate when the system check finds the service pack too old; the
// program is then asked to end.
constexpr char kXpServicePackText[] =
    "This software requires Windows XP Service Pack 2 or greater.";
// Shown by FormCreate when the admin-only option, as loaded from the settings, is on and the user
// has no administrator rights. The window is then hidden and the program ends before the volume
// list is built.
constexpr char kAdminOnlyText[] =
    "This software is configured to run only with administrator rights. You can change this "
    "setting by logging on as administrator.";
// Asked first in Uninstall. Only a Yes deletes the protected files. Stopping protection and
// removing the log-on entry and the settings follow whatever the answer.
constexpr char kUninstallQuestion[] =
    "You have chosen to uninstall. Do you also want to clean up all protected files ?";
// The filter host's note on the deletions it refused.
constexpr char kRefusedNoteTopic[] = "refused";
// The window's client area as designed; it grows when its contents need more.
constexpr int kDesignedWidth = 549;
// FitToContents uses this size as a floor. In each dimension the window takes this value or the
// layout's minimum size hint, whichever is larger.
constexpr int kDesignedHeight = 416;
// The file size boxes show this many digits.
constexpr int kFileSizeDigits = 12;
// How often the window reads the filter's state on its own.
constexpr int kStatePollMs = 2000;
// Tray tool tip while the Start button is enabled, that is while UpdateState has not seen the
// filter protecting.
constexpr char kNotActiveHint[] = "Vaultine is not active";
// Tray tool tip while Start is disabled, which UpdateState sets when the filter reports the
// running state.
constexpr char kProtectingHint[] = "Vaultine is protecting files";

// The tray images: a filled disc in the state's colour.
QIcon StateIcon(const QColor& color) {
  // The disc is inset by 3 pixels on each side (26 of 32 pixels wide), so the 2-pixel outline,
  // half of which lies outside the ellipse's edge, is not clipped by the pixmap's border.
  QPixmap pixmap(32, 32);
  // A new QPixmap holds undefined contents, so it is cleared first. Otherwise the corners outside
  // the disc would show stray pixels instead of transparency.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(color);
  p.setPen(QPen(Qt::black, 2));
  p.drawEllipse(3, 3, 26, 26);
  return QIcon(pixmap);
}

// The page is created without a parent; addTab reparents it to the tab widget, which then owns it.
// Tabs are appended, so the order of the create calls in the constructor is the order of the tabs.
QWidget* NewPage(QTabWidget* tabs, const char* name, const char* caption) {
  auto* page = new QWidget;
  page->setObjectName(QLatin1String(name));
  tabs->addTab(page, QString::fromUtf8(caption));
  return page;
}

// The check state given here is the default the box holds until LoadSettings restores the
// controls.
QCheckBox* NewCheckBox(QWidget* owner, const char* name, const char* caption, bool checked) {
  auto* box = new QCheckBox(QString::fromUtf8(caption), owner);
  box->setObjectName(QLatin1String(name));
  box->setChecked(checked);
  return box;
}

}  // namespace

// Routes plain error messages to an error box with a null owner. Such a box does not depend on the
// main window existing or being shown.
void qivInstallControlReporters() {
  qivInstallDesktopReporting(QString::fromLatin1(kApplicationTitle));
  qivSetErrorMessageReporter([](const std::u16string& text) {
    qivMessageBox(nullptr, QString::fromLatin1(kApplicationTitle), QString::fromStdU16String(text),
                  QivMessageKind::Error);
  });
}

// --- Building the window ---

TMainForm::TMainForm(const QStringList& arguments, QWidget* parent) : QMainWindow(parent) {
  setObjectName(QStringLiteral("MainForm"));
  // The caption joins the program title and the maker's address with a dash.
  setWindowTitle(QStringLiteral("%1 - %2").arg(kApplicationTitle, kMakerWebAddress));
  // A fixed-size frame with title, system menu, minimize and close buttons and no maximize button,
  // which matches the fixed size set by FitToContents.
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  PageControlMain = new QTabWidget(central);
  PageControlMain->setObjectName(QStringLiteral("PageControlMain"));
  // Qt has no tab rows on several lines; without scroll buttons every tab stays in view.
  PageControlMain->setUsesScrollButtons(false);
  // Stretch factor 1 gives the tabs all the spare height above the bottom panel.
  layout->addWidget(PageControlMain, 1);
  setCentralWidget(central);

  // FormCreate hands this list to the file icon helper for the volume list, so it must exist
  // before FormCreate runs.
  ImageListSmall = new TQivImageList(16, 16, this);
  ImageListSmall->setObjectName(QStringLiteral("ImageListSmall"));
  // The actions come first because the Tools page's buttons and connectEvents refer to them. After
  // them the pages are built in tab order.
  createActions();
  createMainPage();
  createVolumesPage();
  createInclusionPage();
  createExclusionPage();
  createMaintenancePage();
  createStartupPage();
  createAdvancedPage();
  createToolsPage();
  createLogPage();
  createBottomPanel();
  layout->addWidget(PanelBottom);
  // The tray icon and its menu must exist before connectEvents, which connects the menu items and
  // the icon's activation.
  createTrayIcon();
  // Every widget pointer is dereferenced in connectEvents, so it runs only after all pages, the
  // bottom panel and the tray exist.
  connectEvents();
  // The size is fitted only once every page has been built, so the minimum size hint covers the
  // largest page.
  FitToContents();

  // FormCreate sets hasStarted false first and true near its end. The signals fired while settings
  // are restored therefore do not mark the pages as changed.
  FormCreate(arguments);
}

// Each action is parented to the window, which owns it. Its triggered signal is connected to a
// handler in connectEvents.
void TMainForm::createActions() {
  auto action = [this](const char* name, const char* text) {
    auto* a = new QAction(QString::fromUtf8(text), this);
    a->setObjectName(QLatin1String(name));
    return a;
  };
  ActionStart = action("ActionStart", "Start");
  ActionStop = action("ActionStop", "Stop");
  ActionExplore = action("ActionExplore", "Explore and Recover Protected Files");
  ActionDeleteALLVaultView = action("ActionDeleteALLVaultView", "Delete ALL Protected Files");
  ActionResetDefaultConfiguration =
      action("ActionResetDefaultConfiguration", "Reset Default Configuration");
  ActionCheckForUpdates = action("ActionCheckForUpdates", "Check for Updates");
  ActionMaintenanceNow = action("ActionMaintenanceNow", "Maintenance Cleanup");
}

// The images are added in a fixed order that UpdateState indexes: 0 for protecting, 1 for not
// active, 2 for neutral.
void TMainForm::createTrayIcon() {
  ImageListTray = new TQivImageList(32, 32, this);
  ImageListTray->setObjectName(QStringLiteral("ImageListTray"));
  ImageListTray->add(StateIcon(QColor(0x2E, 0xA0, 0x43)));  // protecting
  ImageListTray->add(StateIcon(QColor(0xC0, 0x39, 0x2B)));  // not active
  ImageListTray->add(StateIcon(QColor(0x9E, 0x9E, 0x9E)));  // neutral

  PopupMenuTray = new QMenu(this);
  PopupMenuTray->setObjectName(QStringLiteral("PopupMenuTray"));
  auto item = [this](const char* name, const char* text) {
    QAction* a = PopupMenuTray->addAction(QString::fromUtf8(text));
    a->setObjectName(QLatin1String(name));
    return a;
  };
  popupShow = item("popupShow", "Show");
  PopupMenuTray->addSeparator();
  popupStart = item("popupStart", "&Start protecting files");
  popupStop = item("popupStop", "St&op protecting files");
  PopupMenuTray->addSeparator();
  popupVaultView = item("popupVaultView", "&Protected files ..");
  PopupMenuTray->addSeparator();
  popupExit = item("popupExit", "E&xit");

  // The icon starts with the neutral image. It is shown or hidden only by UpdateState, following
  // the tray check box.
  trayIcon = new QSystemTrayIcon(this);
  trayIcon->setObjectName(QStringLiteral("trayIcon"));
  trayIcon->setToolTip(QStringLiteral("Vaultine"));
  trayIcon->setIcon(ImageListTray->icon(2));
  trayIcon->setContextMenu(PopupMenuTray);
}

void TMainForm::createMainPage() {
  TabSheetMain = NewPage(PageControlMain, "TabSheetMain", "&Main");
  auto* layout = new QVBoxLayout(TabSheetMain);
  auto* picture = new QLabel(TabSheetMain);
  picture->setObjectName(QStringLiteral("ImageMain"));
  picture->setPixmap(StateIcon(QColor(0x2E, 0x6D, 0xA4)).pixmap(96, 96));
  picture->setAlignment(Qt::AlignCenter);
  picture->setToolTip(QStringLiteral("Double-click to save a picture of every page"));
  // The window filters the picture's events; without this the double click would never reach
  // ImageMainDblClick through eventFilter.
  picture->installEventFilter(this);
  ImageMain = picture;
  auto* name = new QLabel(QStringLiteral("Vaultine"), TabSheetMain);
  name->setObjectName(QStringLiteral("LabelProgramName"));
  QFont big = name->font();
  // The program name is set at twice the label's default point size, in bold.
  big.setPointSize(big.pointSize() * 2);
  big.setBold(true);
  name->setFont(big);
  name->setAlignment(Qt::AlignCenter);
  auto* version =
      new QLabel(QStringLiteral("Version %1").arg(QLatin1String(kProgramVersion)), TabSheetMain);
  version->setObjectName(QStringLiteral("LabelVersion"));
  version->setAlignment(Qt::AlignCenter);
  auto* description = new QLabel(
      QStringLiteral("Deleted files are kept in a bin on their own volume, ready to be recovered."),
      TabSheetMain);
  description->setObjectName(QStringLiteral("LabelDescription"));
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  // Filled by UpdateState with the filter's state text. It stays empty until the first UpdateState
  // after hasStarted is set.
  LabelState = new QLabel(TabSheetMain);
  LabelState->setObjectName(QStringLiteral("LabelState"));
  LabelState->setAlignment(Qt::AlignCenter);
  LabelState->setWordWrap(true);
  QFont stateFont = LabelState->font();
  stateFont.setBold(true);
  LabelState->setFont(stateFont);
  layout->addStretch();
  layout->addWidget(picture);
  layout->addWidget(name);
  layout->addWidget(version);
  layout->addWidget(description);
  layout->addSpacing(12);
  layout->addWidget(LabelState);
  layout->addStretch();
}

void TMainForm::createVolumesPage() {
  TabSheetVolumes = NewPage(PageControlMain, "TabSheetVolumes", "&Volumes");
  auto* layout = new QVBoxLayout(TabSheetVolumes);
  auto* heading =
      new QLabel(QStringLiteral("Enable protection on the following volumes:"), TabSheetVolumes);
  heading->setObjectName(QStringLiteral("LabelVolumes"));
  // The rows' check states drive protection. Each itemChanged mirrors the rows under
  // volumeListLock and then marks the pages changed.
  ListViewVolumes = new QTreeWidget(TabSheetVolumes);
  ListViewVolumes->setObjectName(QStringLiteral("ListViewVolumes"));
  ListViewVolumes->setRootIsDecorated(false);
  ListViewVolumes->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListViewVolumes->setHeaderLabels({QStringLiteral("Volume"), QStringLiteral("Label"),
                                    QStringLiteral("Type"), QStringLiteral("Total size"),
                                    QStringLiteral("Free space")});
  // The widths of the five columns, in the order of the header labels.
  const int widths[] = {80, 100, 100, 100, 100};
  for (int i = 0; i < 5; ++i) ListViewVolumes->setColumnWidth(i, widths[i]);
  CheckBoxProtectNetwork = NewCheckBox(TabSheetVolumes, "CheckBoxProtectNetwork",
                                       "Protect files on remote drives (network shares)", false);
  CheckBoxProtectNewVolumes =
      NewCheckBox(TabSheetVolumes, "CheckBoxProtectNewVolumes",
                  "Protect new volumes as they are mounted and become available", true);
  // Hidden, so the user cannot change it from this page; it keeps its default of checked.
  CheckBoxProtectNewVolumes->setVisible(false);
  layout->addWidget(heading);
  layout->addWidget(ListViewVolumes, 1);
  layout->addWidget(CheckBoxProtectNetwork);
  layout->addWidget(CheckBoxProtectNewVolumes);
}

void TMainForm::createInclusionPage() {
  TabSheetFileInclusion = NewPage(PageControlMain, "TabSheetFileInclusion", "&Inclusion");
  auto* layout = new QVBoxLayout(TabSheetFileInclusion);
  auto* label = new QLabel(
      QStringLiteral(
          "The following files will be protected:  (directory names and wildcards allowed)"),
      TabSheetFileInclusion);
  label->setObjectName(QStringLiteral("LabelInclude"));
  // The memo starts with a single "*", the wildcard for every file, until the settings bring back
  // saved text.
  MemoFilesInclude = new QPlainTextEdit(QStringLiteral("*"), TabSheetFileInclusion);
  MemoFilesInclude->setObjectName(QStringLiteral("MemoFilesInclude"));
  // Without wrapping, each visible line is exactly one line of the list.
  MemoFilesInclude->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(label);
  layout->addWidget(MemoFilesInclude, 1);

  // Both size boxes are built alike: decimal, a range of 0 to 4294967295, no wrap-around, and
  // twelve digits wide. Each box sits in a row with its caption and a "Bytes" unit.
  auto sizeRow = [&](const char* name, const char* caption) {
    auto* row = new QHBoxLayout;
    auto* text = new QLabel(QString::fromUtf8(caption), TabSheetFileInclusion);
    auto* spin = new TQivSpinEdit(TabSheetFileInclusion);
    spin->setObjectName(QLatin1String(name));
    spin->setBase(10);
    spin->setMinValue(0);
    // The top of the range is the largest unsigned 32-bit value. SaveSettings stores the value as
    // its 32-bit pattern, and LoadSettings turns it back into the same number.
    spin->setMaxValue(4294967295LL);
    // Stepping past either end stops at that end instead of jumping to the other.
    spin->setWrapValue(false);
    spin->setValue(0);
    spin->setDisplayDigits(kFileSizeDigits);
    auto* unit = new QLabel(QStringLiteral("Bytes"), TabSheetFileInclusion);
    row->addWidget(text, 1);
    row->addWidget(spin);
    row->addWidget(unit);
    layout->addLayout(row);
    return spin;
  };
  spinEditFileSizeMin =
      sizeRow("spinEditFileSizeMin", "Minimum file size for files to be protected:");
  spinEditFileSizeMax =
      sizeRow("spinEditFileSizeMax", "Maximum file size for files to be protected (0 = no limit)");
}

// FormCreate runs SetDefaultExclusions before LoadSettings, so restored text can replace what the
// defaults put here.
void TMainForm::createExclusionPage() {
  TabSheetFileExclusion = NewPage(PageControlMain, "TabSheetFileExclusion", "&Exclusion");
  auto* layout = new QVBoxLayout(TabSheetFileExclusion);
  auto* label = new QLabel(QStringLiteral("The following files will be excluded from protection:"),
                           TabSheetFileExclusion);
  label->setObjectName(QStringLiteral("LabelExclude"));
  MemoFilesExclude = new QPlainTextEdit(TabSheetFileExclusion);
  MemoFilesExclude->setObjectName(QStringLiteral("MemoFilesExclude"));
  MemoFilesExclude->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(label);
  layout->addWidget(MemoFilesExclude, 1);
}

void TMainForm::createMaintenancePage() {
  TabSheetMaintenance = NewPage(PageControlMain, "TabSheetMaintenance", "Maintenance");
  QWidget* page = TabSheetMaintenance;
  auto* layout = new QVBoxLayout(page);

  auto* top = new QHBoxLayout;
  Label3 = new QLabel(QStringLiteral("Maintenance configuration for volume:"), page);
  Label3->setObjectName(QStringLiteral("Label3"));
  QFont bold = Label3->font();
  bold.setBold(true);
  Label3->setFont(bold);
  // The list is refilled each time it drops down.
  class DropDownList : public QComboBox {
   public:
    // The callback runs each time the list is about to open. The lambda passed in captures the
    // window, an ancestor of the box that outlives it.
    DropDownList(QWidget* parent, std::function<void()> onDropDown)
        : QComboBox(parent), onDropDown_(std::move(onDropDown)) {}
    // The list is refilled before the popup opens, so the popup is sized for the new items.
    void showPopup() override {
      onDropDown_();
      QComboBox::showPopup();
    }

   private:
    std::function<void()> onDropDown_;
  };
  ComboBoxMaintenanceVolume = new DropDownList(page, [this] { FillMaintenanceVolumes(); });
  ComboBoxMaintenanceVolume->setObjectName(QStringLiteral("ComboBoxMaintenanceVolume"));
  // Only listed keys can be chosen. Picking one fires activated, which loads that key's settings
  // through ComboBoxMaintenanceVolumeChange.
  ComboBoxMaintenanceVolume->setEditable(false);
  top->addWidget(Label3);
  top->addWidget(ComboBoxMaintenanceVolume, 1);
  layout->addLayout(top);

  CheckBoxMaintenanceSameForAllVolumes =
      NewCheckBox(page, "CheckBoxMaintenanceSameForAllVolumes",
                  "Use the same maintenance settings for all volumes", true);
  layout->addWidget(CheckBoxMaintenanceSameForAllVolumes);

  auto* age = new QHBoxLayout;
  CheckBoxMaintenanceDaysOld =
      NewCheckBox(page, "CheckBoxMaintenanceDaysOld",
                  "Always delete protected files if they are at least", true);
  // Age limit in days, from 1 to 365, with a default of 10.
  SpinEditMaintenanceDaysOld = new QSpinBox(page);
  SpinEditMaintenanceDaysOld->setObjectName(QStringLiteral("SpinEditMaintenanceDaysOld"));
  SpinEditMaintenanceDaysOld->setRange(1, 365);
  SpinEditMaintenanceDaysOld->setValue(10);
  age->addWidget(CheckBoxMaintenanceDaysOld);
  age->addWidget(SpinEditMaintenanceDaysOld);
  age->addWidget(new QLabel(QStringLiteral("days old"), page));
  age->addStretch();
  layout->addLayout(age);

  GroupBoxMaximumSize =
      new QGroupBox(QStringLiteral("Maximum used space for recycle bin on this volume"), page);
  GroupBoxMaximumSize->setObjectName(QStringLiteral("GroupBoxMaximumSize"));
  // The check box on a line of its own, so that its caption is never cut; the limit below it.
  auto* maxLayout = new QGridLayout(GroupBoxMaximumSize);
  CheckBoxMaintainMaximumSize =
      NewCheckBox(GroupBoxMaximumSize, "CheckBoxMaintainMaximumSize",
                  "Maintain a maximum size of Vaultine recycle bin:", false);
  SpinEditMaintenanceMaxBinSize = new QSpinBox(GroupBoxMaximumSize);
  SpinEditMaintenanceMaxBinSize->setObjectName(QStringLiteral("SpinEditMaintenanceMaxBinSize"));
  // UpdateMaintenanceLimits runs on each change and on leaving these controls, so the bound can
  // follow the chosen unit.
  SpinEditMaintenanceMaxBinSize->setRange(0, std::numeric_limits<int>::max());  // no range yet
  SpinEditMaintenanceMaxBinSize->setValue(10);
  // The two buttons share the group box as parent, so Qt makes them exclusive: checking one
  // unchecks the other. The same holds for the pair in the minimum-space box.
  RadioButtonMaximumSizePercentage =
      new QRadioButton(QStringLiteral("% of total volume size"), GroupBoxMaximumSize);
  RadioButtonMaximumSizePercentage->setObjectName(
      QStringLiteral("RadioButtonMaximumSizePercentage"));
  RadioButtonMaximumSizePercentage->setChecked(true);
  RadioButtonMaximumSizeMegaBytes =
      new QRadioButton(QStringLiteral("Megabytes"), GroupBoxMaximumSize);
  RadioButtonMaximumSizeMegaBytes->setObjectName(QStringLiteral("RadioButtonMaximumSizeMegaBytes"));
  maxLayout->addWidget(CheckBoxMaintainMaximumSize, 0, 0, 1, 4);
  maxLayout->addWidget(SpinEditMaintenanceMaxBinSize, 1, 0);
  maxLayout->addWidget(RadioButtonMaximumSizePercentage, 1, 1);
  maxLayout->addWidget(RadioButtonMaximumSizeMegaBytes, 1, 2);
  maxLayout->setColumnStretch(3, 1);
  layout->addWidget(GroupBoxMaximumSize);

  GroupBoxMinimumSpace =
      new QGroupBox(QStringLiteral("Minimum free space to keep on volume:"), page);
  GroupBoxMinimumSpace->setObjectName(QStringLiteral("GroupBoxMinimumSpace"));
  auto* minLayout = new QHBoxLayout(GroupBoxMinimumSpace);
  SpinEditMinFreeSpace = new QSpinBox(GroupBoxMinimumSpace);
  SpinEditMinFreeSpace->setObjectName(QStringLiteral("SpinEditMinFreeSpace"));
  // Minimum free space, from 1 to 100, with a default of 10.
  SpinEditMinFreeSpace->setRange(1, 100);
  SpinEditMinFreeSpace->setValue(10);
  RadioButtonMinimumSizePercentage =
      new QRadioButton(QStringLiteral("% of total volume size"), GroupBoxMinimumSpace);
  RadioButtonMinimumSizePercentage->setObjectName(
      QStringLiteral("RadioButtonMinimumSizePercentage"));
  RadioButtonMinimumSizePercentage->setChecked(true);
  RadioButtonMinimumSizeMegabytes =
      new QRadioButton(QStringLiteral("Megabytes"), GroupBoxMinimumSpace);
  RadioButtonMinimumSizeMegabytes->setObjectName(QStringLiteral("RadioButtonMinimumSizeMegabytes"));
  minLayout->addWidget(SpinEditMinFreeSpace);
  minLayout->addWidget(RadioButtonMinimumSizePercentage);
  minLayout->addWidget(RadioButtonMinimumSizeMegabytes);
  minLayout->addStretch();
  layout->addWidget(GroupBoxMinimumSpace);

  ButtonMaintenance = new QPushButton(QStringLiteral("Do Maintenance Cleanup Now"), page);
  ButtonMaintenance->setObjectName(QStringLiteral("ButtonMaintenance"));
  // Aligned left, so the button keeps its natural width instead of spanning the page.
  layout->addWidget(ButtonMaintenance, 0, Qt::AlignLeft);
  layout->addStretch();
}

void TMainForm::createStartupPage() {
  tabSheetStartup = NewPage(PageControlMain, "tabSheetStartup", "&Startup");
  auto* layout = new QVBoxLayout(tabSheetStartup);
  QWidget* page = tabSheetStartup;
  // FormCreate checks this after the settings are loaded. When it is on and the user is no
  // administrator, the program ends at once.
  CheckBoxAdminOnly = NewCheckBox(
      page, "CheckBoxAdminOnly",
      "Only allow administrators to start, stop and configure Vaultine file protection", true);
  CheckBoxBootStart =
      NewCheckBox(page, "CheckBoxBootStart", "Load vaultine during system boot", false);
  CheckBoxAutoStart = NewCheckBox(page, "CheckBoxAutoStart", "Run Vaultine when I login", true);
  CheckBoxRunMinimized =
      NewCheckBox(page, "CheckBoxRunMinimized", "Run minimized when started automatically", true);
  // UpdateState shows or hides the tray icon from this box. closeEvent hides the window to the
  // tray only while that icon is visible.
  CheckBoxMinimizeToTray = NewCheckBox(page, "CheckBoxMinimizeToTray", "Show tray icon ", true);
  CheckBoxRemoveFromTaskbar = NewCheckBox(page, "CheckBoxRemoveFromTaskbar",
                                          "Remove from taskbar when visible in tray", false);
  CheckBoxMinimizeWhenClose = NewCheckBox(page, "CheckBoxMinimizeWhenClose",
                                          "Minimize Vaultine Control Center when closing", true);
  // closeEvent triggers Stop when this is checked and the program really ends.
  CheckBoxStopWhenExit =
      NewCheckBox(page, "CheckBoxStopWhenExit",
                  "Stop protecting files when Vaultine Control Center exits", false);
  // The boxes are laid out in the order they are listed here.
  for (QCheckBox* box : {CheckBoxAdminOnly, CheckBoxBootStart, CheckBoxAutoStart,
                         CheckBoxRunMinimized, CheckBoxMinimizeToTray, CheckBoxRemoveFromTaskbar,
                         CheckBoxMinimizeWhenClose, CheckBoxStopWhenExit})
    layout->addWidget(box);
  layout->addStretch();
}

void TMainForm::createAdvancedPage() {
  TabSheetAdvanced = NewPage(PageControlMain, "TabSheetAdvanced", "&Advanced");
  auto* layout = new QVBoxLayout(TabSheetAdvanced);
  // setBuddy ties each caption to its edit, so a mnemonic in the caption moves the focus to the
  // edit.
  auto labelled = [&](const char* name, const char* caption, const char* text) {
    auto* label = new QLabel(QString::fromUtf8(caption), TabSheetAdvanced);
    auto* edit = new QLineEdit(QString::fromUtf8(text), TabSheetAdvanced);
    edit->setObjectName(QLatin1String(name));
    label->setBuddy(edit);
    layout->addWidget(label);
    layout->addWidget(edit);
    return edit;
  };
  EditUndeleteDir =
      labelled("EditUndeleteDir", "Protected files bin directory name:", kDefaultBinDirectoryText);
  // The edit refuses typing beyond kBinDirectoryMaxLength characters.
  EditUndeleteDir->setMaxLength(kBinDirectoryMaxLength);
  EditSeparationChars = labelled("EditSeparationChars",
                                 "Preferred name separation characters:", kDefaultSeparationText);
  CheckBoxMaintainDirectoryStructure =
      NewCheckBox(TabSheetAdvanced, "CheckBoxMaintainDirectoryStructure",
                  "Maintain original directory structure in undelete directory", true);
  // The hidden boxes here are still connected to MarkChanged in connectEvents.
  CheckBoxMaintainDirectoryStructure->setVisible(false);
  CheckBoxDisableExplorerRecycleBin =
      NewCheckBox(TabSheetAdvanced, "CheckBoxDisableExplorerRecycleBin",
                  "Disable the standard Windows recycle bin", false);
  CheckBoxDisableExplorerRecycleBin->setVisible(false);
  CheckBoxKeepReplacedFiles = NewCheckBox(TabSheetAdvanced, "CheckBoxKeepReplacedFiles",
                                          "Keep files replaced by a rename", true);
  layout->addWidget(CheckBoxKeepReplacedFiles);
  layout->addWidget(CheckBoxMaintainDirectoryStructure);
  layout->addWidget(CheckBoxDisableExplorerRecycleBin);
  layout->addStretch();
}

void TMainForm::createToolsPage() {
  tabSheetTools = NewPage(PageControlMain, "tabSheetTools", "&Tools");
  auto* layout = new QVBoxLayout(tabSheetTools);
  buttonGroupMain = new QWidget(tabSheetTools);
  buttonGroupMain->setObjectName(QStringLiteral("buttonGroupMain"));
  auto* buttons = new QVBoxLayout(buttonGroupMain);
  // Each button only triggers its action. The Tools page, the tray menu and the other buttons
  // therefore share one handler per task.
  const std::pair<const char*, QAction*> items[] = {
      {"        &Explore and Recover Protected Files", ActionExplore},
      {"        Delete ALL Protected Files ", ActionDeleteALLVaultView},
      {"        Maintenance Cleanup", ActionMaintenanceNow},
      {"        Reset Default Configuration", ActionResetDefaultConfiguration},
      {"        Check for Updates ", ActionCheckForUpdates},
  };
  int index = 0;
  for (const auto& [caption, action] : items) {
    auto* button = new QPushButton(QString::fromUtf8(caption), buttonGroupMain);
    // The names are numbered from 0 upward in the order of the items above.
    button->setObjectName(QStringLiteral("buttonGroupMainItem%1").arg(index++));
    button->setFixedHeight(50);
    button->setIconSize(QSize(24, 24));
    button->setStyleSheet(QStringLiteral("text-align: left"));
    connect(button, &QPushButton::clicked, action, &QAction::trigger);
    buttons->addWidget(button);
  }
  layout->addWidget(buttonGroupMain);
  layout->addStretch();
}

void TMainForm::createLogPage() {
  TabSheetLog = NewPage(PageControlMain, "TabSheetLog", "&Log");
  auto* layout = new QVBoxLayout(TabSheetLog);
  // The log view fills the page edge to edge.
  layout->setContentsMargins(0, 0, 0, 0);
  // A log, not a setting: a rich-text view is of no kind the settings store keeps, so its lines
  // are neither saved with the pages nor brought back at the next start.
  MemoLog = new QTextEdit(TabSheetLog);
  MemoLog->setObjectName(QStringLiteral("MemoLog"));
  MemoLog->setReadOnly(true);
  // With rich text refused, text pasted or dropped into the view stays plain. AddLog inserts plain
  // text as well.
  MemoLog->setAcceptRichText(false);
  MemoLog->setLineWrapMode(QTextEdit::NoWrap);
  layout->addWidget(MemoLog);
}

void TMainForm::createBottomPanel() {
  PanelBottom = new QFrame(this);
  PanelBottom->setObjectName(QStringLiteral("PanelBottom"));
  auto* layout = new QHBoxLayout(PanelBottom);
  auto button = [this](const char* name, const char* caption) {
    auto* b = new QPushButton(QString::fromUtf8(caption), PanelBottom);
    b->setObjectName(QLatin1String(name));
    return b;
  };
  ButtonStart = button("ButtonStart", "Start");
  ButtonStart->setToolTip(QStringLiteral("Start protecting files"));
  ButtonStop = button("ButtonStop", "Stop");
  ButtonStop->setToolTip(QStringLiteral("Stop protecting files"));
  // Stop starts disabled. Only UpdateState enables it, when it sees the filter running.
  ButtonStop->setEnabled(false);
  ButtonApply = button("ButtonApply", "&Apply");
  ButtonHelp = button("ButtonHelp", "  &Help");
  layout->addWidget(ButtonStart);
  layout->addWidget(ButtonStop);
  layout->addWidget(ButtonApply);
  // The stretch pushes Help to the right end of the panel.
  layout->addStretch();
  layout->addWidget(ButtonHelp);
}

void TMainForm::connectEvents() {
  connect(ActionStart, &QAction::triggered, this, &TMainForm::ActionStartExecute);
  connect(ActionStop, &QAction::triggered, this, &TMainForm::ActionStopExecute);
  // Buttons and tray items trigger the actions instead of calling the handlers, so every route to
  // start or stop goes through ActionStartExecute or ActionStopExecute.
  connect(ButtonStart, &QPushButton::clicked, ActionStart, &QAction::trigger);
  connect(ButtonStop, &QPushButton::clicked, ActionStop, &QAction::trigger);
  connect(ButtonApply, &QPushButton::clicked, this, &TMainForm::ButtonApplyClick);
  connect(ButtonHelp, &QPushButton::clicked, this, &TMainForm::ButtonHelpClick);
  // Changing tabs refreshes the state and the Apply button.
  connect(PageControlMain, &QTabWidget::currentChanged, this, [this] { UpdateState(); });

  connect(popupShow, &QAction::triggered, this, &TMainForm::popupShowClick);
  connect(popupStart, &QAction::triggered, ActionStart, &QAction::trigger);
  connect(popupStop, &QAction::triggered, ActionStop, &QAction::trigger);
  connect(popupVaultView, &QAction::triggered, ActionExplore, &QAction::trigger);
  // exitRequested_ is set before close, so closeEvent ends the program instead of putting the
  // window away.
  connect(popupExit, &QAction::triggered, this, [this] {
    exitRequested_ = true;
    close();
  });
  connect(trayIcon, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click reacts. A double click, a middle click or the context menu does
            // not call trayIconClick.
            if (reason == QSystemTrayIcon::Trigger) trayIconClick();
          });

  // Tools page actions.
  connect(ActionExplore, &QAction::triggered, this, &TMainForm::ActionExploreExecute);
  connect(ActionDeleteALLVaultView, &QAction::triggered, this,
          &TMainForm::ActionDeleteALLVaultViewExecute);
  connect(ActionMaintenanceNow, &QAction::triggered, this, &TMainForm::ActionMaintenanceNowExecute);
  connect(ActionResetDefaultConfiguration, &QAction::triggered, this,
          &TMainForm::ActionResetDefaultConfigurationExecute);
  connect(ActionCheckForUpdates, &QAction::triggered, this,
          &TMainForm::ActionCheckForUpdatesExecute);

  // Protection pages.
  connect(ListViewVolumes, &QTreeWidget::itemChanged, this, [this] {
    {
      // The recursive mutex covers only the mirroring of the rows. MarkChanged runs after the lock
      // is released.
      std::lock_guard<std::recursive_mutex> lock(volumeListLock);
      MirrorVolumeRows();
    }
    MarkChanged();
  });
  connect(MemoFilesInclude, &QPlainTextEdit::textChanged, this, &TMainForm::MarkChanged);
  connect(MemoFilesExclude, &QPlainTextEdit::textChanged, this, &TMainForm::MarkChanged);
  connect(EditUndeleteDir, &QLineEdit::textChanged, this, &TMainForm::MarkChanged);
  connect(CheckBoxMaintainDirectoryStructure, &QCheckBox::toggled, this, &TMainForm::MarkChanged);
  // The separation characters come into force at Apply too.
  connect(EditSeparationChars, &QLineEdit::textChanged, this, &TMainForm::MarkChanged);
  // The network option comes into force with the other settings at Apply, so it is an edit too.
  connect(CheckBoxProtectNetwork, &QCheckBox::toggled, this, &TMainForm::MarkChanged);
  connect(CheckBoxDisableExplorerRecycleBin, &QCheckBox::toggled, this, &TMainForm::MarkChanged);
  connect(CheckBoxKeepReplacedFiles, &QCheckBox::toggled, this, &TMainForm::MarkChanged);
  // These boxes get their focus changes through eventFilter, where leaving one checks or
  // normalises its value.
  for (QObject* o :
       {static_cast<QObject*>(spinEditFileSizeMin), static_cast<QObject*>(spinEditFileSizeMax),
        static_cast<QObject*>(EditUndeleteDir), static_cast<QObject*>(EditSeparationChars)})
    o->installEventFilter(this);

  // Maintenance page.
  connect(ComboBoxMaintenanceVolume, &QComboBox::activated, this,
          &TMainForm::ComboBoxMaintenanceVolumeChange);
  // Switching between shared and per-volume settings changes which keys the volume box offers, so
  // the box is refilled at once.
  connect(CheckBoxMaintenanceSameForAllVolumes, &QCheckBox::toggled, this, [this](bool on) {
    (void)on;
    MarkChanged();
    FillMaintenanceVolumes();
  });
  connect(SpinEditMaintenanceDaysOld, &QSpinBox::valueChanged, this, &TMainForm::MarkChanged);
  connect(CheckBoxMaintainMaximumSize, &QCheckBox::toggled, this, &TMainForm::MarkChanged);
  connect(SpinEditMaintenanceMaxBinSize, &QSpinBox::valueChanged, this, &TMainForm::MarkChanged);
  connect(SpinEditMinFreeSpace, &QSpinBox::valueChanged, this, &TMainForm::MarkChanged);
  // Each unit switch fires toggled for both buttons. Only the one turned on calls MarkChanged, so
  // a switch marks the change once.
  for (QRadioButton* r : {RadioButtonMaximumSizePercentage, RadioButtonMaximumSizeMegaBytes})
    connect(r, &QRadioButton::toggled, this, [this](bool on) {
      if (on) MarkChanged();
    });
  // A switch of the minimum-space unit only updates the limits here; it does not call MarkChanged.
  for (QRadioButton* r : {RadioButtonMinimumSizePercentage, RadioButtonMinimumSizeMegabytes})
    connect(r, &QRadioButton::toggled, this, [this](bool on) {
      if (on) UpdateMaintenanceLimits();
    });
  // Leaving any of these controls recomputes the maintenance limits in eventFilter.
  for (QWidget* w : {static_cast<QWidget*>(SpinEditMaintenanceMaxBinSize),
                     static_cast<QWidget*>(RadioButtonMaximumSizePercentage),
                     static_cast<QWidget*>(RadioButtonMaximumSizeMegaBytes),
                     static_cast<QWidget*>(SpinEditMinFreeSpace),
                     static_cast<QWidget*>(RadioButtonMinimumSizePercentage),
                     static_cast<QWidget*>(RadioButtonMinimumSizeMegabytes)})
    w->installEventFilter(this);
  connect(ButtonMaintenance, &QPushButton::clicked, ActionMaintenanceNow, &QAction::trigger);

  // Startup page: every option counts as a change.
  for (QCheckBox* box : {CheckBoxAdminOnly, CheckBoxBootStart, CheckBoxAutoStart,
                         CheckBoxRunMinimized, CheckBoxMinimizeToTray, CheckBoxRemoveFromTaskbar,
                         CheckBoxMinimizeWhenClose, CheckBoxStopWhenExit})
    connect(box, &QCheckBox::toggled, this, &TMainForm::MarkChanged);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  // The double click is consumed and stops here. Other events of the picture pass on.
  if (watched == ImageMain && event->type() == QEvent::MouseButtonDblClick) {
    ImageMainDblClick();
    return true;
  }
  const bool enter = event->type() == QEvent::FocusIn;
  const bool exit = event->type() == QEvent::FocusOut;
  if (enter || exit) {
    // The size boxes react to both entering and leaving. Each time they mark the pages changed and
    // compare the minimum with the maximum.
    if (watched == spinEditFileSizeMin || watched == spinEditFileSizeMax) {
      // A box that is left holds a value within its range before the limits are compared.
      auto* spin = static_cast<TQivSpinEdit*>(watched);
      if (exit) spin->setValue(spin->value());
      MarkChanged();
      CheckFileSizeRange();
      // The base filter's result lets the box still receive its own focus event.
      return QMainWindow::eventFilter(watched, event);
    }
    // The other boxes act only when the focus leaves them.
    if (exit && watched == EditUndeleteDir) {
      EditUndeleteDirExit();
    } else if (exit && watched == EditSeparationChars) {
      EditSeparationCharsExit();
    } else if (exit &&
               (watched == SpinEditMaintenanceMaxBinSize ||
                watched == RadioButtonMaximumSizePercentage ||
                watched == RadioButtonMaximumSizeMegaBytes || watched == SpinEditMinFreeSpace ||
                watched == RadioButtonMinimumSizePercentage ||
                watched == RadioButtonMinimumSizeMegabytes)) {
      UpdateMaintenanceLimits();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

// --- Creation ---

void TMainForm::FormCreate(const QStringList& arguments) {
  hasStarted = false;
  minimized = false;
  // The help file is looked for next to the executable.
  mainHelpFile =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("vaultine.chm"));
  // Other instances can find this window by the published value. The callback returns 0 for every
  // message it is given.
  qivPublishWindowHandle(this, QString::fromLatin1(kControlWindowHandleValue),
                         [this](vlt::UINT msg, vlt::WPARAM, vlt::LPARAM) {
                           // A newer instance takes over: this one ends.
                           if (msg == kActivateInstanceMessage) RequestTerminate();
                           return vlt::LRESULT{0};
                         });
  // The volume list lock exists with the window.

  switch (CheckSystemVersion(CurrentSystemVersion())) {
    case SystemVerdict::Supported:
      break;
    // RequestTerminate only queues the end, so FormCreate goes on. terminateRequested_ then keeps
    // the maintenance pass below from starting.
    case SystemVerdict::ServicePackTooOld:
      qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                    QString::fromLatin1(kXpServicePackText), QivMessageKind::Error);
      RequestTerminate();
      break;
    // An unsupported system ends the program without a message.
    case SystemVerdict::Unsupported:
      RequestTerminate();
      break;
  }

  // A progress form is created only when none exists yet; otherwise progress_ stays null.
  progress_ = TProgressForm::instance() ? nullptr : new TProgressForm(this);
  SetDefaultExclusions();
  PageControlMain->setCurrentWidget(TabSheetMain);
  // The Log tab stays hidden unless ShowLogTab is called, for example from the command line.
  PageControlMain->setTabVisible(PageControlMain->indexOf(TabSheetLog), false);
  LoadSettings();

  // This return comes before the hourglass cursor is set, so no cursor is left to restore.
  // hasStarted stays false, so the filter is never queried.
  if (CheckBoxAdminOnly->isChecked() && !qivIsAdmin()) {
    qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                  QString::fromLatin1(kAdminOnlyText), QivMessageKind::Error);
    hide();
    RequestTerminate();
    return;
  }

  qivCursorHourGlass();
  PageControlMain->setCurrentWidget(TabSheetMain);
  SetSeparationCharsAtStart();
  // Taken again after the separation characters are read, so the applied settings include them.
  TakeAppliedSettings();

  // Owned by the window through this pointer and deleted in the destructor.
  fileIcons = new TQivFileIcons(ImageListSmall);
  fileIcons->PrepareListView(ListViewVolumes);
  FillVolumes();
  // The maintenance keys are listed once the volumes carry their saved check states, so that
  // the box never offers a drive that is not protected.
  qivRestoreListView(ListViewVolumes, true);
  FillMaintenanceVolumes();
  // The page shows the settings in force for the selected key, not only the controls' saved
  // state, so that what the user sees is what maintenance uses.
  ComboBoxMaintenanceVolumeChange();

  // The code treats state 3 as protecting, here and in UpdateState.
  running = qivQueryFilterState() == 3;
  // A filter that already protects (started at boot) takes this window's configuration.
  if (running) ActionStart->trigger();

  // The command line is handled after the start above, so a Stop argument can override it.
  ProcessCommandLine(arguments);

  // A window that is about to end (uninstall, unsupported system) starts no maintenance pass.
  if (!terminateRequested_) ActionMaintenanceNow->trigger();
  // hasStarted and changed are set only now. Everything restored above leaves Apply disabled, and
  // later edits count as changes.
  hasStarted = true;
  changed = false;
  UpdateState();
  qivCursorRestore();
  // The filter can be loaded, unloaded or started by others (the boot step, vaultinectl, the
  // service) while the window runs: the state shown follows it.
  auto* stateTimer = new QTimer(this);
  stateTimer->setObjectName(QStringLiteral("TimerFilterState"));
  connect(stateTimer, &QTimer::timeout, this, [this] { UpdateState(); });
  stateTimer->start(kStatePollMs);
}

void TMainForm::LoadSettings() {
  qivRestoreControls(this, QString::fromLatin1(kSettingsClassList));
  // The size limits are kept with the other controls. Their values are stored as the 32-bit
  // pattern of the unsigned limit, so that limits above 2147483647 survive a restart.
  for (TQivSpinEdit* spin : {spinEditFileSizeMin, spinEditFileSizeMax}) {
    int32_t stored = 0;
    // The stored value is read as int32 and reinterpreted as unsigned: a stored -1 becomes
    // 4294967295. When the value is missing, the box keeps its current value.
    if (qivReadInt(qivGetComponentName(spin) + QStringLiteral("Value"), stored))
      spin->setValue(static_cast<uint32_t>(stored));
  }
  // A stored bin name that would not make a folder of its own is not shown as if in force.
  if (!IsSafeBinDirectoryName(EditUndeleteDir->text()))
    EditUndeleteDir->setText(QString::fromLatin1(kDefaultBinDirectoryText));
  TakeAppliedSettings();
  // A null volume list: only config is filled here.
  GetConfig(nullptr, config);
}

void TMainForm::SaveSettings() {
  qivSaveControls(this, QString::fromLatin1(kSettingsClassList));
  qivSaveListView(ListViewVolumes, true);
  // Each limit is written as the int32 with the same bits. For example, 3000000000 is stored as
  // -1294967296, and LoadSettings reads it back as 3000000000.
  for (TQivSpinEdit* spin : {spinEditFileSizeMin, spinEditFileSizeMax})
    qivWriteInt(qivGetComponentName(spin) + QStringLiteral("Value"),
                static_cast<int32_t>(static_cast<uint32_t>(spin->value())));
}

void TMainForm::SetSeparationCharsAtStart() {
  // The box keeps the text the user saved; a stored "SeparationChars" value still overrides it.
  QString stored;
  if (qivReadString(QString::fromLatin1(kSeparationCharsValue), stored))
    EditSeparationChars->setText(stored.left(2));
}

void TMainForm::ProcessCommandLine(const QStringList& arguments) {
  // Actions run in the order ParseCommandLine returns them. Minimize sets the window state, and
  // Uninstall queues the program's end.
  for (CommandLineAction action : ParseCommandLine(arguments)) {
    switch (action) {
      case CommandLineAction::Start:
        ActionStart->trigger();
        break;
      case CommandLineAction::Stop:
        ActionStop->trigger();
        break;
      case CommandLineAction::Minimize:
        minimized = true;
        // The minimized bit is added to the current window state without clearing the other bits.
        setWindowState(windowState() | Qt::WindowMinimized);
        break;
      case CommandLineAction::Uninstall:
        Uninstall();
        break;
      case CommandLineAction::ShowLog:
        ShowLogTab();
        break;
    }
  }
}

// Hidden tabs are skipped. Each visible page is shown in turn and saved as a JPEG named after its
// tab caption as set, so a mnemonic ampersand is part of the file name ("&Main.jpg"). The page
// shown before is selected again, and the folder is logged and returned.
QString TMainForm::ImageMainDblClick() {
  const QString folder = qivScreenShotFolder() + QStringLiteral("/Screens");
  QWidget* const shown = PageControlMain->currentWidget();
  for (int i = 0; i < PageControlMain->count(); ++i) {
    if (!PageControlMain->isTabVisible(i)) continue;
    PageControlMain->setCurrentIndex(i);
    // Let the page lay itself out and paint before it is pictured.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    SaveScreenShot(this, folder + u'/' + PageControlMain->tabText(i) + QStringLiteral(".jpg"),
                   false);
  }
  PageControlMain->setCurrentWidget(shown);
  AddLog(QStringLiteral("Pictures of the pages saved in ") + folder);
  return folder;
}

QWidget* TMainForm::BoxOwner() {
  // Boxes are owned by the window only while it is visible. A window that is hidden or not yet
  // shown, as during start-up or when in the tray, gives them no owner.
  return isVisible() ? this : nullptr;
}

void TMainForm::FitToContents() {
  // The designed size, or more when the tabs, the pages or the captions need more (a larger
  // font, another scale): every tab stays in reach and no caption is cut.
  layout()->activate();
  // Example: with a minimum size hint of 600 by 400, the fixed size becomes 600 by 416.
  setFixedSize(QSize(kDesignedWidth, kDesignedHeight).expandedTo(minimumSizeHint()));
}

void TMainForm::ShowLogTab() {
  // With scroll buttons turned off, a newly visible tab can widen the tab bar, so the window is
  // fitted again.
  PageControlMain->setTabVisible(PageControlMain->indexOf(TabSheetLog), true);
  FitToContents();
}

void TMainForm::RequestTerminate() {
  terminateRequested_ = true;
  // The application ends once its event loop runs (at once when it already does).
  QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
}

TMainForm::~TMainForm() {
  replacingWorker_ = true;  // no new worker from events run while the old one ends
  // Waits for the maintenance worker to end before the window's members go away.
  StopMaintenance();
  // This runs in the destructor's body, before Qt deletes the window's children, so the small
  // image list the icons use still exists.
  delete fileIcons;
  fileIcons = nullptr;
}

// --- State ---

void TMainForm::UpdateState() {
  // Apply follows the changed flag on every call, before and after start-up.
  ButtonApply->setEnabled(changed);
  if (hasStarted) {
    int volumes = 0;
    int state = qivQueryFilterState(&volumes);
    QString refused;
    // When several notes carry the "refused" topic, the last one read is the one shown.
    for (const auto& [topic, text] : vlt::ReadStatusNotes())
      if (topic == kRefusedNoteTopic) refused = QString::fromStdString(text);
    LabelState->setText(ProtectionStateText(state, volumes, refused));
    // State 0 leaves the buttons and running as they were. Any other state sets running to whether
    // it is 3 and the buttons to match.
    if (state != 0) {
      running = state == 3;
      ButtonStart->setEnabled(!running);
      ButtonStop->setEnabled(running);
      ButtonApply->setEnabled(changed);
    }
  }
  // The tray menu's Start and Stop mirror the bottom buttons.
  popupStart->setEnabled(ButtonStart->isEnabled());
  popupStop->setEnabled(ButtonStop->isEnabled());
  const bool showTray = CheckBoxMinimizeToTray->isChecked();
  trayIcon->setVisible(showTray);
  if (showTray) {
    trayIcon->setIcon(ImageListTray->icon(2));
    // Start enabled means not protecting, shown with image 1. Start disabled means protecting,
    // shown with image 0.
    if (ButtonStart->isEnabled()) {
      trayIcon->setToolTip(QString::fromLatin1(kNotActiveHint));
      trayIcon->setIcon(ImageListTray->icon(1));
    } else {
      trayIcon->setToolTip(QString::fromLatin1(kProtectingHint));
      trayIcon->setIcon(ImageListTray->icon(0));
    }
  }
  UpdateTaskbarButton();
}

void TMainForm::MarkChanged() {
  // Ignored until FormCreate finishes, so restored values are never taken for edits.
  if (!hasStarted) return;
  changed = true;
  UpdateState();
  UpdateMaintenanceLimits();
  ButtonApply->setEnabled(true);
}

void TMainForm::ButtonApplyClick() {
  // Applied from the keyboard while the bin directory box has the focus: the name is checked as
  // on leaving the box before it can come into force.
  if (EditUndeleteDir->hasFocus()) EditUndeleteDirExit();
  if (!CheckMaskLists()) return;  // nothing is saved while a list does not fit
  SaveSettings();
  TakeAppliedSettings();
  TQivVaultineMaintenanceVolume settings;
  ReadMaintenancePage(settings);
  // With no key shown (no protected volume) there is nothing to store the page under.
  if (!settings.volName.isEmpty()) StoreMaintenanceSettings(settings);
  FillMaintenanceVolumes();
  ApplyStartupOptions();
  UpdateState();
  // UpdateState above ran while changed was still true and enabled Apply, so Apply is disabled
  // explicitly after the flag is cleared.
  changed = false;
  ButtonApply->setEnabled(false);
}

// --- Start and stop ---

void TMainForm::ActionStartExecute() {
  // What is started is what is applied: edits still pending are applied first, so that the
  // filter, the stored record and the saved pages never disagree.
  if (changed) {
    ButtonApplyClick();
    // ButtonApplyClick clears changed only on success. A list that does not fit leaves it set and
    // stops the start here.
    if (changed) return;  // not applied (a list too long): nothing starts
  }
  qivCursorHourGlass();
  std::vector<std::u16string> volumes;
  // The driver INF is installed only when protection is not already running and the user is an
  // administrator.
  if (!running && qivIsAdmin()) qivInstallDriverInf();
  GetConfig(&volumes, config);
  // running and the installed flag change only when the lists fit and the start returns S_OK. In
  // every case UpdateState then shows what the filter reports.
  if (CheckMaskLists() && qivStartProtection(volumes, config, true) == vlt::S_OK) {
    running = true;
    qivWriteBool(QString::fromLatin1(kInstalledValue), true);
  }
  UpdateState();
  qivCursorRestore();
}

void TMainForm::ActionStopExecute() {
  std::vector<std::u16string> volumes;
  GetConfig(&volumes, config);
  // running changes only on S_OK. Otherwise the next UpdateState takes running from the filter's
  // state.
  if (qivStopProtection() == vlt::S_OK) running = false;
  UpdateState();
}

void TMainForm::Uninstall() {
  if (qivMessageBox(BoxOwner(), QString::fromLatin1(kApplicationTitle),
                    QString::fromLatin1(kUninstallQuestion), QivMessageKind::Confirmation,
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes)
    ActionDeleteALLVaultView->trigger();
  // Protection is stopped whatever the answer to the question above.
  ActionStop->trigger();
  // Nothing starts the program at log-on any more.
  (void)SetLogonEntry(QString());
  // The settings are closed before their key and the program's key tree under HKEY_LOCAL_MACHINE
  // are deleted.
  qivCloseSettings();
  qivDeleteSettings(vlt::HKEY_LOCAL_MACHINE, QString::fromStdU16String(kSettingsKey));
  qivRegDeleteKeyTree(u"", vlt::HKEY_LOCAL_MACHINE, kVaultineKey);
  RequestTerminate();
}

// --- Help and log ---

QString TMainForm::HelpTopic() const {
  // The Log page has no topic. Main, Tools and any other page fall back to the general control
  // topic.
  const QWidget* page = PageControlMain->currentWidget();
  if (page == TabSheetVolumes) return QStringLiteral("volumes.htm");
  if (page == TabSheetFileInclusion || page == TabSheetFileExclusion)
    return QStringLiteral("filtering.htm");
  if (page == TabSheetMaintenance) return QStringLiteral("maintenance.htm");
  if (page == tabSheetStartup) return QStringLiteral("startup.htm");
  if (page == TabSheetAdvanced) return QStringLiteral("advanced.htm");
  if (page == TabSheetLog) return QString();
  return QStringLiteral("control.htm");  // Main and Tools
}

bool TMainForm::ShowHelp(const QString& topic) {
  // The "file::/topic" form addresses a topic inside the compiled help file. With an empty topic,
  // the path ends in "::/".
  return qivShowHelp(mainHelpFile + QStringLiteral("::/") + topic);
}

void TMainForm::ButtonHelpClick() {
  ShowHelp(HelpTopic());
}

void TMainForm::AddLog(const QString& str) {
  // Each line carries its time; the text goes in as plain text, whatever it holds.
  QTextCursor end(MemoLog->document());
  end.movePosition(QTextCursor::End);
  // A new block is opened only when the log already has text, so the first line is not preceded by
  // a blank one.
  if (!MemoLog->document()->isEmpty()) end.insertBlock();
  end.insertText(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
                 QStringLiteral("  ") + str);
  MemoLog->ensureCursorVisible();
}

// --- Window events ---

void TMainForm::popupShowClick() {
  // The window is brought back from the tray or the taskbar and given the focus.
  minimized = false;
  showNormal();
  activateWindow();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // With "Minimize Vaultine Control Center when closing" the close button puts the window away
  // (to the tray when its icon shows, else minimized) and the program goes on; Exit in the tray
  // menu and the end of the session still end it.
  if (!exitRequested_ && !terminateRequested_ && CheckBoxMinimizeWhenClose->isChecked() &&
      !qApp->isSavingSession()) {
    event->ignore();
    minimized = true;
    // Hidden only when the tray icon can bring it back; otherwise minimized, so it stays reachable
    // from the taskbar.
    if (trayIcon->isVisible())
      hide();
    else
      setWindowState(windowState() | Qt::WindowMinimized);
    return;
  }
  // The startup options are applied once more before the program ends.
  ApplyStartupOptions();
  // Ending the program stops protection when the user asked for it. A hand-over to a newer
  // instance does not come this way: the program goes on in that instance.
  if (CheckBoxStopWhenExit->isChecked()) ActionStop->trigger();
  trayIcon->hide();
  event->accept();
  RequestTerminate();  // closing the main window ends the program, help window or not
}

void TMainForm::changeEvent(QEvent* event) {
  // The base class handles the event first, and then minimized follows the new window state.
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) {
    minimized = isMinimized();
    UpdateState();
  } else if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
    // On activation only the taskbar button is refreshed, not the whole state.
    UpdateTaskbarButton();
  }
}

void TMainForm::StopMaintenance() {
  if (!mThread) return;
  mThread->RequestStop();
  // The wait runs in 20 ms slices while non-input events are processed. A worker blocked in
  // OnWindowThread on this window's thread can finish only while those events run.
  while (!mThread->wait(QDeadlineTimer(20)))
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  delete mThread;
  mThread = nullptr;
}

void TMainForm::OnWindowThread(const std::function<void()>& fn) {
  // On the window's thread fn runs at once. From any other thread the call is queued and the
  // caller blocks until fn has run, so fn may refer to the caller's locals.
  if (QThread::currentThread() == thread())
    fn();
  else
    QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}
