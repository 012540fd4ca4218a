// TRecycleBinForm: the explorer's main window.
//
// On the left, the folder tree: one node per volume, below it the folders of the volume's bin
// directory, which mirror the folders the protected files were deleted from. On the right, the
// protected files of the selected folder (optionally with its subfolders) in a record view, one
// record per bin entry. Menus, a tool bar and two context menus reach the window's commands.
//
// Commands are actions. A command is enabled only once a handler is bound to it (BindCommand),
// and then as the selection allows (SetButtons); the window binds its commands when it is built.
// Recover, Delete, Open, Properties, Add network drive and the Control Center are the file
// workflows (recycleBinCommands.cc); the recover and conflict dialogs are windows of their own,
// created and destroyed by the main window.
//
// Creation runs in the constructor: it publishes the window handle for the single-instance
// hand-off, creates the progress and options windows, restores the placement, builds the tree
// and selects the folder listed last. Closing saves the placement and that folder; destruction
// deletes the temporary copies named in tmpFileList and closes the settings store.
//
// Open and Properties work on copies, never on the bin entry: each copy goes, under the file's
// own name, into a folder of the user's own (mode 0700) made below the temporary folder on first
// use, so that nothing another user put in a shared temporary folder can be written through.
//
// Threads: window thread only. Long steps (tree building, listing) block the window and show
// the progress window when the progress option is on.
#pragma once

#include <QHash>
#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "components/qivDBView.h"
#include "platform/base/wintypes.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QRadioButton;
class QSplitter;
class QToolBar;
class QTreeView;
class QTreeWidgetItem;
class TAboutBox;
class TOverwriteForm;
class TRecoverForm;
class TProgressForm;
class TQivDb;
class TQivFileIcons;
class TQivImageList;
class TQivTreeView;
class TpfxOptionsForm;

inline constexpr char kExplorerTitle[] = "Vaultine Protected Files";
inline constexpr char kExplorerCaption[] = "Vaultine Protected Files Explorer";
inline constexpr char kExplorerInstanceMutex[] = "qivVaultineVaultViewInstanceMutex";
inline constexpr char kExplorerWindowHandleValue[] = "qivVaultViewWindowHandle";
inline constexpr char kLastSelectedPathValue[] = "LastSelectedPath";

// Images of the folder tree's image list.
enum TreeImage {
  kImageEmptyFolder = 0,
  kImageOpenFolder = 1,
  kImageFolderWithFiles = 2,
  kImageVolume = 3
};

// Installs the explorer's reporters: the assertion box, the busy cursor and the error window.
// REQUIRES: a QApplication exists; window thread.
void qivInstallExplorerReporters();

// Opens the explorer's settings store: the machine's settings key where the user may write it
// (an administrator), else the same key in the user's own hive, so that every user's explorer
// keeps its placement, options, last folder and the window handle through which a second start
// reaches it. Falls back to the machine's key for reading when the user's hive cannot be
// opened. True when a key is open.
bool qivOpenExplorerSettings();

class TRecycleBinForm : public QMainWindow {
  Q_OBJECT

 public:
  explicit TRecycleBinForm(QWidget* parent = nullptr);
  ~TRecycleBinForm() override;

  // --- Public operations ---

  // Re-reads the configuration, clears the listing and rebuilds the tree.
  void Refresh();
  // Enables the commands from the current selection.
  void SetButtons();
  // The bin directory name of the stored configuration record, without leading or trailing
  // backslashes ("_VAULTINE_" when the record cannot be read or names none); also refreshes
  // sepChars.
  QString GetVaultineDir();
  // Clears list, then appends the record index of every selected row of the listing.
  void GetSelectedItems(std::vector<int>& list) const;
  TQivDbView* GetDataView() const { return dbViewBin; }
  // Opens a topic of the help file; false when it cannot be shown.
  bool ShowHelp(const QString& topic);
  // The tree's selection changed to node (null: nothing is selected).
  void TreeViewDirsChange(QTreeWidgetItem* node);

  // --- The tree ---

  // Lists the local volumes again and gives each a node with its bin folders.
  void RebuildTree();
  // Adds the volume node of a bin directory with the bin's folders below it, unless a volume
  // node of that text exists already.
  void AddVolumeToTree(const QString& binDirectory);
  // The texts from the volume node down to node, joined by backslashes; with withBinDir the bin
  // directory name follows the volume text. Empty for no node.
  QString GetNodePath(QTreeWidgetItem* node, bool withBinDir);
  // Clears list, then appends the texts from the volume node down to node.
  void GetNodeNames(QTreeWidgetItem* node, QStringList& list) const;
  // The deepest node that matches path (a path without the bin directory name), names compared
  // ignoring case; null when the tree is empty or has no node for the path's volume.
  QTreeWidgetItem* FindNodeByPath(const QString& path);
  // Selects the node of path, which lists its files; with stripBinDir the bin directory name is
  // taken out of the path first.
  void SelectPath(const QString& path, bool stripBinDir);
  // The selected node; null when none.
  QTreeWidgetItem* SelectedNode() const;

  // --- The listing ---

  // Fills the record view with the protected files of the selected node.
  void FillFileListing();
  // Fills one row of the list from its record.
  void dbViewBinShowItem(QObject* sender, TQivListItem* item, TQivDbView* view, int recordIndex);
  // What a record sorts by: sizes and deletion times by their values, the rest by their text.
  void dbViewBinSortValue(TQivDbView* view, int dataColumn, int recordIndex, std::u16string& value);

  // --- Commands ---

  // Makes handler the command's handler; from then on the command is enabled as SetButtons
  // decides.
  void BindCommand(QAction* command, std::function<void()> handler);
  bool CommandBound(QAction* command) const { return commandHandlers.contains(command); }

  // Recover: the recover dialog for the selected rows.
  void ActionRecoverExecute();
  // Delete: the selected rows, or with the tree touched last the selected folder and everything
  // below it, after the question the options ask for.
  void ActionDeleteExecute();
  // An entry that could not be deleted: its position in the entries and the error.
  struct DeleteFailure {
    size_t index;
    vlt::DWORD error;
  };
  // Deletes the entries (full paths of bin entries) for good, then removes the folders left
  // empty below folder and folder itself. The number of entries deleted; the entries that
  // stayed go to *failures when given.
  int DeleteBinFiles(const QString& folder, const std::vector<std::u16string>& entries,
                     std::vector<DeleteFailure>* failures = nullptr);
  // Says in one window what a command did not do: a heading and a line per file.
  void ReportProblems(const QString& heading, const QStringList& lines);
  // Add network drive: a folder chosen by the user becomes a volume node with its folders.
  void ButtonAddVolumeClick();
  // Open: a copy of the selected row's entry, opened by the desktop's opener.
  void ActionOpenExecute();
  void ButtonOpenClick() { ActionOpenExecute(); }
  // Properties: the properties window of a copy of the selected row's entry.
  void ActionPropertiesExecute();
  // Starts the Control Center.
  void ActionControlCenterExecute();
  // The selected row's "Name in recycle bin" (inBin) or "Filename"; empty when no row is
  // selected.
  QString GetSelectedFileField(bool inBin) const;
  // The folder the copies of Open and Properties go to, made on first use; empty when it
  // cannot be made.
  QString CopyFolder();

  void ActionRefreshExecute();
  void ActionUpExecute();
  void ActionExpandAllExecute();
  void ActionSelectAllExecute();
  void ActionAboutExecute();
  // View > Filter...: the include and exclude filters in the display filter dialog.
  void ActionFilterExecute();
  // File > Export list...: the rows as shown, into a text file the user names.
  void ActionExportListExecute();
  // Filters the list by the Filter box's text (the include filter) and the exclude filter.
  void ApplyFilterBox();
  // Shows or hides the list's Location column (the original folder as a Linux path).
  void ShowLocationColumn(bool show);

  // --- State ---

  bool showAllFiles = false;
  bool treeLastTouched = true;
  QString sepChars;
  QString mainHelpFile;
  QString VaultineDir;
  QString tempDir;
  QString lastSelectedPath;
  TQivFileIcons* fileIcons = nullptr;
  QStringList tmpFileList;
  // The exclude filter set in the display filter dialog (the Filter box holds the include one).
  QString filterExclude;
  // The file the list was exported to last; the next export starts from it.
  QString exportFile;
  // How Open hands a copy to the desktop's opener ("open" through the shell) and how the
  // Control Center is started (a command line); true when started. Tests replace them.
  std::function<bool(const std::u16string& file)> openDocument;
  std::function<bool(const std::u16string& commandLine)> startProgram;
  // What SetButtons decided from the selection.
  bool recoverAllowed = false;
  bool deleteAllowed = false;

  // --- Controls ---

  QMenu* MenuFile = nullptr;
  QMenu* MenuView = nullptr;
  QMenu* MenuTools = nullptr;
  QMenu* MenuHelp = nullptr;
  QMenu* PopupMenuList = nullptr;
  QMenu* PopupMenuTree = nullptr;
  QToolBar* ToolBarMain = nullptr;

  // The commands.
  QAction* ActionOpen = nullptr;
  QAction* ActionRecover = nullptr;
  QAction* ActionDelete = nullptr;
  QAction* ActionProperties = nullptr;
  QAction* ActionRefresh = nullptr;
  QAction* ActionExit = nullptr;
  QAction* ActionControlCenter = nullptr;
  QAction* ActionOptions = nullptr;
  QAction* ActionHelp = nullptr;
  QAction* ActionCheckForUpdates = nullptr;
  QAction* ActionAbout = nullptr;
  QAction* ActionExpandAll = nullptr;
  QAction* ActionUp = nullptr;
  QAction* ActionAddVolume = nullptr;
  QAction* ActionSelectAll = nullptr;
  QAction* ActionExportList = nullptr;
  QAction* ActionFilter = nullptr;
  QAction* ActionLocationColumn = nullptr;  // checkable; off at first
  // Menu entries of their own: the File menu's Open, Delete and Properties stay enabled
  // whatever the selection; the others follow their command.
  QAction* MenuFileOpen = nullptr;
  QAction* MenuFileRecover = nullptr;
  QAction* MenuFileDelete = nullptr;
  QAction* MenuFileProperties = nullptr;
  QAction* PopupListOpen = nullptr;
  QAction* PopupListRecover = nullptr;
  QAction* PopupListDelete = nullptr;
  QAction* PopupListProperties = nullptr;
  QAction* PopupTreeDelete = nullptr;
  QAction* ToolButtonSettings = nullptr;

  QSplitter* SplitterMain = nullptr;
  QFrame* PanelLeft = nullptr;
  TQivTreeView* TreeViewDirs = nullptr;
  QPushButton* ButtonAddVolume = nullptr;
  QLabel* LabelShowFiles = nullptr;
  QRadioButton* RadioButtonSelectedFolderOnly = nullptr;
  QRadioButton* RadioButtonSubdirectories = nullptr;
  QWidget* PanelList = nullptr;
  QTreeView* listviewBin = nullptr;
  QFrame* PanelFilter = nullptr;
  QLabel* LabelFilter = nullptr;
  QComboBox* ComboBoxFilter = nullptr;

  TQivImageList* ImageListTree = nullptr;
  TQivImageList* ImageListFileIcons = nullptr;
  TQivDb* dataBin = nullptr;
  TQivDbView* dbViewBin = nullptr;
  TpfxOptionsForm* pfxOptionsForm = nullptr;
  TAboutBox* AboutBox = nullptr;
  TRecoverForm* RecoverForm = nullptr;
  TOverwriteForm* OverwriteForm = nullptr;

 signals:
  // The window was closed: the program ends, whatever other windows (help) are still open.
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void createImageLists();
  void createActions();
  void createMenus();
  void createToolBar();
  void createPanels();
  void connectEvents();
  void bindWorkflows();
  void FormCreate();
  void FormClose();
  void FormDestroy();

  // The progress option of the options window.
  bool ProgressOption() const;
  // A menu entry of its own that runs command and follows its enabled state.
  QAction* FollowingEntry(const char* name, const QString& text, QAction* command);
  // A menu entry that runs command and is enabled while a handler is bound to it.
  QAction* StandingEntry(const char* name, const QString& text, QAction* command);
  void SetCommandEnabled(QAction* command, bool allowed);
  // The activation message of a second start.
  void ActivateFromInstance();

  void TreeViewDirsClick();
  void TreeViewDirsDblClick();
  void ListViewSelectItem();
  void ShowFilesClick();

  // Runs the command's handler, whatever its enabled state; nothing when none is bound.
  void RunCommand(QAction* command);

  QHash<QAction*, std::function<void()>> commandHandlers;
  std::vector<std::pair<QAction*, QAction*>> standingEntries;  // (entry, command)
  TProgressForm* progressForm = nullptr;                       // ours when we created it
  bool fillingList = false;  // the listing is being refilled: its selection changes are ours
  QString copyFolder;        // CopyFolder, once made
};
