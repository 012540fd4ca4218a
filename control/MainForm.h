// TMainForm: the Control Center's main window.
//
// Pages for the protection rules (Volumes, Inclusion, Exclusion, Advanced), the maintenance
// limits, the start-up options, the bulk tools and the log; Start, Stop, Apply and Help at the
// bottom; a tray icon that shows whether protection runs. The window reads the filter's state,
// starts and stops protection, builds and stores the configuration record, and keeps its
// controls in the settings store.
//
// Creation runs in the constructor, in a fixed order (restore the controls, check the user,
// fill the volume list, read the filter state, act on the command line). A window that decided
// the program must end (unsupported system, a user who may not run it, "/uninstall", the
// hand-off message of a newer instance) asks the application to quit and reports it through
// terminateRequested(); the program then never shows it.
//
// Threads: everything runs on the window thread, except the operations marked "any thread",
// which the maintenance worker calls: they hand control reads to the window thread with a
// blocking queued call, as does the worker's log line (so the window thread never waits for the
// worker without processing events), and the volume list is read under volumeListLock.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <QTreeWidgetItem>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "control/qivMaintenanceSettings.h"
#include "control/qivMaintenanceThread.h"
#include "driver/config_record.h"

class QAction;
class QActionGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSystemTrayIcon;
class QTabWidget;
class QTextEdit;
class QTreeWidget;
class QWidget;
class TProgressForm;
class TQivFileIcons;
class TQivImageList;
class TQivSpinEdit;

inline constexpr char kApplicationTitle[] = "Vaultine Control Center";
inline constexpr char kControlInstanceMutex[] = "qivVaultineControlAppInstanceMutex";
inline constexpr char kControlWindowHandleValue[] = "qivVaultineControlWindowHandle";
inline constexpr char kInstalledValue[] = "qivVaultineV100Installed";
inline constexpr char kSeparationCharsValue[] = "SeparationChars";
inline constexpr char16_t kNetworkRedirector[] = u"\\device\\lanmanredirector";
inline constexpr char16_t kVaultineKey[] = u"Software\\Lumivane\\Vaultine";
// The log-on start value in the current user's Run key.
inline constexpr char16_t kRunValueName[] = u"Vaultine";

// Installs the program's reporters: the assertion box, the busy cursor, the error window and
// the error message box (one OK button). REQUIRES: a QApplication exists; window thread.
void qivInstallControlReporters();

// A row of the volume list; its check box refuses changes while mayChangeCheck says no.
class TVolumeItem : public QTreeWidgetItem {
 public:
  TVolumeItem(const QStringList& texts, std::function<bool()> mayChangeCheck);
  void setData(int column, int role, const QVariant& value) override;

 private:
  std::function<bool()> mayChangeCheck_;
};

class TMainForm : public QMainWindow, public TMaintenanceHost {
  Q_OBJECT

 public:
  // arguments: the command line without the program's name.
  explicit TMainForm(const QStringList& arguments, QWidget* parent = nullptr);
  ~TMainForm() override;

  // --- Operations other parts of the program use ---

  // Clears *volumes (when given) and fills it with the device names of the checked volumes,
  // followed by the network redirector when network shares are protected; builds config from
  // the applied settings (never from unapplied edits) and stores it as the filter's record.
  // Any thread.
  void GetConfig(std::vector<std::u16string>* volumes, vlt::VAULTINE_CONFIG& config) override;
  // Clears volumes and adds every checked volume in list order: its drive name ("C:"), or with
  // objectPath the device name its drive resolves to (left out when it does not resolve).
  // Holds volumeListLock. Any thread.
  void GetSelectedVolumes(std::vector<std::u16string>& volumes, bool objectPath) override;
  // The bin directory of a volume under the applied name: volName, "\" when the name lacks one,
  // the name. Empty when the name would not make a folder of its own below the root (see
  // IsSafeBinDirectoryName), so that no caller ever empties a volume's root. Any thread.
  QString GetUndeleteDirForVolume(const QString& volName) override;
  // The settings that apply to volName (those of "ALL VOLUMES" while one set serves all),
  // defaults when none are stored; settings.volName := volName. True when stored settings
  // were found. Any thread.
  bool GetMaintenanceSettingsForVolume(const QString& volName,
                                       TQivVaultineMaintenanceVolume& settings) override;
  // Appends a line to the log page, after the date and time.
  void AddLog(const QString& str) override;
  QObject* LogContext() override { return this; }

  // --- Lifecycle, state and actions ---

  void UpdateState();
  void MarkChanged();
  void ButtonApplyClick();
  void ButtonHelpClick();
  // The help topic of the active page.
  QString HelpTopic() const;
  bool ShowHelp(const QString& topic);
  void ActionStartExecute();
  void ActionStopExecute();
  void Uninstall();
  bool terminateRequested() const { return terminateRequested_; }

  // --- Protection pages ---

  void FillVolumes();
  void SetDefaultExclusions();
  bool IsValidBinDirectory(const QString& name);
  void CheckFileSizeRange();
  void EditUndeleteDirExit();
  void EditSeparationCharsExit();
  // Shows a message naming the first mask list that would not fit its field whole; false then.
  bool CheckMaskLists();

  // --- Maintenance page ---

  void ReadMaintenancePage(TQivVaultineMaintenanceVolume& settings);
  void ShowMaintenanceSettings(const TQivVaultineMaintenanceVolume& settings);
  void FillMaintenanceVolumes();
  void UpdateMaintenanceLimits();
  void ComboBoxMaintenanceVolumeChange();

  // --- Startup page, tray icon and taskbar button ---

  // Writes the boot start types and the log-on start entry (and its desktop autostart mirror)
  // as the Startup page shows them. Reports nothing.
  void ApplyStartupOptions();
  // The log-on start command: the program's path (quoted when it holds a blank), " /start" and,
  // when asked, " /minimized".
  QString LogonStartCommand();
  // Writes the log-on start value with command, or removes it when command is empty, and makes
  // the desktop's autostart entry follow it. False when the entry could not be made to follow.
  bool SetLogonEntry(const QString& command);
  // The window has no taskbar button while the tray icon shows and the option asks for it.
  void UpdateTaskbarButton();
  bool HasTaskbarButton() const;
  void trayIconClick();

  // Shows each page in turn and saves its picture, named by the page's caption, in the folder
  // "Screens" of the user's screenshot folder; returns that folder.
  QString ImageMainDblClick();

  // --- Tools page ---

  void ActionExploreExecute();
  void ActionDeleteALLVaultViewExecute();
  void DeleteAllBinFilesOnVolume(const QString& volName);
  // Stops and releases the running worker (waiting for it, events processed), then starts a new
  // one whose first pass begins at once.
  void ActionMaintenanceNowExecute();
  void ActionResetDefaultConfigurationExecute();
  void ActionCheckForUpdatesExecute();

  // --- State ---

  bool changed = false;
  bool hasStarted = false;
  bool minimized = false;
  bool running = false;
  QString mainHelpFile;
  TQivFileIcons* fileIcons = nullptr;
  TMThread* mThread = nullptr;  // the maintenance worker; owned
  vlt::VAULTINE_CONFIG config{};

  // --- Controls ---

  QTabWidget* PageControlMain;
  QWidget* TabSheetMain;
  QLabel* ImageMain;   // the program's picture; a double-click pictures every page
  QLabel* LabelState;  // the state of protection in words
  QWidget* TabSheetVolumes;
  QWidget* TabSheetFileInclusion;
  QWidget* TabSheetFileExclusion;
  QWidget* TabSheetMaintenance;
  QWidget* tabSheetStartup;
  QWidget* TabSheetAdvanced;
  QWidget* tabSheetTools;
  QWidget* TabSheetLog;
  QFrame* PanelBottom;
  QPushButton* ButtonStart;
  QPushButton* ButtonStop;
  QPushButton* ButtonApply;
  QPushButton* ButtonHelp;

  QAction* ActionStart;
  QAction* ActionStop;
  QAction* ActionExplore;
  QAction* ActionDeleteALLVaultView;
  QAction* ActionResetDefaultConfiguration;
  QAction* ActionCheckForUpdates;
  QAction* ActionMaintenanceNow;

  QSystemTrayIcon* trayIcon;
  QMenu* PopupMenuTray;
  QAction* popupShow;
  QAction* popupStart;
  QAction* popupStop;
  QAction* popupVaultView;
  QAction* popupExit;
  TQivImageList* ImageListTray;   // 0 protecting, 1 not active, 2 neutral
  TQivImageList* ImageListSmall;  // the volume list's images

  QTreeWidget* ListViewVolumes;
  QCheckBox* CheckBoxProtectNetwork;
  QCheckBox* CheckBoxProtectNewVolumes;
  QPlainTextEdit* MemoFilesInclude;
  TQivSpinEdit* spinEditFileSizeMin;
  TQivSpinEdit* spinEditFileSizeMax;
  QPlainTextEdit* MemoFilesExclude;
  QLineEdit* EditUndeleteDir;
  QLineEdit* EditSeparationChars;
  QCheckBox* CheckBoxMaintainDirectoryStructure;
  QCheckBox* CheckBoxDisableExplorerRecycleBin;
  QCheckBox* CheckBoxKeepReplacedFiles;  // machine-wide, beside the record

  QLabel* Label3;
  QComboBox* ComboBoxMaintenanceVolume;
  QCheckBox* CheckBoxMaintenanceSameForAllVolumes;
  QCheckBox* CheckBoxMaintenanceDaysOld;
  QSpinBox* SpinEditMaintenanceDaysOld;
  QGroupBox* GroupBoxMaximumSize;
  QCheckBox* CheckBoxMaintainMaximumSize;
  QSpinBox* SpinEditMaintenanceMaxBinSize;
  QRadioButton* RadioButtonMaximumSizePercentage;
  QRadioButton* RadioButtonMaximumSizeMegaBytes;
  QGroupBox* GroupBoxMinimumSpace;
  QSpinBox* SpinEditMinFreeSpace;
  QRadioButton* RadioButtonMinimumSizePercentage;
  QRadioButton* RadioButtonMinimumSizeMegabytes;
  QPushButton* ButtonMaintenance;

  QCheckBox* CheckBoxAdminOnly;
  QCheckBox* CheckBoxBootStart;
  QCheckBox* CheckBoxAutoStart;
  QCheckBox* CheckBoxRunMinimized;
  QCheckBox* CheckBoxMinimizeToTray;
  QCheckBox* CheckBoxRemoveFromTaskbar;
  QCheckBox* CheckBoxMinimizeWhenClose;
  QCheckBox* CheckBoxStopWhenExit;

  QWidget* buttonGroupMain;
  QTextEdit* MemoLog;  // the log: one line per event, with its time

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Building the window, page by page.
  void createActions();
  void createTrayIcon();
  void createMainPage();
  void createVolumesPage();
  void createInclusionPage();
  void createExclusionPage();
  void createMaintenancePage();
  void createStartupPage();
  void createAdvancedPage();
  void createToolsPage();
  void createLogPage();
  void createBottomPanel();
  void connectEvents();

  // Creation, step by step.
  void FormCreate(const QStringList& arguments);
  void LoadSettings();
  void SaveSettings();
  void SetSeparationCharsAtStart();
  void ProcessCommandLine(const QStringList& arguments);
  void RequestTerminate();
  // Asks the worker to stop, waits for it while processing events (its log line and control
  // reads wait for this thread), and releases it.
  void StopMaintenance();
  void ShowLogTab();
  // Fixes the window's size: the designed one, or what the contents need when that is more.
  void FitToContents();
  // The owner of a message box: this window while it shows, else none. A box owned by a window
  // that never showed (the refusals and questions of start-up) is taken away at once by window
  // managers; one without owner is a top-level dialog of its own.
  QWidget* BoxOwner();
  void popupShowClick();

  // The volume list as plain rows, for readers on other threads. REQUIRES: volumeListLock.
  void MirrorVolumeRows();
  // Runs fn on the window thread and waits for it.
  void OnWindowThread(const std::function<void()>& fn);

  bool terminateRequested_ = false;
  bool exitRequested_ = false;    // "Exit" of the tray menu: closing ends the program
  bool replacingWorker_ = false;  // ActionMaintenanceNow is waiting for the old worker
  TProgressForm* progress_ = nullptr;

  struct VolumeRow {
    std::u16string caption;
    bool checked;
  };
  // Serializes every access to the volume list between the window and the maintenance worker.
  std::recursive_mutex volumeListLock;
  std::vector<VolumeRow> volumeRows_;  // guarded by volumeListLock

  // The settings in force: the pages as they were last restored or applied. The record that is
  // stored and sent, the bin that maintenance and "Delete ALL" empty and the maintenance key
  // come from here, never from a box still being edited (an emptied bin box, a mask list typed
  // but not applied).
  struct AppliedSettings {
    vlt::ConfigInputs inputs;
    bool protectNetwork = false;
    bool keepReplacedFiles = true;
    bool sameForAllVolumes = true;
  };
  // Takes the pages as they stand as the settings in force. Window thread.
  void TakeAppliedSettings();
  AppliedSettings Applied();  // any thread
  std::mutex appliedMu_;
  AppliedSettings applied_;  // guarded by appliedMu_
};
