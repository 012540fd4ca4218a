// The settings store: one registry key per process for the desktop programs' settings and the
// visible state of their windows.
//
// qivOpenSettings opens (creating it when needed) the key once; every read and write fails
// until it succeeds. A user who may not write the key gets it read-only: reads work, writes
// fail quietly. Values lie directly in the key; the names "" and "(default)" (any case) both
// mean the key's unnamed value. Every operation reports its outcome by its bool result only.
//
// Controls are saved under names made of their component path (qivGetComponentName) and a
// suffix chosen by their kind, the control kinds of the Windows programs mapped onto Qt classes:
//   check box QCheckBox, radio button QRadioButton, menu item QAction, tool button QToolButton,
//   radio group QivRadioGroup, page control QTabWidget, panel QFrame, spin edit QSpinBox,
//   64-bit spin edit TQivSpinEdit, edit QLineEdit, memo QPlainTextEdit, check list QListWidget,
//   combo box QComboBox, list view QTreeView / QTreeWidget / QTableView / QTableWidget, window
//   QMainWindow / QDialog, tool bar QToolBar, file dialog QFileDialog, font dialog QFontDialog.
// Dispatch goes by the exact class: a subclass of one of these is its own kind and is not
// handled (TQivSpinEdit and the windows' own classes are such subclasses).
//
// Threads: one key handle serves the process; any thread may read and write values (each call
// is one registry call). Controls are saved and restored on the window thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>

#include "platform/registry/registry.h"

class QAbstractItemView;
class QLineEdit;
class QRadioButton;
class QWidget;

inline constexpr char16_t kSettingsKey[] = u"Software\\Lumivane\\Vaultine\\Settings";
// The class list both programs save and restore their windows with.
inline constexpr char kSettingsClassList[] =
    "TEdit;TLabeledEdit;TSpinEdit;TListView;TMemo;TCheckBox;TRadioGroup;TRadioButton;";
// Entries a combo box keeps in its saved history.
inline constexpr int kComboHistoryLimit = 48;

// --- The store ---

// Opens or creates path under root (read-only when writing is refused). True when a key is
// open.
bool qivOpenSettings(vlt::HKEY root, const QString& path);
// Closes the key if one is open.
void qivCloseSettings();
// Deletes path and everything below it on the local machine. The caller closes the store first.
bool qivDeleteSettings(vlt::HKEY root, const QString& path);
// Whether the open key was opened for reading only.
bool qivSettingsReadOnly();

// --- Typed values ---

bool qivWriteBool(const QString& name, bool value);
bool qivWriteInt(const QString& name, int32_t value);
// A date-time as days since 30 December 1899 (the fraction is the time of day), written as text
// with up to 15 significant digits and the decimal separator of the system's locale.
bool qivWriteFloat(const QString& name, double value);
bool qivWriteString(const QString& name, const QString& value);
bool qivWriteStrings(const QString& name, const QStringList& value);

// A failed read leaves value unchanged, except qivReadStrings, which empties the list first.
// qivReadStrings gives every non-empty string of the value, in order, also those stored after
// an empty one.
bool qivReadBool(const QString& name, bool& value);
bool qivReadInt(const QString& name, int32_t& value);
bool qivReadString(const QString& name, QString& value);
bool qivReadStrings(const QString& name, QStringList& value);

// The text qivWriteFloat writes.
QString qivFloatText(double value);

// --- Components ---

// The component path: the names of the component and of its chain of owners, outermost first,
// joined by "." (empty names left out). A control's owner is the window that holds it, whatever
// containers lie between; a window's owner is the window it belongs to; a window of its own
// has no owner. A missing component is reported as the assertion "qivGetComponentName" and
// gives an empty path.
QString qivGetComponentName(const QObject* component);
// The component's kind and the kinds it descends from, most derived first ("TCheckBox",
// "TCustomCheckBox", ..., "TObject"). Classes without a kind of their own (the programs' own
// windows, TQivSpinEdit) come first under their class name.
QStringList qivComponentKinds(const QObject* component);
// Whether the component's kind or one of its ancestors is className (any case); false for none.
bool qivInheritsFrom(const QObject* component, const QString& className);
// Appends every component root owns, directly or through owned components, for which
// qivInheritsFrom(className) holds; depth first, in creation order. An empty className selects
// every component. The inner parts of a control (a combo box's edit, a view's scroll bars) are
// not components.
void qivFindComponents(QObject* root, const QString& className, QList<QObject*>& list);

// Saves or restores one control by its exact kind; false for a kind the store does not know.
bool qivSaveControl(QObject* control);
bool qivRestoreControl(QObject* control);
// Saves or restores every control of form (of every window when form is null) selected by the
// ";"-separated class list; an empty entry selects every component.
void qivSaveControls(QWidget* form, const QString& classList);
void qivRestoreControls(QWidget* form, const QString& classList);

// The per-kind operations the programs also call directly.
bool qivSaveForm(QWidget* form);  // State, Left, Top, Width, Height
bool qivRestoreForm(QWidget* form);
bool qivSavePanel(QWidget* panel);  // its width
bool qivRestorePanel(QWidget* panel);
bool qivSaveRadioButton(QRadioButton* button);
bool qivRestoreRadioButton(QRadioButton* button);
bool qivSaveEdit(QLineEdit* edit);
bool qivRestoreEdit(QLineEdit* edit);
// Column widths; withChecks adds the check states of the items (column 0 of each row).
bool qivSaveListView(QAbstractItemView* view, bool withChecks);
bool qivRestoreListView(QAbstractItemView* view, bool withChecks);
