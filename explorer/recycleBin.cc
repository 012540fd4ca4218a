// The explorer's main window: building the window, creation and closing, the folder tree, the
// commands and the events of the tree and the list.
#include "explorer/recycleBin.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "common/desktop/Progress.h"
#include "common/desktop/qivErrorForm.h"
#include "common/desktop/qivFileIcons.h"
#include "common/desktop/qivHelp.h"
#include "common/desktop/qivInstance.h"
#include "common/desktop/qivOptions.h"
#include "common/desktop/qivScreenShot.h"
#include "common/qivBinEntries.h"
#include "common/qivBinScanner.h"
#include "common/qivErrors.h"
#include "common/qivFilterClient.h"
#include "common/qivSysUtils.h"
#include "common/qivVolumes.h"
#include "components/editFilter.h"
#include "components/qivDB.h"
#include "explorer/Recover.h"
#include "explorer/aboutBox.h"
#include "explorer/binPaths.h"
#include "explorer/overWrite.h"
#include "explorer/pfxOptions.h"
#include "explorer/qivTreeView.h"
#include "platform/base/text.h"

namespace {

// Initial client size; the splitter split below is derived from it: 250 for the tree, 798 - 250 -
// 5 = 543 for the list.
constexpr int kInitialClientWidth = 798;
constexpr int kInitialClientHeight = 537;
constexpr int kLeftPanelWidth = 250;
constexpr int kSplitterWidth = 5;
constexpr int kToolBarHeight = 30;
constexpr int kTreeIndent = 19;
// Size the window takes before a screen shot (tree double-click) and on a toolbar double-click.
constexpr int kScreenShotWidth = 800;
constexpr int kScreenShotHeight = 600;
// A volume node's drive part as spelled where its bin was found, with a backslash.
constexpr int kVolumePathRole = Qt::UserRole + 10;

// Copies a UTF-16 view into a QString; the size is cast to qsizetype, so no terminator is needed.
QString Q(std::u16string_view s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

QPixmap StylePixmap(QStyle::StandardPixmap which, int size) {
  return QApplication::style()->standardIcon(which).pixmap(size, size);
}

// The folder picture with a sheet of paper in front: a folder that holds protected files.
QIcon FolderWithFilesIcon() {
  // The style's 16-pixel closed folder, with a 6x8 white sheet drawn at (8,6) and two short black
  // lines across it.
  QPixmap pixmap = StylePixmap(QStyle::SP_DirClosedIcon, 16);
  QPainter p(&pixmap);
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::white);
  p.drawRect(8, 6, 6, 8);
  p.drawLine(10, 9, 12, 9);
  p.drawLine(10, 11, 12, 11);
  return QIcon(pixmap);
}

// A tool button picture in three states: normal, highlighted (lighter) and disabled (grey).
QIcon ToolIcon(const QPixmap& normal) {
  // Converted to ARGB32 so every pixel can be read and written with its alpha. The grey copy is
  // taken before the loop, and each pixel is read before it is lightened, so both variants derive
  // from the original. lighter(130) raises brightness by 30%; the grey keeps half the alpha, so an
  // opaque pixel becomes 127.
  QImage light = normal.toImage().convertToFormat(QImage::Format_ARGB32);
  QImage grey = light;
  for (int y = 0; y < light.height(); ++y) {
    for (int x = 0; x < light.width(); ++x) {
      const QColor c = light.pixelColor(x, y);
      light.setPixelColor(x, y, c.lighter(130));
      const int g = qGray(c.rgb());
      grey.setPixelColor(x, y, QColor(g, g, g, c.alpha() / 2));
    }
  }
  QIcon icon;
  icon.addPixmap(normal, QIcon::Normal);
  // Active is the mode a tool button uses while the mouse is over it.
  icon.addPixmap(QPixmap::fromImage(light), QIcon::Active);
  icon.addPixmap(QPixmap::fromImage(grey), QIcon::Disabled);
  return icon;
}

QIcon ToolIcon(QStyle::StandardPixmap which) {
  // 24 pixels matches the toolbar's icon size.
  return ToolIcon(StylePixmap(which, 24));
}

// Delete: a red cross, so that the enabled button does not look like the greyed one (the
// style's waste bin is grey itself).
QIcon DeleteToolIcon() {
  QPixmap pixmap(24, 24);
  // Transparent fill, so only the cross shows. end() finishes the painting before ToolIcon reads
  // the pixmap.
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(200, 30, 30), 4, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(6, 6, 18, 18);
  p.drawLine(18, 6, 6, 18);
  p.end();
  return ToolIcon(pixmap);
}

// Help: a question mark in a blue disc.
QIcon HelpToolIcon() {
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 100, 200));
  p.drawEllipse(2, 2, 20, 20);
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(15);
  p.setFont(font);
  p.setPen(Qt::white);
  p.drawText(QRect(2, 2, 20, 20), Qt::AlignCenter, QStringLiteral("?"));
  p.end();
  return ToolIcon(pixmap);
}

}  // namespace

void qivInstallExplorerReporters() {
  qivInstallDesktopReporting(QString::fromLatin1(kExplorerTitle));
}

// Tries the machine-wide store first, then the user's, and keeps the first that opens and is
// writable. Each failed or read-only attempt is closed before the next. As a last resort the
// machine-wide store is opened even if read-only; only that final open decides a false result.
bool qivOpenExplorerSettings() {
  const QString key = QString::fromStdU16String(kSettingsKey);
  if (qivOpenSettings(vlt::HKEY_LOCAL_MACHINE, key) && !qivSettingsReadOnly()) return true;
  qivCloseSettings();
  if (qivOpenSettings(vlt::HKEY_CURRENT_USER, key) && !qivSettingsReadOnly()) return true;
  qivCloseSettings();
  return qivOpenSettings(vlt::HKEY_LOCAL_MACHINE, key);
}

// --- Building the window ---

TRecycleBinForm::TRecycleBinForm(QWidget* parent) : QMainWindow(parent) {
  // The object name is the first part of the component paths the settings of the window and its
  // children are stored under.
  setObjectName(QStringLiteral("RecycleBinForm"));
  setWindowTitle(QString::fromLatin1(kExplorerCaption));
  // The order matters. Actions must exist before the menus and toolbar that show them, and before
  // the panels that read ActionAddVolume and the tree image list. Events can be connected only
  // once the panels and toolbar exist. FormCreate comes last because it needs all of them.
  createImageLists();
  createActions();
  createMenus();
  createToolBar();
  createPanels();
  connectEvents();
  bindWorkflows();
  // Resized before FormCreate, so a restored placement overrides this size.
  resize(kInitialClientWidth, kInitialClientHeight);
  FormCreate();
}

TRecycleBinForm::~TRecycleBinForm() {
  FormDestroy();
}

void TRecycleBinForm::createImageLists() {
  // The order of the adds fixes each picture's index in this list, and the node images refer to
  // those indexes.
  ImageListTree = new TQivImageList(16, 16, this);
  ImageListTree->setObjectName(QStringLiteral("ImageListTree"));
  ImageListTree->add(QApplication::style()->standardIcon(QStyle::SP_DirClosedIcon));
  ImageListTree->add(QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon));
  ImageListTree->add(FolderWithFilesIcon());
  ImageListTree->add(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon));

  ImageListFileIcons = new TQivImageList(16, 16, this);
  ImageListFileIcons->setObjectName(QStringLiteral("ImageListFileIcons"));
  ImageListFileIcons->setBackgroundColor(Qt::white);
}

void TRecycleBinForm::createActions() {
  // Every action made here starts disabled. SetButtons enables it only once BindCommand has given
  // it a handler.
  auto action = [this](const char* name, const char* text) {
    auto* a = new QAction(QString::fromUtf8(text), this);
    a->setObjectName(QLatin1String(name));
    a->setEnabled(false);  // until a handler is bound
    return a;
  };
  ActionOpen = action("ActionOpen", "&Open");
  ActionRecover = action("ActionRecover", "&Recover");
  ActionRecover->setIcon(ToolIcon(QStyle::SP_ArrowBack));
  ActionRecover->setToolTip(QStringLiteral("Recover the selected files"));
  ActionDelete = action("ActionDelete", "&Delete");
  ActionDelete->setIcon(DeleteToolIcon());
  ActionDelete->setToolTip(QStringLiteral("Delete permanently"));
  ActionProperties = action("ActionProperties", "&Properties");
  ActionRefresh = action("ActionRefresh", "Refresh all");
  ActionRefresh->setIcon(ToolIcon(QStyle::SP_BrowserReload));
  ActionRefresh->setToolTip(QStringLiteral("Refresh all (F5)"));
  ActionRefresh->setShortcut(QKeySequence(Qt::Key_F5));
  ActionRefresh->setShortcutContext(Qt::WindowShortcut);
  ActionExit = action("ActionExit", "E&xit");
  ActionControlCenter = action("ActionControlCenter", "&Vaultine Control Center");
  ActionOptions = action("ActionOptions", "&Options");
  ActionHelp = action("ActionHelp", "&Help");
  ActionHelp->setIcon(HelpToolIcon());
  ActionHelp->setToolTip(QStringLiteral("Help"));
  ActionCheckForUpdates = action("ActionCheckForUpdates", "Check for &updates");
  ActionAbout = action("ActionAbout", "&About");
  ActionExpandAll = action("ActionExpandAll", "E&xpand all");
  ActionUp = action("ActionUp", "Up");
  ActionUp->setIcon(ToolIcon(QStyle::SP_FileDialogToParent));
  ActionUp->setToolTip(QStringLiteral("Up one folder"));
  ActionAddVolume = action("ActionAddVolume", "Add network drive ..");
  ActionAddVolume->setIcon(ToolIcon(QStyle::SP_DriveNetIcon));
  ActionAddVolume->setToolTip(QStringLiteral("Add the protected files of a network drive"));
  ActionExportList = action("ActionExportList", "&Export list...");
  ActionExportList->setToolTip(QStringLiteral("Write the list as shown into a text file"));
  ActionFilter = action("ActionFilter", "&Filter...");
  ActionFilter->setToolTip(QStringLiteral("Edit the include and exclude filters of the list"));
  // Not made through the helper and never bound, so it stays enabled and its toggle alone drives
  // the location column.
  ActionLocationColumn = new QAction(QStringLiteral("&Location column"), this);
  ActionLocationColumn->setObjectName(QStringLiteral("ActionLocationColumn"));
  ActionLocationColumn->setCheckable(true);
  connect(ActionLocationColumn, &QAction::toggled, this,
          [this](bool checked) { ShowLocationColumn(checked); });
  // Added to the window so the Delete key reaches the command wherever the focus is in the window.
  ActionDelete->setShortcut(QKeySequence(QKeySequence::Delete));
  ActionDelete->setShortcutContext(Qt::WindowShortcut);
  addAction(ActionDelete);
  ActionSelectAll = action("ActionSelectAll", "Select all");
  ActionSelectAll->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
  // A widget shortcut: it works only while the list, to which the action is added in createPanels,
  // has the focus.
  ActionSelectAll->setShortcutContext(Qt::WidgetShortcut);
  // F5 works wherever the focus is in the window.
  addAction(ActionRefresh);

  // Commands not bound here stay disabled, whatever SetButtons allows, until BindCommand gives
  // them a handler.
  BindCommand(ActionRefresh, [this] { ActionRefreshExecute(); });
  BindCommand(ActionExit, [this] { close(); });
  BindCommand(ActionHelp, [this] { ShowHelp(QStringLiteral("explorer.htm")); });
  BindCommand(ActionCheckForUpdates, [this] { ShowHelp(QStringLiteral("update.htm")); });
  BindCommand(ActionAbout, [this] { ActionAboutExecute(); });
  BindCommand(ActionExpandAll, [this] { ActionExpandAllExecute(); });
  BindCommand(ActionUp, [this] { ActionUpExecute(); });
  BindCommand(ActionSelectAll, [this] { ActionSelectAllExecute(); });
  BindCommand(ActionExportList, [this] { ActionExportListExecute(); });
  BindCommand(ActionFilter, [this] { ActionFilterExecute(); });
}

// An entry that mirrors a command. Triggering it triggers the command, and its enabled state
// follows the command's through enabledChanged. The icon is copied once, so a later icon change on
// the command does not reach the entry.
QAction* TRecycleBinForm::FollowingEntry(const char* name, const QString& text, QAction* command) {
  auto* entry = new QAction(text, this);
  entry->setObjectName(QLatin1String(name));
  entry->setIcon(command->icon());
  entry->setEnabled(command->isEnabled());
  connect(entry, &QAction::triggered, command, &QAction::trigger);
  connect(command, &QAction::enabledChanged, entry, &QAction::setEnabled);
  return entry;
}

// An entry that is enabled whenever its command has a handler, regardless of the command's own
// enabled state. It runs the handler directly, so it works even while the command is disabled. It
// is recorded so that SetButtons can refresh it.
QAction* TRecycleBinForm::StandingEntry(const char* name, const QString& text, QAction* command) {
  auto* entry = new QAction(text, this);
  entry->setObjectName(QLatin1String(name));
  entry->setEnabled(CommandBound(command));
  connect(entry, &QAction::triggered, this, [this, command] { RunCommand(command); });
  standingEntries.emplace_back(entry, command);
  return entry;
}

void TRecycleBinForm::createMenus() {
  MenuFile = menuBar()->addMenu(QStringLiteral("&File"));
  MenuFile->setObjectName(QStringLiteral("MenuFile"));
  // In the File menu, Open, Delete and Properties stand while Recover follows. File > Delete
  // therefore stays available when nothing is selected, unlike the toolbar's Delete.
  MenuFileOpen = StandingEntry("MenuFileOpen", QStringLiteral("&Open"), ActionOpen);
  MenuFileRecover = FollowingEntry("MenuFileRecover", QStringLiteral("&Recover"), ActionRecover);
  MenuFileDelete = StandingEntry("MenuFileDelete", QStringLiteral("&Delete"), ActionDelete);
  MenuFileProperties =
      StandingEntry("MenuFileProperties", QStringLiteral("&Properties"), ActionProperties);
  MenuFile->addAction(MenuFileOpen);
  MenuFile->addAction(MenuFileRecover);
  MenuFile->addAction(MenuFileDelete);
  MenuFile->addAction(MenuFileProperties);
  MenuFile->addSeparator();
  MenuFile->addAction(ActionExportList);
  MenuFile->addSeparator();
  MenuFile->addAction(ActionRefresh);
  MenuFile->addSeparator();
  MenuFile->addAction(ActionExit);

  MenuView = menuBar()->addMenu(QStringLiteral("&View"));
  MenuView->setObjectName(QStringLiteral("MenuView"));
  MenuView->addAction(ActionFilter);
  MenuView->addAction(ActionLocationColumn);

  MenuTools = menuBar()->addMenu(QStringLiteral("&Tools"));
  MenuTools->setObjectName(QStringLiteral("MenuTools"));
  MenuTools->addAction(ActionControlCenter);
  MenuTools->addAction(ActionOptions);

  MenuHelp = menuBar()->addMenu(QStringLiteral("&Help"));
  MenuHelp->setObjectName(QStringLiteral("MenuHelp"));
  MenuHelp->addAction(ActionHelp);
  MenuHelp->addAction(ActionCheckForUpdates);
  MenuHelp->addSeparator();
  MenuHelp->addAction(ActionAbout);

  PopupMenuList = new QMenu(this);
  PopupMenuList->setObjectName(QStringLiteral("PopupMenuList"));
  PopupListOpen = StandingEntry("PopupListOpen", QStringLiteral("&Open"), ActionOpen);
  PopupListRecover =
      FollowingEntry("PopupListRecover", QStringLiteral("&Recover .."), ActionRecover);
  // In the list's menu, Delete follows the command, so it is greyed whenever deleteAllowed is
  // false.
  PopupListDelete = FollowingEntry("PopupListDelete", QStringLiteral("&Delete"), ActionDelete);
  PopupListProperties =
      StandingEntry("PopupListProperties", QStringLiteral("&Properties"), ActionProperties);
  PopupMenuList->addAction(PopupListOpen);
  PopupMenuList->addAction(PopupListRecover);
  PopupMenuList->addAction(PopupListDelete);
  PopupMenuList->addSeparator();
  PopupMenuList->addAction(PopupListProperties);

  PopupMenuTree = new QMenu(this);
  PopupMenuTree->setObjectName(QStringLiteral("PopupMenuTree"));
  // The context-menu handler sets treeLastTouched and calls SetButtons before popping this up, so
  // this entry reflects the tree node.
  PopupTreeDelete =
      FollowingEntry("PopupTreeDelete", QStringLiteral("&Delete protected files"), ActionDelete);
  PopupMenuTree->addAction(PopupTreeDelete);
  PopupMenuTree->addAction(ActionExpandAll);
}

void TRecycleBinForm::createToolBar() {
  ToolBarMain = addToolBar(QStringLiteral("Tools"));
  ToolBarMain->setObjectName(QStringLiteral("ToolBarMain"));
  ToolBarMain->setMovable(false);
  ToolBarMain->setFixedHeight(kToolBarHeight);
  ToolBarMain->setIconSize(QSize(24, 24));
  ToolBarMain->setToolButtonStyle(Qt::ToolButtonIconOnly);
  ToolButtonSettings =
      FollowingEntry("ToolButtonSettings", QStringLiteral("Settings"), ActionOptions);
  // The icon copied from ActionOptions is replaced by the settings button's own.
  ToolButtonSettings->setIcon(ToolIcon(QStyle::SP_FileDialogDetailedView));
  ToolButtonSettings->setToolTip(QStringLiteral("Settings"));
  ToolBarMain->addAction(ActionRecover);
  ToolBarMain->addAction(ActionDelete);
  ToolBarMain->addSeparator();
  ToolBarMain->addAction(ActionRefresh);
  ToolBarMain->addAction(ActionUp);
  ToolBarMain->addAction(ActionAddVolume);
  ToolBarMain->addSeparator();
  ToolBarMain->addAction(ToolButtonSettings);
  ToolBarMain->addAction(ActionHelp);
}

void TRecycleBinForm::createPanels() {
  SplitterMain = new QSplitter(Qt::Horizontal, this);
  SplitterMain->setObjectName(QStringLiteral("SplitterMain"));
  SplitterMain->setHandleWidth(kSplitterWidth);
  SplitterMain->setChildrenCollapsible(false);
  setCentralWidget(SplitterMain);

  PanelLeft = new QFrame(SplitterMain);
  PanelLeft->setObjectName(QStringLiteral("PanelLeft"));
  auto* left = new QVBoxLayout(PanelLeft);
  left->setContentsMargins(0, 0, 0, 0);
  TreeViewDirs = new TQivTreeView(PanelLeft);
  TreeViewDirs->setObjectName(QStringLiteral("TreeViewDirs"));
  TreeViewDirs->setHeaderHidden(true);
  TreeViewDirs->setColumnCount(1);
  TreeViewDirs->setIndentation(kTreeIndent);
  TreeViewDirs->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeViewDirs->setSelectionMode(QAbstractItemView::SingleSelection);
  TreeViewDirs->setMouseTracking(true);
  TreeViewDirs->setAttribute(Qt::WA_Hover);
  TreeViewDirs->setContextMenuPolicy(Qt::CustomContextMenu);
  TreeViewDirs->SetImages(ImageListTree);
  TreeViewDirs->setIconSize(QSize(16, 16));
  // The selection shows as strongly when the tree does not have the focus.
  QPalette palette = TreeViewDirs->palette();
  // The inactive highlight colours are copied from the active group.
  palette.setColor(QPalette::Inactive, QPalette::Highlight,
                   palette.color(QPalette::Active, QPalette::Highlight));
  palette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                   palette.color(QPalette::Active, QPalette::HighlightedText));
  TreeViewDirs->setPalette(palette);
  ButtonAddVolume = new QPushButton(QStringLiteral("Add network drive .."), PanelLeft);
  ButtonAddVolume->setObjectName(QStringLiteral("ButtonAddVolume"));
  // The button copies the action's state now; the connection in connectEvents keeps it in step
  // afterwards.
  ButtonAddVolume->setEnabled(ActionAddVolume->isEnabled());
  LabelShowFiles = new QLabel(QStringLiteral("Show files:"), PanelLeft);
  LabelShowFiles->setObjectName(QStringLiteral("LabelShowFiles"));
  RadioButtonSelectedFolderOnly =
      new QRadioButton(QStringLiteral("in selected folder only"), PanelLeft);
  RadioButtonSelectedFolderOnly->setObjectName(QStringLiteral("RadioButtonSelectedFolderOnly"));
  // The default shows only the selected folder; SetButtons reads the other button into
  // showAllFiles.
  RadioButtonSelectedFolderOnly->setChecked(true);
  RadioButtonSubdirectories = new QRadioButton(QStringLiteral("also in subdirectories"), PanelLeft);
  RadioButtonSubdirectories->setObjectName(QStringLiteral("RadioButtonSubdirectories"));
  left->addWidget(TreeViewDirs, 1);
  left->addWidget(ButtonAddVolume);
  left->addWidget(LabelShowFiles);
  left->addWidget(RadioButtonSelectedFolderOnly);
  left->addWidget(RadioButtonSubdirectories);

  PanelList = new QWidget(SplitterMain);
  PanelList->setObjectName(QStringLiteral("PanelList"));
  auto* right = new QVBoxLayout(PanelList);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  listviewBin = new QTreeView(PanelList);
  listviewBin->setObjectName(QStringLiteral("listviewBin"));
  listviewBin->setContextMenuPolicy(Qt::CustomContextMenu);
  listviewBin->addAction(ActionSelectAll);
  right->addWidget(listviewBin, 1);
  PanelFilter = new QFrame(PanelList);
  PanelFilter->setObjectName(QStringLiteral("PanelFilter"));
  auto* strip = new QHBoxLayout(PanelFilter);
  strip->setContentsMargins(2, 2, 2, 2);
  LabelFilter = new QLabel(QStringLiteral("Filter:"), PanelFilter);
  LabelFilter->setObjectName(QStringLiteral("LabelFilter"));
  // The box is the list's include filter, applied as one types; Enter keeps the text in the
  // box's history.
  ComboBoxFilter = new QComboBox(PanelFilter);
  ComboBoxFilter->setObjectName(QStringLiteral("ComboBoxFilter"));
  ComboBoxFilter->setEditable(true);
  // Enter does not insert the text by itself; the returnPressed handler in connectEvents does it,
  // avoiding a duplicate of the newest entry.
  ComboBoxFilter->setInsertPolicy(QComboBox::NoInsert);
  strip->addWidget(LabelFilter);
  strip->addWidget(ComboBoxFilter, 1);
  right->addWidget(PanelFilter);

  SplitterMain->addWidget(PanelLeft);
  SplitterMain->addWidget(PanelList);
  SplitterMain->setStretchFactor(0, 0);
  SplitterMain->setStretchFactor(1, 1);
  // Example: 250 and 798 - 250 - 5 = 543. The tree has stretch 0, so resizing the window only
  // widens the list.
  SplitterMain->setSizes({kLeftPanelWidth, kInitialClientWidth - kLeftPanelWidth - kSplitterWidth});

  dataBin = new TQivDb(this);
  dataBin->setObjectName(QStringLiteral("dataBin"));
  dbViewBin = new TQivDbView(this);
  dbViewBin->setObjectName(QStringLiteral("dbViewBin"));
  dbViewBin->SetAutoColumns(true);
  dbViewBin->SetSortOnColumnClick(true);
  dbViewBin->SetFilterAlign(TQivDbView::alBottom);
  dbViewBin->SetShowIncludePanel(false);
  dbViewBin->SetShowExcludePanel(false);
  // The view asks these callbacks for each row's display and for sort values; both are forwarded
  // to the form's handlers.
  dbViewBin->SetOnShowItem(
      [this](QObject* sender, TQivListItem* item, TQivDbView* view, int recordIndex) {
        dbViewBinShowItem(sender, item, view, recordIndex);
      });
  dbViewBin->SetOnGetSortValue(
      [this](TQivDbView* view, int dataColumn, int recordIndex, std::u16string& value) {
        dbViewBinSortValue(view, dataColumn, recordIndex, value);
      });
  dbViewBin->SetListView(listviewBin);
  dbViewBin->SetData(dataBin);
  dbViewBin->SetSmallImages(ImageListFileIcons);
  listviewBin->setEditTriggers(QAbstractItemView::NoEditTriggers);
  listviewBin->setAlternatingRowColors(false);
  // Grid lines; a style sheet rule for the items replaces the style's own painting of them, so
  // the selected rows name their colours too (without, they show white on white).
  listviewBin->setStyleSheet(
      QStringLiteral("QTreeView::item { border-right: 1px solid #d0d0d0; "
                     "border-bottom: 1px solid #d0d0d0; }"
                     "QTreeView::item:selected { background: palette(highlight); "
                     "color: palette(highlighted-text); }"));
  // As for the tree: the selection looks the same when the list has no focus.
  QPalette listPalette = listviewBin->palette();
  listPalette.setColor(QPalette::Inactive, QPalette::Highlight,
                       listPalette.color(QPalette::Active, QPalette::Highlight));
  listPalette.setColor(QPalette::Inactive, QPalette::HighlightedText,
                       listPalette.color(QPalette::Active, QPalette::HighlightedText));
  listviewBin->setPalette(listPalette);
}

void TRecycleBinForm::connectEvents() {
  connect(TreeViewDirs, &QTreeWidget::itemSelectionChanged, this,
          [this] { TreeViewDirsChange(SelectedNode()); });
  // Clicks and double-clicks on the tree are seen in eventFilter through its viewport.
  TreeViewDirs->viewport()->installEventFilter(this);
  connect(TreeViewDirs, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // Context menus set which side was last touched before SetButtons, so Delete targets the side
    // the menu belongs to.
    treeLastTouched = true;
    SetButtons();
    PopupMenuTree->popup(TreeViewDirs->viewport()->mapToGlobal(at));
  });

  connect(listviewBin->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { ListViewSelectItem(); });
  listviewBin->viewport()->installEventFilter(this);
  connect(listviewBin, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    treeLastTouched = false;
    SetButtons();
    PopupMenuList->popup(listviewBin->viewport()->mapToGlobal(at));
  });

  // The list itself is filtered, not just its viewport, because key presses go to the view.
  listviewBin->installEventFilter(this);
  connect(ComboBoxFilter, &QComboBox::editTextChanged, this, [this] { ApplyFilterBox(); });
  connect(ComboBoxFilter->lineEdit(), &QLineEdit::returnPressed, this, [this] {
    const QString text = ComboBoxFilter->currentText();
    // Empty text, or text equal to the newest entry, is ignored, so repeated Enter adds nothing.
    // Only entry 0 is compared, so text matching an older entry is added again at the top.
    if (text.isEmpty() || (ComboBoxFilter->count() > 0 && ComboBoxFilter->itemText(0) == text))
      return;
    ComboBoxFilter->insertItem(0, text);
    // The edit field is set back to the typed text after the insertion.
    ComboBoxFilter->setEditText(text);
  });

  connect(RadioButtonSelectedFolderOnly, &QRadioButton::clicked, this,
          &TRecycleBinForm::ShowFilesClick);
  connect(RadioButtonSubdirectories, &QRadioButton::clicked, this,
          &TRecycleBinForm::ShowFilesClick);
  // The panel's button forwards to the action and takes its enabled state from it.
  connect(ButtonAddVolume, &QPushButton::clicked, ActionAddVolume, &QAction::trigger);
  connect(ActionAddVolume, &QAction::enabledChanged, ButtonAddVolume, &QPushButton::setEnabled);
  // The toolbar is filtered for double-clicks, which resize the window (see eventFilter).
  ToolBarMain->installEventFilter(this);
}

// --- Creation, closing, destruction ---

void TRecycleBinForm::FormCreate() {
  showAllFiles = false;
  treeLastTouched = true;
  // The help file sits beside the executable; ShowHelp appends "::/" and the topic.
  mainHelpFile =
      QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("vaultine.chm"));
  // Publishes the window so another start can reach it. kActivateInstanceMessage brings the window
  // up, and every message is answered with 0.
  qivPublishWindowHandle(this, QString::fromLatin1(kExplorerWindowHandleValue),
                         [this](vlt::UINT msg, vlt::WPARAM, vlt::LPARAM) {
                           if (msg == kActivateInstanceMessage) ActivateFromInstance();
                           return vlt::LRESULT{0};
                         });

  // The program's one progress window; a window made while another exists shares it.
  if (!TProgressForm::instance()) progressForm = new TProgressForm(this);
  // Owned by the window; its constructor restores the three boxes from the settings.
  pfxOptionsForm = new TpfxOptionsForm(this);
  // The options window's Help opens topics through the main help file.
  pfxOptionsForm->showHelp = [this](const QString& topic) { ShowHelp(topic); };
  AboutBox = new TAboutBox(this);
  // The two dialogs of a recovery are windows of their own, as the program creates them at its
  // start: their settings are named RecoverForm... and OverwriteForm....
  OverwriteForm = new TOverwriteForm();
  // Parentless like OverwriteForm, which it is given; both are deleted explicitly in FormDestroy.
  RecoverForm = new TRecoverForm(dbViewBin, OverwriteForm);

  // Cleared first; the last step selects the path only when it is non-empty.
  lastSelectedPath.clear();
  qivReadString(QString::fromLatin1(kLastSelectedPathValue), lastSelectedPath);
  // Restored after the constructor's resize, so a saved placement wins.
  qivRestoreForm(this);
  qivRestorePanel(PanelLeft);

  // Trailing backslashes are always trimmed, but a slash only while more than one character
  // remains: "/tmp/" becomes "/tmp", while "/" stays.
  tempDir = QString::fromStdU16String(qivTempDirectory());
  while (tempDir.endsWith(u'\\') || (tempDir.size() > 1 && tempDir.endsWith(u'/'))) tempDir.chop(1);
  fileIcons = new TQivFileIcons(ImageListFileIcons);
  fileIcons->PrepareListView(listviewBin);

  // Refresh builds the tree; the stored path then includes the bin folder name, hence stripBinDir.
  Refresh();
  if (!lastSelectedPath.isEmpty()) SelectPath(lastSelectedPath, true);
}

void TRecycleBinForm::closeEvent(QCloseEvent* event) {
  // The state is saved on every close event, before the base class handles it and before closed is
  // emitted.
  FormClose();
  QMainWindow::closeEvent(event);
  emit closed();
}

void TRecycleBinForm::FormClose() {
  qivWriteString(QString::fromLatin1(kLastSelectedPathValue), lastSelectedPath);
  qivSaveForm(this);
  qivSavePanel(PanelLeft);
}

// Temporary copies are deleted with failures ignored. The parentless recovery dialogs are deleted
// by hand, RecoverForm before the OverwriteForm it was given. The owned options and progress
// windows are deleted explicitly too; progressForm is null when another window's progress form is
// shared, and deleting null does nothing. The settings are closed last.
void TRecycleBinForm::FormDestroy() {
  delete fileIcons;
  fileIcons = nullptr;
  // A copy still held open by another program stays behind, and so does its folder.
  for (const QString& copy : tmpFileList) (void)qivDeleteFile(copy.toStdU16String());
  tmpFileList.clear();
  if (!copyFolder.isEmpty()) (void)qivRemoveDirectory(copyFolder.toStdU16String());
  delete RecoverForm;
  RecoverForm = nullptr;
  delete OverwriteForm;
  OverwriteForm = nullptr;
  delete pfxOptionsForm;
  pfxOptionsForm = nullptr;
  delete progressForm;
  progressForm = nullptr;
  qivCloseSettings();
}

void TRecycleBinForm::ActivateFromInstance() {
  // Only the minimized flag is cleared, so a maximized window comes back maximized.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

bool TRecycleBinForm::ProgressOption() const {
  // The progress window is used only when the options window exists and its box is checked.
  return pfxOptionsForm && pfxOptionsForm->CheckBoxProgressBar->isChecked();
}

// --- Configuration and refresh ---

QString TRecycleBinForm::GetVaultineDir() {
  vlt::VAULTINE_CONFIG record{};
  // On failure sepChars is cleared and the default bin folder name is used. Otherwise the
  // separation characters are taken from the record and the folder name is trimmed.
  if (qivLoadConfig(record) != vlt::ERROR_SUCCESS) {
    sepChars.clear();
    return QString::fromStdU16String(kDefaultVaultineDir);
  }
  sepChars = QString::fromStdU16String(record.separationChar.Get());
  // A name of backslashes only would make the volume root the bin: the default name serves.
  return QString::fromStdU16String(TrimBinDirName(record.undeleteDir.Get()));
}

void TRecycleBinForm::Refresh() {
  // Refresh reloads the bin folder name from the configuration each time. fillingList keeps the
  // emptying of the list from counting as the user touching it, and the tree is rebuilt last.
  SetButtons();
  VaultineDir = GetVaultineDir();
  fillingList = true;
  dbViewBin->Clear();
  dbViewBin->UpdateView(true, false, true);
  fillingList = false;
  RebuildTree();
}

void TRecycleBinForm::SetButtons() {
  showAllFiles = RadioButtonSubdirectories->isChecked();
  std::vector<int> rows;
  dbViewBin->GetSelectedRecords(rows);
  const bool rowsSelected = !rows.empty();
  recoverAllowed = rowsSelected;
  // Delete targets whichever side was last touched. In the tree it needs a node with a parent, so
  // a selected volume node allows no delete; in the list it needs selected rows.
  if (treeLastTouched) {
    QTreeWidgetItem* node = SelectedNode();
    deleteAllowed = node && node->parent();
  } else {
    deleteAllowed = rowsSelected;
  }
  // These are enabled whenever they are bound; only Recover and Delete depend on the selection.
  for (QAction* command :
       {ActionOpen, ActionProperties, ActionRefresh, ActionExit, ActionControlCenter, ActionOptions,
        ActionHelp, ActionCheckForUpdates, ActionAbout, ActionExpandAll, ActionUp, ActionAddVolume,
        ActionSelectAll, ActionExportList, ActionFilter})
    SetCommandEnabled(command, true);
  SetCommandEnabled(ActionRecover, recoverAllowed);
  SetCommandEnabled(ActionDelete, deleteAllowed);
  for (const auto& [entry, command] : standingEntries) entry->setEnabled(CommandBound(command));
}

void TRecycleBinForm::SetCommandEnabled(QAction* command, bool allowed) {
  // Both conditions are needed: a command with no handler stays disabled even when allowed.
  command->setEnabled(allowed && CommandBound(command));
}

void TRecycleBinForm::BindCommand(QAction* command, std::function<void()> handler) {
  // A null command or an empty handler is ignored. An action is connected only on its first bind,
  // so binding again does not run the handler twice.
  if (!command || !handler) return;
  if (!CommandBound(command))
    connect(command, &QAction::triggered, this, [this, command] { RunCommand(command); });
  commandHandlers.insert(command, std::move(handler));
  // Commands are bound while the window is built, before the controls SetButtons reads exist.
  if (dbViewBin) SetButtons();
}

void TRecycleBinForm::RunCommand(QAction* command) {
  auto it = commandHandlers.constFind(command);
  if (it == commandHandlers.constEnd()) return;
  // The handler is copied, so it stays alive even if it rebinds its own command while running.
  const std::function<void()> handler = *it;  // the handler may bind commands anew
  handler();
}

void TRecycleBinForm::GetSelectedItems(std::vector<int>& list) const {
  list.clear();
  dbViewBin->GetSelectedRecords(list);
}

bool TRecycleBinForm::ShowHelp(const QString& topic) {
  // Example: ".../vaultine.chm" with "explorer.htm" gives ".../vaultine.chm::/explorer.htm".
  return qivShowHelp(mainHelpFile + QStringLiteral("::/") + topic);
}

// --- The tree ---

QTreeWidgetItem* TRecycleBinForm::SelectedNode() const {
  const QList<QTreeWidgetItem*> selected = TreeViewDirs->selectedItems();
  // The tree allows single selection, so there is at most one node.
  return selected.isEmpty() ? nullptr : selected.first();
}

void TRecycleBinForm::RebuildTree() {
  qivCursorHourGlass();
  std::vector<std::u16string> names;
  // Each volume name gets a trailing backslash, and then the bin folder name: "C:" gives "C:\"
  // followed by VaultineDir. An empty name becomes "\".
  qivListVolumes(nullptr, &names);
  // Dropping the selection first lists "nothing", as the selected node goes with the tree.
  TreeViewDirs->clearSelection();
  // Clearing deletes all nodes, and with them any pointer to the selected node.
  TreeViewDirs->clear();
  for (std::u16string& name : names) {
    if (name.empty() || name.back() != u'\\') name += u'\\';
    AddVolumeToTree(QString::fromStdU16String(name) + VaultineDir);
  }
  qivCursorRestore();
}

void TRecycleBinForm::AddVolumeToTree(const QString& binDirectory) {
  std::u16string bin = binDirectory.toStdU16String();
  while (!bin.empty() && bin.back() == u'\\') bin.pop_back();
  // The volume's text is derived from the bin path with trailing backslashes removed. A volume
  // whose text is already a top-level node is left as it is.
  const QString volumeText = Q(VolumeNodeText(bin));
  for (int i = 0; i < TreeViewDirs->topLevelItemCount(); ++i)
    if (TreeViewDirs->topLevelItem(i)->text(0) == volumeText) return;

  const bool progress = ProgressOption();
  // One walk gives the folders and whether each holds files of its own (the folder images).
  std::vector<std::u16string> folders;
  std::vector<bool> noFiles;
  qivListBinFolders(bin, &folders, &noFiles);
  struct Folder {
    std::u16string relative;
    bool noFiles;
  };
  std::vector<Folder> relative;
  relative.reserve(folders.size());
  // Keeps only folders strictly below binFolder, as paths relative to it. For example,
  // "C:\Vaultine\Users\a" under "C:\Vaultine" gives "Users\a". The bin folder itself is excluded
  // by the size test, and the backslash in the prefix stops "C:\VaultineX\..." from matching.
  auto addRelative = [&](const std::u16string& binFolder) {
    const std::u16string prefix = binFolder + u"\\";
    for (size_t i = 0; i < folders.size(); ++i)
      if (folders[i].size() > prefix.size() && folders[i].compare(0, prefix.size(), prefix) == 0)
        relative.push_back({folders[i].substr(prefix.size()), noFiles[i]});
  };
  addRelative(bin);
  // The bin folders at the tops of other mounts below the volume mirror folders from the
  // volume root too: theirs join the same tree.
  for (const std::u16string& other : qivMountBinDirectories(DrivePart(bin), bin)) {
    // Both vectors are emptied so that addRelative reads only this mount's folders and flags,
    // which stay parallel.
    folders.clear();
    noFiles.clear();
    qivListBinFolders(other, &folders, &noFiles);
    addRelative(other);
  }
  // A case-insensitive stable sort merges the mounts' folders with the volume's; equal names keep
  // the order they were found in.
  std::stable_sort(relative.begin(), relative.end(), [](const Folder& a, const Folder& b) {
    return vlt::CompareNoCase(a.relative, b.relative) < 0;
  });

  auto* volume = new QTreeWidgetItem(TreeViewDirs, QStringList(volumeText));
  // The text is upper-cased; paths below the volume keep the spelling the bin was found under
  // (a share's name is case-sensitive on Linux).
  volume->setData(0, kVolumePathRole, Q(DrivePart(bin)) + u'\\');
  TreeViewDirs->SetNodeImages(volume, kImageVolume, kImageVolume);
  // The progress window appears only when the option is on and a progress form exists.
  TProgressForm* window = progress ? TProgressForm::instance() : nullptr;
  if (window)
    window->Reactivate(QStringLiteral("Scanning deleted files on ") + Q(DrivePart(bin)),
                       QStringLiteral("Scanning"));
  const int n = static_cast<int>(relative.size());
  for (int i = 0; i < n; ++i) {
    // Example: 5 folders report 0 through 4 out of a range of 0 to 4.
    if (window) window->SetProgress(i, 0, n - 1);
    QTreeWidgetItem* node = volume;
    // Components are matched against existing children case-insensitively, so "users" and "Users"
    // share one node. A node is created by the first entry whose path passes through it, and that
    // entry's flag chooses its closed image.
    for (const std::u16string& name : SplitPath(relative[i].relative)) {
      const QString text = Q(name);
      QTreeWidgetItem* child = nullptr;
      for (int c = 0; c < node->childCount() && !child; ++c)
        if (node->child(c)->text(0).compare(text, Qt::CaseInsensitive) == 0) child = node->child(c);
      if (!child) {
        child = new QTreeWidgetItem(node, QStringList(text));
        TreeViewDirs->SetNodeImages(child,
                                    relative[i].noFiles ? kImageEmptyFolder : kImageFolderWithFiles,
                                    kImageOpenFolder);
      }
      node = child;
    }
  }
  volume->setExpanded(true);
  if (window) window->Disappear();
}

void TRecycleBinForm::GetNodeNames(QTreeWidgetItem* node, QStringList& list) const {
  list.clear();
  // Names run from the volume down to the node; a null node gives an empty list.
  for (; node; node = node->parent()) list.prepend(node->text(0));
}

// The first name is replaced by the drive part as spelled. With withBinDir the bin folder name
// goes after it; GetVaultineDir rereads the configuration and sepChars each time. Names are joined
// with single backslashes: volume "C:\" with children Users and a, and a bin folder name Vaultine,
// gives "C:\Vaultine\Users\a".
QString TRecycleBinForm::GetNodePath(QTreeWidgetItem* node, bool withBinDir) {
  QStringList names;
  GetNodeNames(node, names);
  if (!names.isEmpty()) {
    QTreeWidgetItem* volume = node;
    while (volume->parent()) volume = volume->parent();
    const QString spelled = volume->data(0, kVolumePathRole).toString();
    if (!spelled.isEmpty()) names[0] = spelled;
  }
  if (withBinDir && !names.isEmpty()) names.insert(1, GetVaultineDir());
  QString path;
  for (int i = 0; i < names.size(); ++i) {
    if (i > 0 && !path.endsWith(u'\\')) path += u'\\';
    path += names[i];
  }
  return path;
}

QTreeWidgetItem* TRecycleBinForm::FindNodeByPath(const QString& path) {
  if (TreeViewDirs->topLevelItemCount() == 0) return nullptr;
  // Painting is suspended while nodes are expanded and resumed before returning.
  TreeViewDirs->setUpdatesEnabled(false);
  const std::u16string full = path.toStdU16String();
  const std::u16string drive = DrivePart(full);
  // A volume node's text is the drive part with a backslash, compared case-insensitively.
  const QString volumeText = Q(drive) + u'\\';
  QTreeWidgetItem* node = nullptr;
  for (int i = 0; i < TreeViewDirs->topLevelItemCount() && !node; ++i)
    if (TreeViewDirs->topLevelItem(i)->text(0).compare(volumeText, Qt::CaseInsensitive) == 0)
      node = TreeViewDirs->topLevelItem(i);
  // Each matched level is expanded on the way down. The result is the node the walk ends on, which
  // is the volume node when no component matches; it is null when the tree is empty or no volume
  // matches.
  if (node) {
    if (!node->isExpanded()) node->setExpanded(true);
    for (const std::u16string& name : SplitPath(std::u16string_view(full).substr(drive.size()))) {
      if (name.empty()) continue;
      const QString text = Q(name);
      for (int c = 0; c < node->childCount(); ++c) {
        QTreeWidgetItem* child = node->child(c);
        if (child->text(0).compare(text, Qt::CaseInsensitive) == 0) {
          if (!child->isExpanded()) child->setExpanded(true);
          node = child;
          break;
        }
      }
    }
  }
  TreeViewDirs->setUpdatesEnabled(true);
  return node;
}

void TRecycleBinForm::SelectPath(const QString& path, bool stripBinDir) {
  qivCursorHourGlass();
  // The path is lower-cased, and the bin folder name is stripped with both sides lower-cased; tree
  // matching ignores case anyway.
  QString lower = path.toLower();
  if (stripBinDir)
    lower =
        Q(StripBinDirName(lower.toStdU16String(), VaultineDir.toLower().toStdU16String(), true));
  if (QTreeWidgetItem* node = FindNodeByPath(lower)) {
    // Making the node current changes the selection, which runs TreeViewDirsChange and fills the
    // listing.
    TreeViewDirs->setCurrentItem(node);
    TreeViewDirs->scrollToItem(node);
  }
  qivCursorRestore();
}

// --- Commands ---

void TRecycleBinForm::ActionRefreshExecute() {
  // Copied first: clearing the tree drops the selection and runs TreeViewDirsChange before the
  // path is selected again.
  const QString kept = lastSelectedPath;
  RebuildTree();
  SelectPath(kept, true);
}

void TRecycleBinForm::ActionUpExecute() {
  QTreeWidgetItem* node = SelectedNode();
  // A volume node has no parent, so Up does nothing there.
  if (node && node->parent()) TreeViewDirs->setCurrentItem(node->parent());
}

void TRecycleBinForm::ActionExpandAllExecute() {
  if (QTreeWidgetItem* node = SelectedNode())
    TreeViewDirs->expandRecursively(TreeViewDirs->indexFromItem(node));
}

void TRecycleBinForm::ActionSelectAllExecute() {
  dbViewBin->SelectAll();
  // The focus moves to the list, where the selection shows and its keys apply.
  listviewBin->setFocus();
}

void TRecycleBinForm::ApplyFilterBox() {
  // The box's text is the include filter; the exclude filter lives only in filterExclude, set by
  // the Filter dialog.
  dbViewBin->SetFilters(ComboBoxFilter->currentText().toStdU16String(),
                        filterExclude.toStdU16String());
  SetButtons();
}

void TRecycleBinForm::ActionFilterExecute() {
  std::u16string include = ComboBoxFilter->currentText().toStdU16String();
  std::u16string exclude = filterExclude.toStdU16String();
  // A cancelled dialog leaves both filters as they were.
  if (!EditDisplayFilter(TeditFilterForm::instance(this), windowTitle(), include, false, exclude))
    return;
  filterExclude = QString::fromStdU16String(exclude);
  // Blocked so setting the text does not apply the filter through editTextChanged; it is applied
  // once, explicitly, below.
  const QSignalBlocker quiet(ComboBoxFilter);
  ComboBoxFilter->setEditText(QString::fromStdU16String(include));
  ApplyFilterBox();
}

void TRecycleBinForm::ActionExportListExecute() {
  std::u16string name = exportFile.toStdU16String();
  // The file name is kept only after a successful export, and offered the next time.
  if (dbViewBin->ExportContents(name, u" | ", 0, true, true, u"Exporting the list",
                                ProgressOption(), true))
    exportFile = QString::fromStdU16String(name);
}

void TRecycleBinForm::ActionAboutExecute() {
  // Shown without blocking, and raised when already open.
  AboutBox->show();
  AboutBox->raise();
}

// --- Events ---

void TRecycleBinForm::TreeViewDirsChange(QTreeWidgetItem* node) {
  (void)node;  // the listing reads the selected node itself
  treeLastTouched = true;
  FillFileListing();
  SetButtons();
}

void TRecycleBinForm::TreeViewDirsClick() {
  treeLastTouched = true;
  SetButtons();
}

void TRecycleBinForm::TreeViewDirsDblClick() {
  // Tree double-click: the window takes the screen-shot size before the shot is saved.
  resize(kScreenShotWidth, kScreenShotHeight);
  SaveScreenShot(this, QString(), true);
}

void TRecycleBinForm::ListViewSelectItem() {
  // Refilling the list drops its selection; that is no work of the user's in the list.
  if (fillingList) return;
  // A user's selection in the list makes Delete target its rows.
  treeLastTouched = false;
  SetButtons();
}

void TRecycleBinForm::ShowFilesClick() {
  // SetButtons first, so showAllFiles reflects the clicked radio button before the listing is
  // filled.
  SetButtons();
  FillFileListing();
}

bool TRecycleBinForm::event(QEvent* event) {
  // The tree takes the focus every time the window is activated.
  if (event->type() == QEvent::WindowActivate) TreeViewDirs->setFocus();
  return QMainWindow::event(event);
}

bool TRecycleBinForm::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == TreeViewDirs->viewport()) {
    // A mouse release in the tree counts as a click; selection changes are handled separately.
    if (type == QEvent::MouseButtonRelease) TreeViewDirsClick();
    if (type == QEvent::MouseButtonDblClick) TreeViewDirsDblClick();
  } else if (watched == listviewBin && type == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Return and Enter in the list run Open, and the key is consumed so the view does not act on
    // it too.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      treeLastTouched = false;
      ActionOpen->trigger();
      return true;
    }
  } else if (watched == listviewBin->viewport()) {
    // A release in the list only records the side; SetButtons runs when the selection changes.
    if (type == QEvent::MouseButtonRelease) treeLastTouched = false;
    if (type == QEvent::MouseButtonDblClick) {
      treeLastTouched = false;
      ActionOpen->trigger();
    }
  } else if (watched == ToolBarMain && type == QEvent::MouseButtonDblClick) {
    resize(kScreenShotWidth, kScreenShotHeight);
  }
  // Every other event, and every watched event except Enter in the list, passes on to the base
  // class.
  return QMainWindow::eventFilter(watched, event);
}
