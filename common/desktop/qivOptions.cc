// The settings store: typed values in one registry key and the control-state persistence.
#include "common/desktop/qivOptions.h"

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>

#include "common/desktop/qivRadioGroup.h"
#include "common/desktop/qivSpin.h"
#include "common/qivErrors.h"
#include "common/qivRegistry.h"

using namespace vlt;

namespace {

// --- Store state: one key handle for the whole process ---

std::atomic<HKEY> g_key{kNoKey};
// Set by qivOpenSettings when full access was denied and the key was opened only for reading; it
// matters only while g_key holds a key.
std::atomic<bool> g_readOnly{false};
// The most entries an editable combo box keeps in its saved history; reset to the default on every
// open.
std::atomic<int> g_historyLimit{kComboHistoryLimit};

constexpr REGSAM kStoreAccess = 0x2001F;  // read, set value, create sub key, enumerate, notify
// Access used to reopen the key when creating it with kStoreAccess is denied.
constexpr REGSAM kStoreReadAccess = 0x20019;

std::u16string Wide(const QString& s) {
  return s.toStdU16String();
}

// "" and "(default)" in any case are the key's unnamed value.
std::u16string ValueName(const QString& name) {
  return name.compare(QLatin1String("(default)"), Qt::CaseInsensitive) == 0 ? std::u16string()
                                                                            : Wide(name);
}

bool ReadRaw(const QString& name, DWORD* type, std::string* bytes) {
  // Read once from the atomic, so the check and the query use the same key value.
  HKEY key = g_key;
  if (key == kNoKey) return false;
  // False when no store is open or the query does not succeed.
  return RegQueryValueBytes(key, ValueName(name), type, bytes) == ERROR_SUCCESS;
}

bool WriteRaw(const QString& name, DWORD type, const void* data, size_t size) {
  HKEY key = g_key;
  if (key == kNoKey) return false;
  return qivRegSetValue(key, Wide(name), data, static_cast<int64_t>(size), type) == ERROR_SUCCESS;
}

// True when the value can be read, whatever its type.
bool ValueExists(const QString& name) {
  DWORD type = 0;
  std::string bytes;
  return ReadRaw(name, &type, &bytes);
}

// UTF-16LE code units of bytes, up to the first zero or the end.
QString TextOf(const std::string& bytes, size_t from, size_t* next) {
  QString out;
  size_t i = from;
  // Bytes are read in pairs, low byte first, and an odd trailing byte is ignored. For example, the
  // bytes 'a',0,'b',0,0,0 give "ab" with *next = 6, just past the terminator.
  for (; i + 1 < bytes.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (c == 0) {
      i += 2;
      break;
    }
    out.append(QChar(c));
  }
  // Without a terminator, *next is the end of the last whole pair, which ends a caller's loop.
  if (next) *next = i;
  return out;
}

}  // namespace

// --- The store ---

bool qivOpenSettings(HKEY root, const QString& path) {
  // Any earlier key is closed first, so a failed open leaves no store open at all.
  qivCloseSettings();
  // Each open starts with the default history limit.
  g_historyLimit = kComboHistoryLimit;
  std::u16string sub = Wide(path);
  REGSAM view = qivRegViewFlag(u"", sub);
  HKEY key = kNoKey;
  // Creating succeeds for a missing key as well as an existing one; only an access-denied result
  // falls back to opening read-only.
  LONG rc = RegCreateKeyEx(root, sub, REG_OPTION_NON_VOLATILE, kStoreAccess | view, &key, nullptr);
  bool readOnly = false;
  if (rc == ERROR_ACCESS_DENIED) {
    rc = RegOpenKeyEx(root, sub, 0, kStoreReadAccess | view, &key);
    readOnly = true;
  }
  if (rc != ERROR_SUCCESS) return false;
  // The flag is set before the key is published, so a reader that sees the new key also sees its
  // read-only state.
  g_readOnly = readOnly;
  g_key = key;
  return true;
}

void qivCloseSettings() {
  // exchange hands the key to exactly one caller, so a repeated close never closes it twice.
  HKEY key = g_key.exchange(kNoKey);
  if (key != kNoKey) RegCloseKey(key);
  g_readOnly = false;
}

bool qivDeleteSettings(HKEY root, const QString& path) {
  // Removes the key with its subkeys; the key handle held by the open store, if any, is left as it
  // is.
  return qivRegDeleteKeyTree(u"", root, Wide(path));
}

bool qivSettingsReadOnly() {
  // False whenever no store is open.
  return g_key != kNoKey && g_readOnly;
}

// --- Typed values ---

bool qivWriteBool(const QString& name, bool value) {
  uint32_t v = value ? 1 : 0;
  // Stored as a 4-byte DWORD holding 1 or 0, in host byte order.
  return WriteRaw(name, REG_DWORD, &v, sizeof v);
}

bool qivWriteInt(const QString& name, int32_t value) {
  // The bytes are laid out low byte first by hand, so -2 is stored as FE FF FF FF whatever the
  // host's byte order.
  uint32_t v = static_cast<uint32_t>(value);
  unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                         static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  return WriteRaw(name, REG_DWORD, le, sizeof le);
}

QString qivFloatText(double value) {
  // General format, 15 significant digits; an exponent is written as E followed by its sign
  // only when negative ("1E20", "1E-7").
  QString text = QString::number(value, 'g', 15);
  // QString::number gives "1e+20" and "1e-07". The exponent loses its plus sign and leading zeros,
  // giving "1E20" and "1E-7".
  int e = static_cast<int>(text.indexOf(QLatin1Char('e')));
  if (e >= 0) {
    QString mantissa = text.left(e);
    QString exponent = text.mid(e + 1);
    bool negative = exponent.startsWith(QLatin1Char('-'));
    exponent.remove(0, exponent.startsWith(QLatin1Char('+')) || negative ? 1 : 0);
    while (exponent.size() > 1 && exponent.startsWith(QLatin1Char('0'))) exponent.remove(0, 1);
    text = mantissa + QLatin1Char('E') + (negative ? QStringLiteral("-") : QString()) + exponent;
  }
  // The system locale's decimal point is used, so 1.5 is written as "1,5" where that point is a
  // comma.
  text.replace(QLatin1Char('.'), QLocale::system().decimalPoint());
  return text;
}

bool qivWriteFloat(const QString& name, double value) {
  // Floats are stored as text, not in binary form.
  return qivWriteString(name, qivFloatText(value));
}

bool qivWriteString(const QString& name, const QString& value) {
  HKEY key = g_key;
  if (key == kNoKey) return false;
  // Written as a REG_SZ string; false when no store is open.
  return qivRegWriteText(key, Wide(name), Wide(value), REG_SZ) == ERROR_SUCCESS;
}

bool qivWriteStrings(const QString& name, const QStringList& value) {
  HKEY key = g_key;
  if (key == kNoKey) return false;
  std::vector<std::u16string> strings;
  strings.reserve(value.size());
  for (const QString& s : value) strings.push_back(Wide(s));
  // Written as one multi-string value; false when no store is open.
  return qivRegWriteStrings(key, Wide(name), strings) == ERROR_SUCCESS;
}

namespace {
bool ReadDword(const QString& name, uint32_t* out) {
  DWORD type = 0;
  std::string bytes;
  // Only a DWORD of exactly four bytes counts. Any other type or size reads as missing and leaves
  // *out unchanged.
  if (!ReadRaw(name, &type, &bytes) || type != REG_DWORD || bytes.size() != 4) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  *out = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return true;
}
}  // namespace

bool qivReadBool(const QString& name, bool& value) {
  uint32_t v = 0;
  if (!ReadDword(name, &v)) return false;
  // Only 1 reads as true; any other stored number, such as 2, reads as false.
  value = v == 1;
  return true;
}

bool qivReadInt(const QString& name, int32_t& value) {
  uint32_t v = 0;
  if (!ReadDword(name, &v)) return false;
  // The unsigned bits are reinterpreted, so a stored FF FF FF FF reads as -1.
  value = static_cast<int32_t>(v);
  return true;
}

bool qivReadString(const QString& name, QString& value) {
  DWORD type = 0;
  std::string bytes;
  // Any value type is accepted. The text is the bytes up to the first zero, so for a multi-string
  // value it is the first entry.
  if (!ReadRaw(name, &type, &bytes)) return false;
  value = TextOf(bytes, 0, nullptr);
  return true;
}

bool qivReadStrings(const QString& name, QStringList& value) {
  // Cleared first, so a missing value leaves an empty list.
  value.clear();
  DWORD type = 0;
  std::string bytes;
  if (!ReadRaw(name, &type, &bytes)) return false;
  // An empty string would end the list in the stored form, so a list written with an empty
  // entry (a blank line of a memo) reads on past it: every non-empty string comes back.
  size_t at = 0;
  while (at + 1 < bytes.size()) {  // each turn takes at least one code unit
    // For example, the bytes 'a',0,0,0,'b',0,0,0,0,0 yield "a" with at = 4, then "b" with at = 8,
    // then an empty string with at = 10, which ends the loop.
    QString s = TextOf(bytes, at, &at);
    if (!s.isEmpty()) value.append(s);
  }
  return true;
}

// --- Kinds of component ---

namespace {

// The kind of a Qt class: the kind it stands for and that kind's ancestors, and whether the
// components it holds are components of its window (containers) or its own inner parts.
struct KindEntry {
  const char* qtClass;
  // These names are what qivComponentKinds returns, and qivInheritsFrom matches against them.
  const char* kinds;  // comma-separated, most derived first
  // When true, the components inside are searched by qivFindComponents as belonging to the window.
  // When false, the children are the control's own parts and are never searched.
  bool container;
};

// Shared tails of the kind chains; each macro adds the next ancestors.
#define VLT_OBJ "TComponent,TPersistent,TObject"
#define VLT_CTL "TControl," VLT_OBJ
#define VLT_WIN "TWinControl," VLT_CTL

// Rows are looked up by exact Qt class name, and the first match walking up from the object's
// class wins. So a QSpinBox gets its own row rather than the QAbstractSpinBox row.
const KindEntry kKinds[] = {
    {"QObject", VLT_OBJ, true},
    {"QCoreApplication", "TApplication," VLT_OBJ, true},
    {"QWidget", VLT_WIN, true},
    {"QFrame", "TPanel,TCustomPanel,TCustomControl," VLT_WIN, true},
    {"QMainWindow", "TForm,TCustomForm,TScrollingWinControl," VLT_WIN, true},
    {"QDialog", "TForm,TCustomForm,TScrollingWinControl," VLT_WIN, true},
    {"QGroupBox", "TGroupBox,TCustomGroupBox,TCustomControl," VLT_WIN, true},
    {"QTabWidget", "TPageControl,TCustomTabControl," VLT_WIN, true},
    {"QStackedWidget", "TNotebook,TCustomControl," VLT_WIN, true},
    {"QSplitter", "TSplitter,TGraphicControl," VLT_CTL, true},
    {"QScrollArea", "TScrollBox,TScrollingWinControl," VLT_WIN, true},
    {"QToolBar", "TToolBar,TToolWindow," VLT_WIN, true},
    {"QMenuBar", "TMainMenu,TMenu," VLT_OBJ, true},
    {"QMenu", "TPopupMenu,TMenu," VLT_OBJ, true},
    {"QDockWidget", "TDockPanel,TCustomPanel,TCustomControl," VLT_WIN, true},
    {"QStatusBar", "TStatusBar," VLT_WIN, true},
    // Controls: what they hold is their own.
    {"QivRadioGroup", "TRadioGroup,TCustomRadioGroup,TCustomGroupBox,TCustomControl," VLT_WIN,
     false},
    {"QAction", "TMenuItem," VLT_OBJ, false},
    {"QLabel", "TLabel,TCustomLabel,TGraphicControl," VLT_CTL, false},
    {"QAbstractButton", "TButtonControl," VLT_WIN, false},
    {"QPushButton", "TButton,TButtonControl," VLT_WIN, false},
    {"QCheckBox", "TCheckBox,TCustomCheckBox,TButtonControl," VLT_WIN, false},
    {"QRadioButton", "TRadioButton,TButtonControl," VLT_WIN, false},
    {"QToolButton", "TToolButton,TGraphicControl," VLT_CTL, false},
    {"QLineEdit", "TEdit,TCustomEdit," VLT_WIN, false},
    {"QPlainTextEdit", "TMemo,TCustomMemo,TCustomEdit," VLT_WIN, false},
    {"QTextEdit", "TRichEdit,TCustomRichEdit,TCustomMemo,TCustomEdit," VLT_WIN, false},
    {"QAbstractSpinBox", "TCustomEdit," VLT_WIN, false},
    {"QSpinBox", "TSpinEdit,TCustomEdit," VLT_WIN, false},
    {"QComboBox", "TComboBox,TCustomComboBox," VLT_WIN, false},
    {"QAbstractScrollArea", "TScrollingWinControl," VLT_WIN, false},
    {"QAbstractItemView", "TCustomListControl," VLT_WIN, false},
    {"QListView", "TListBox,TCustomListBox,TCustomListControl," VLT_WIN, false},
    {"QListWidget", "TCheckListBox,TCustomListBox,TCustomListControl," VLT_WIN, false},
    {"QTreeView",
     "TListView,TCustomListView,TCustomMultiSelectListControl,TCustomListControl," VLT_WIN, false},
    {"QTreeWidget",
     "TListView,TCustomListView,TCustomMultiSelectListControl,TCustomListControl," VLT_WIN, false},
    {"QTableView",
     "TListView,TCustomListView,TCustomMultiSelectListControl,TCustomListControl," VLT_WIN, false},
    {"QTableWidget",
     "TListView,TCustomListView,TCustomMultiSelectListControl,TCustomListControl," VLT_WIN, false},
    {"QTabBar", "TTabSet,TCustomTabControl," VLT_WIN, false},
    {"QAbstractSlider", "TTrackBar," VLT_WIN, false},
    {"QScrollBar", "TScrollBar," VLT_WIN, false},
    {"QProgressBar", "TProgressBar," VLT_WIN, false},
    {"QFileDialog", "TOpenDialog,TCommonDialog," VLT_OBJ, false},
    {"QFontDialog", "TFontDialog,TCommonDialog," VLT_OBJ, false},
    {"QColorDialog", "TColorDialog,TCommonDialog," VLT_OBJ, false},
    {"QMessageBox", "TMessageForm,TForm,TCustomForm,TScrollingWinControl," VLT_WIN, false},
    {"QInputDialog", "TInputQueryForm,TForm,TCustomForm,TScrollingWinControl," VLT_WIN, false},
    {"QProgressDialog", "TProgressDialog,TForm,TCustomForm,TScrollingWinControl," VLT_WIN, false},
    {"QSystemTrayIcon", "TTrayIcon," VLT_OBJ, false},
    {"QTimer", "TTimer," VLT_OBJ, false},
    {"QButtonGroup", "TButtonGroup," VLT_OBJ, false},
};

#undef VLT_OBJ
#undef VLT_CTL
#undef VLT_WIN

const std::map<QString, const KindEntry*>& KindTable() {
  // Built once on first use and never freed, so it stays valid while other statics are destroyed.
  static const auto* table = [] {
    auto* t = new std::map<QString, const KindEntry*>;
    for (const KindEntry& e : kKinds) (*t)[QLatin1String(e.qtClass)] = &e;
    return t;
  }();
  return *table;
}

// The first Qt class of the object's class chain that has a kind; null for none.
const KindEntry* MappedEntry(const QObject* o, QStringList* ownNames) {
  // Walks from the most derived class upward. Each class passed over without a row is added to
  // *ownNames, so those names come before the mapped kinds.
  for (const QMetaObject* mo = o->metaObject(); mo; mo = mo->superClass()) {
    auto it = KindTable().find(QLatin1String(mo->className()));
    if (it != KindTable().end()) return it->second;
    if (ownNames) ownNames->append(QLatin1String(mo->className()));
  }
  return nullptr;
}

bool IsContainer(const QObject* o) {
  const KindEntry* e = MappedEntry(o, nullptr);
  return e && e->container;
}

// A window that can own components: a top-level widget that is not a pop-up (menus,
// tool tips).
bool IsForm(const QObject* o) {
  // Non-widgets such as actions and timers never own components.
  if (!o->isWidgetType()) return false;
  const auto* w = static_cast<const QWidget*>(o);
  if (!w->isWindow()) return false;
  Qt::WindowType type = w->windowType();
  // Pop-ups, tool tips and the desktop are windows that own nothing.
  return type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop;
}

// The owner of a component: the nearest window above it; none for a component without one.
const QObject* OwnerOf(const QObject* o) {
  // Non-window parents such as panels and group boxes are skipped. For a window with a parent, the
  // result is the next window above it.
  for (const QObject* p = o->parent(); p; p = p->parent())
    if (IsForm(p)) return p;
  return nullptr;
}

}  // namespace

QStringList qivComponentKinds(const QObject* component) {
  QStringList kinds;
  if (!component) return kinds;
  // For an unmapped class Foo deriving from QLineEdit, the list is Foo, then TEdit, TCustomEdit,
  // TWinControl and the rest of that chain. With no mapped class at all, only the unmapped names
  // come back.
  const KindEntry* e = MappedEntry(component, &kinds);
  if (!e) return kinds;
  QString chain = QLatin1String(e->kinds);
  // A file dialog that saves is a save dialog, which descends from the open dialog.
  if (qstrcmp(e->qtClass, "QFileDialog") == 0 &&
      static_cast<const QFileDialog*>(component)->acceptMode() == QFileDialog::AcceptSave)
    chain.prepend(QLatin1String("TSaveDialog,"));
  kinds.append(chain.split(QLatin1Char(',')));
  return kinds;
}

bool qivInheritsFrom(const QObject* component, const QString& className) {
  if (!component) return false;
  // Every kind is compared, including the object's own unmapped class names, ignoring case.
  for (const QString& k : qivComponentKinds(component))
    if (k.compare(className, Qt::CaseInsensitive) == 0) return true;
  return false;
}

QString qivGetComponentName(const QObject* component) {
  if (!component) {
    qivAssert(false, u"qivGetComponentName");
    return QString();
  }
  QString path;
  // Walks outward through the owners, prepending each name with a dot: a check box "cbAuto" in
  // window "Main" gives "Main.cbAuto". Unnamed objects add nothing, so an unnamed component gets
  // its owner's path, and one with no named owner gets an empty path.
  for (const QObject* c = component; c; c = OwnerOf(c)) {
    QString name = c->objectName();
    // continue still moves c on to its owner through the loop's step.
    if (name.isEmpty()) continue;
    path = path.isEmpty() ? name : name + QLatin1Char('.') + path;
  }
  return path;
}

namespace {

void Collect(QObject* root, const QString& className, QList<QObject*>& list) {
  // The search is depth-first in child order, so the components inside a container are listed
  // right after it.
  for (QObject* child : root->children()) {
    if (qobject_cast<QLayout*>(child)) continue;  // layouts arrange; they own no component
    // Qt's own inner parts (a tab widget's page stack, a scroll area's viewport) are no
    // components, but the components they hold belong to the window.
    bool inner = child->objectName().startsWith(QLatin1String("qt_"));
    // An empty className selects every component.
    if (!inner && (className.isEmpty() || qivInheritsFrom(child, className))) list.append(child);
    // Any container is searched, listed or not, so a Qt inner stack's pages are still found. The
    // children of a non-container control are never searched.
    if (IsContainer(child)) Collect(child, className, list);
  }
}

}  // namespace

void qivFindComponents(QObject* root, const QString& className, QList<QObject*>& list) {
  // Appends to list without clearing it; a null root adds nothing.
  if (root) Collect(root, className, list);
}

// --- Per-kind save and restore ---

namespace {

QString PathOf(const QObject* o) {
  // Every stored setting is named by this path plus a suffix, so components with the same path
  // share their values.
  return qivGetComponentName(o);
}

bool SaveBoolState(QObject* o, const QString& suffix, bool state) {
  return qivWriteBool(PathOf(o) + suffix, state);
}

bool SaveCheckBox(QObject* o) {
  return SaveBoolState(o, QStringLiteral("Checked"), static_cast<QCheckBox*>(o)->isChecked());
}
bool RestoreCheckBox(QObject* o) {
  bool v = false;
  if (!qivReadBool(PathOf(o) + QStringLiteral("Checked"), v)) return false;
  static_cast<QCheckBox*>(o)->setChecked(v);
  return true;
}

bool SaveMenuItem(QObject* o) {
  // A menu item's checked state is stored under the bare path, with no suffix.
  return SaveBoolState(o, QString(), static_cast<QAction*>(o)->isChecked());
}
bool RestoreMenuItem(QObject* o) {
  bool v = false;
  if (!qivReadBool(PathOf(o), v)) return false;
  static_cast<QAction*>(o)->setChecked(v);
  return true;
}

// A tool button is down when it is checked (a toggling button) or held down.
bool SaveToolButton(QObject* o) {
  auto* b = static_cast<QToolButton*>(o);
  return SaveBoolState(o, QStringLiteral("Down"), b->isCheckable() ? b->isChecked() : b->isDown());
}
bool RestoreToolButton(QObject* o) {
  bool v = false;
  if (!qivReadBool(PathOf(o) + QStringLiteral("Down"), v)) return false;
  auto* b = static_cast<QToolButton*>(o);
  // Restores through the same choice as saving: the checked state for a checkable button,
  // otherwise held down.
  if (b->isCheckable()) {
    b->setChecked(v);
  } else {
    b->setDown(v);
  }
  return true;
}

bool SaveInt(QObject* o, const QString& suffix, int value) {
  return qivWriteInt(PathOf(o) + suffix, value);
}

bool SaveRadioGroup(QObject* o) {
  // The selected item index is stored under the bare path.
  return SaveInt(o, QString(), static_cast<QivRadioGroup*>(o)->itemIndex());
}
bool RestoreRadioGroup(QObject* o) {
  int32_t v = 0;
  if (!qivReadInt(PathOf(o), v)) return false;
  static_cast<QivRadioGroup*>(o)->setItemIndex(v);
  return true;
}

bool SavePageControl(QObject* o) {
  return SaveInt(o, QStringLiteral("Index"), static_cast<QTabWidget*>(o)->currentIndex());
}
bool RestorePageControl(QObject* o) {
  int32_t v = 0;
  if (!qivReadInt(PathOf(o) + QStringLiteral("Index"), v)) return false;
  auto* tabs = static_cast<QTabWidget*>(o);
  // A page control always shows a page: a negative index, like one past the pages, is ignored.
  if (v >= 0 && v < tabs->count()) tabs->setCurrentIndex(v);
  return true;
}

bool SaveSpinEdit(QObject* o) {
  return SaveInt(o, QStringLiteral("Value"), static_cast<QSpinBox*>(o)->value());
}
bool RestoreSpinEdit(QObject* o) {
  int32_t v = 0;
  if (!qivReadInt(PathOf(o) + QStringLiteral("Value"), v)) return false;
  static_cast<QSpinBox*>(o)->setValue(v);
  return true;
}

bool SaveQivSpinEdit(QObject* o) {
  // The store keeps an int: the low 32 bits of the 64-bit value.
  auto low = static_cast<uint32_t>(static_cast<TQivSpinEdit*>(o)->value());
  return SaveInt(o, QStringLiteral("Value"), static_cast<int32_t>(low));
}
bool RestoreQivSpinEdit(QObject* o) {
  int32_t v = 0;
  if (!qivReadInt(PathOf(o) + QStringLiteral("Value"), v)) return false;
  static_cast<TQivSpinEdit*>(o)->setValue(static_cast<int64_t>(v));
  return true;
}

bool SaveMemo(QObject* o) {
  QString text = static_cast<QPlainTextEdit*>(o)->toPlainText();
  QStringList lines;
  if (!text.isEmpty()) {
    lines = text.split(QLatin1Char('\n'));
    // The text "a\nb\n" splits into a, b and an empty string, and dropping the last leaves a and
    // b. An empty text saves an empty list.
    if (text.endsWith(QLatin1Char('\n'))) lines.removeLast();  // a final line break ends a line
  }
  return qivWriteStrings(PathOf(o), lines);
}
bool RestoreMemo(QObject* o) {
  QStringList lines;
  if (!qivReadStrings(PathOf(o), lines)) return false;
  // The lines are joined back with \n, without a final line break.
  static_cast<QPlainTextEdit*>(o)->setPlainText(lines.join(QLatin1Char('\n')));
  return true;
}

bool SaveCheckList(QObject* o) {
  auto* list = static_cast<QListWidget*>(o);
  QStringList checked;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) checked.append(list->item(i)->text());
  return qivWriteStrings(PathOf(o), checked);
}
bool RestoreCheckList(QObject* o) {
  QStringList checked;
  if (!qivReadStrings(PathOf(o), checked)) return false;
  auto* list = static_cast<QListWidget*>(o);
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    // Every item is set: a caption found in the saved list, in any case, is checked, and all
    // others are unchecked.
    item->setCheckState(checked.contains(item->text(), Qt::CaseInsensitive) ? Qt::Checked
                                                                            : Qt::Unchecked);
  }
  return true;
}

bool SaveComboBox(QObject* o) {
  QString p = PathOf(o);
  // Without a path the values would have no name, so nothing is written.
  if (p.isEmpty()) return false;
  auto* combo = static_cast<QComboBox*>(o);
  if (combo->isEditable()) {  // a drop-down list keeps no history of its own
    QStringList items;
    for (int i = 0; i < combo->count(); ++i) items.append(combo->itemText(i));
    const int limit = g_historyLimit;
    // The newest entries at the end are kept: with 30 items and a limit of 25, items 5 to 29 are
    // saved.
    if (items.size() > limit) items = items.mid(items.size() - limit);
    qivWriteStrings(p, items);
  }
  // Text and index are saved for editable and drop-down boxes alike; the result returned is that
  // of the index write.
  qivWriteString(p + QStringLiteral("Text"), combo->currentText());
  return qivWriteInt(p + QStringLiteral("Index"), combo->currentIndex());
}
bool RestoreComboBox(QObject* o) {
  QString p = PathOf(o);
  if (p.isEmpty()) return false;
  auto* combo = static_cast<QComboBox*>(o);
  if (!combo->isEditable()) {
    int32_t index = 0;
    // A negative or out-of-range index leaves the selection unchanged.
    if (qivReadInt(p + QStringLiteral("Index"), index) && index >= 0 && index < combo->count())
      combo->setCurrentIndex(index);
  } else {
    QStringList items;
    if (qivReadStrings(p, items)) {
      // A stored list replaces the items; without one, the items stay as they are.
      combo->clear();
      combo->addItems(items);
    }
  }
  // Success means an index was stored, whether or not it was applied.
  bool result = ValueExists(p + QStringLiteral("Index"));
  QString text;
  // The text is set last, so clearing and refilling the items does not overwrite it.
  if (qivReadString(p + QStringLiteral("Text"), text)) combo->setCurrentText(text);
  return result;
}

bool SaveForm(QObject* o) {
  return qivSaveForm(static_cast<QWidget*>(o));
}
bool RestoreForm(QObject* o) {
  return qivRestoreForm(static_cast<QWidget*>(o));
}
bool SavePanel(QObject* o) {
  return qivSavePanel(static_cast<QWidget*>(o));
}
bool RestorePanel(QObject* o) {
  return qivRestorePanel(static_cast<QWidget*>(o));
}
bool SaveRadioButton(QObject* o) {
  return qivSaveRadioButton(static_cast<QRadioButton*>(o));
}
bool RestoreRadioButton(QObject* o) {
  return qivRestoreRadioButton(static_cast<QRadioButton*>(o));
}
bool SaveEdit(QObject* o) {
  return qivSaveEdit(static_cast<QLineEdit*>(o));
}
bool RestoreEdit(QObject* o) {
  return qivRestoreEdit(static_cast<QLineEdit*>(o));
}
bool SaveListView(QObject* o) {
  return qivSaveListView(static_cast<QAbstractItemView*>(o), false);
}
bool RestoreListView(QObject* o) {
  return qivRestoreListView(static_cast<QAbstractItemView*>(o), false);
}

// Tool bars keep no state. This function serves for both saving and restoring, and always succeeds
// without touching the store.
bool SaveToolBar(QObject*) {
  return true;
}

// File dialogs: the filter index counts from 1, as the name filters are listed.
bool SaveFileDialog(QObject* o) {
  auto* d = static_cast<QFileDialog*>(o);
  QString p = PathOf(o);
  QStringList files = d->selectedFiles();
  // Only the first selected file is kept; no selection gives an empty name.
  QString file = files.isEmpty() ? QString() : files.first();
  int slash = static_cast<int>(file.lastIndexOf(QLatin1Char('/')));
  qivWriteString(p + QStringLiteral("Filename"), file);
  // The folder keeps its final slash: "C:/data/a.txt" gives "C:/data/". A name without a slash
  // gives an empty folder.
  qivWriteString(p + QStringLiteral("InitialDir"), slash >= 0 ? file.left(slash + 1) : QString());
  // A selected filter missing from the list gives -1 + 1 = 0, which restoring ignores.
  int index = static_cast<int>(d->nameFilters().indexOf(d->selectedNameFilter())) + 1;
  return qivWriteInt(p + QStringLiteral("FilterIndex"), index);
}
bool RestoreFileDialog(QObject* o) {
  auto* d = static_cast<QFileDialog*>(o);
  QString p = PathOf(o);
  int32_t index = 0;
  bool found = qivReadInt(p + QStringLiteral("FilterIndex"), index);
  // A stored index of 1 selects the first filter, at position 0.
  if (found && index >= 1 && index <= d->nameFilters().size())
    d->selectNameFilter(d->nameFilters().at(index - 1));
  QString text;
  if (qivReadString(p + QStringLiteral("Filename"), text)) d->selectFile(text);
  // The folder is applied after the file name, so it is the last directory set.
  if (qivReadString(p + QStringLiteral("InitialDir"), text)) d->setDirectory(text);
  // Success means a filter index was stored, even one out of range.
  return found;
}

// Font dialog: the values Qt's font has (no colour, no character set). The height is the
// negative pixel height of the point size on the primary screen.
bool SaveFontDialog(QObject* o) {
  QFont f = static_cast<QFontDialog*>(o)->currentFont();
  QString p = PathOf(o) + QStringLiteral("CurrentFont");
  qreal dpi = QGuiApplication::primaryScreen()
                  ? QGuiApplication::primaryScreen()->logicalDotsPerInchY()
                  : 96.0;
  // A pixel-sized font stores its negated pixel size. Otherwise points are converted: 10 points at
  // 96 dpi give -qRound(10 * 96 / 72) = -13.
  int height = f.pixelSize() > 0 ? -f.pixelSize() : -qRound(f.pointSizeF() * dpi / 72.0);
  // pointSize() is -1 for a pixel-sized font; restoring then skips the size and uses the height.
  qivWriteInt(p + QStringLiteral("Size"), f.pointSize());
  qivWriteInt(p + QStringLiteral("Height"), height);
  // 2 for a fixed pitch, 0 otherwise; restoring checks only for 2.
  qivWriteInt(p + QStringLiteral("Pitch"), f.fixedPitch() ? 2 : 0);
  qivWriteString(p + QStringLiteral("Name"), f.family());
  qivWriteBool(p + QStringLiteral("Bold"), f.bold());
  qivWriteBool(p + QStringLiteral("Italic"), f.italic());
  qivWriteBool(p + QStringLiteral("Underline"), f.underline());
  return qivWriteBool(p + QStringLiteral("StrikeOut"), f.strikeOut());
}
bool RestoreFontDialog(QObject* o) {
  auto* d = static_cast<QFontDialog*>(o);
  QFont f = d->currentFont();
  QString p = PathOf(o) + QStringLiteral("CurrentFont");
  QString name;
  bool found = qivReadString(p + QStringLiteral("Name"), name);
  if (found) f.setFamily(name);
  int32_t v = 0;
  // Only a positive size is applied.
  bool sized = qivReadInt(p + QStringLiteral("Size"), v) && v > 0;
  if (sized) f.setPointSize(v);
  // Size and height are one setting seen two ways; the height counts only without a size.
  if (!sized && qivReadInt(p + QStringLiteral("Height"), v) && v != 0)
    f.setPixelSize(v < 0 ? -v : v);
  if (qivReadInt(p + QStringLiteral("Pitch"), v)) f.setFixedPitch(v == 2);
  bool b = false;
  if (qivReadBool(p + QStringLiteral("Bold"), b)) f.setBold(b);
  if (qivReadBool(p + QStringLiteral("Italic"), b)) f.setItalic(b);
  if (qivReadBool(p + QStringLiteral("Underline"), b)) f.setUnderline(b);
  if (qivReadBool(p + QStringLiteral("StrikeOut"), b)) f.setStrikeOut(b);
  // Values not stored keep those of the dialog's current font.
  d->setCurrentFont(f);
  // Success means a family name was stored.
  return found;
}

struct Handlers {
  // The pair a kind maps to; each function returns whether the component's state was written or
  // found.
  std::function<bool(QObject*)> save, restore;
};

const std::map<QString, Handlers>& HandlerTable() {
  // Keyed by kind name and matched only against a component's first kind. TOpenDialog and
  // TSaveDialog share the file dialog handlers.
  static const auto* table = new std::map<QString, Handlers>{
      {QStringLiteral("TCheckBox"), {SaveCheckBox, RestoreCheckBox}},
      {QStringLiteral("TRadioButton"), {SaveRadioButton, RestoreRadioButton}},
      {QStringLiteral("TMenuItem"), {SaveMenuItem, RestoreMenuItem}},
      {QStringLiteral("TToolButton"), {SaveToolButton, RestoreToolButton}},
      {QStringLiteral("TRadioGroup"), {SaveRadioGroup, RestoreRadioGroup}},
      {QStringLiteral("TPageControl"), {SavePageControl, RestorePageControl}},
      {QStringLiteral("TPanel"), {SavePanel, RestorePanel}},
      {QStringLiteral("TSpinEdit"), {SaveSpinEdit, RestoreSpinEdit}},
      {QStringLiteral("TQivSpinEdit"), {SaveQivSpinEdit, RestoreQivSpinEdit}},
      {QStringLiteral("TEdit"), {SaveEdit, RestoreEdit}},
      {QStringLiteral("TMemo"), {SaveMemo, RestoreMemo}},
      {QStringLiteral("TCheckListBox"), {SaveCheckList, RestoreCheckList}},
      {QStringLiteral("TComboBox"), {SaveComboBox, RestoreComboBox}},
      {QStringLiteral("TListView"), {SaveListView, RestoreListView}},
      {QStringLiteral("TForm"), {SaveForm, RestoreForm}},
      {QStringLiteral("TOpenDialog"), {SaveFileDialog, RestoreFileDialog}},
      {QStringLiteral("TSaveDialog"), {SaveFileDialog, RestoreFileDialog}},
      {QStringLiteral("TFontDialog"), {SaveFontDialog, RestoreFontDialog}},
      {QStringLiteral("TToolBar"), {SaveToolBar, SaveToolBar}},
  };
  return *table;
}

const Handlers* HandlersOf(QObject* control) {
  if (!control) return nullptr;
  QStringList kinds = qivComponentKinds(control);
  if (kinds.isEmpty()) return nullptr;
  // Only the first kind decides. A component whose own class has no row in kKinds has that class
  // name first, so it finds handlers only when that name itself is a key here.
  auto it = HandlerTable().find(kinds.first());
  return it == HandlerTable().end() ? nullptr : &it->second;
}

// The entries of a class list: a ";" at the very end adds none.
QStringList ClassEntries(const QString& classList) {
  QStringList entries = classList.split(QLatin1Char(';'));
  // For example, "" gives no entries and "TEdit;" gives just TEdit. "TEdit;;TMemo" keeps its empty
  // middle entry, which selects every component.
  if (classList.isEmpty() || classList.endsWith(QLatin1Char(';'))) entries.removeLast();
  return entries;
}

void ForEachSelected(QWidget* form, const QString& classList,
                     const std::function<void(QObject*)>& fn) {
  for (const QString& entry : ClassEntries(classList)) {
    // Each entry gathers its own list, so a component matching two entries is handled twice, once
    // per entry.
    QList<QObject*> work;
    if (form) {
      qivFindComponents(form, entry, work);
    } else {
      // The application owns the windows that have no parent.
      for (QWidget* w : QApplication::topLevelWidgets()) {
        // A window with a parent is left to the search of the windows above it.
        if (w->parent()) continue;
        // Unlike a search within a form, the window itself is a candidate here.
        if (entry.isEmpty() || qivInheritsFrom(w, entry)) work.append(w);
        qivFindComponents(w, entry, work);
      }
    }
    for (QObject* o : work) fn(o);
  }
}

}  // namespace

bool qivSaveControl(QObject* control) {
  const Handlers* h = HandlersOf(control);
  // False when the component has no handlers or its handler reports failure.
  return h && h->save(control);
}

bool qivRestoreControl(QObject* control) {
  const Handlers* h = HandlersOf(control);
  return h && h->restore(control);
}

void qivSaveControls(QWidget* form, const QString& classList) {
  // The results of single controls are dropped.
  ForEachSelected(form, classList, [](QObject* o) { qivSaveControl(o); });
}

void qivRestoreControls(QWidget* form, const QString& classList) {
  ForEachSelected(form, classList, [](QObject* o) { qivRestoreControl(o); });
}

// The placement of a window: its state, position and client size (the size a restore gives
// back exactly).
bool qivSaveForm(QWidget* form) {
  QString p = PathOf(form);
  Qt::WindowStates s = form->windowState();
  // Minimized wins when both flags are set: 1 for minimized, 2 for maximized, 0 otherwise.
  int state = s & Qt::WindowMinimized ? 1 : s & Qt::WindowMaximized ? 2 : 0;
  qivWriteInt(p + QStringLiteral("State"), state);
  // x() and y() give the frame's position, while width() and height() give the client area's size.
  qivWriteInt(p + QStringLiteral("Left"), form->x());
  qivWriteInt(p + QStringLiteral("Top"), form->y());
  qivWriteInt(p + QStringLiteral("Width"), form->width());
  return qivWriteInt(p + QStringLiteral("Height"), form->height());
}

bool qivRestoreForm(QWidget* form) {
  QString p = PathOf(form);
  int32_t v = 0;
  // The state is applied first, then position and size, each only when stored.
  if (qivReadInt(p + QStringLiteral("State"), v))
    form->setWindowState(v == 1   ? Qt::WindowMinimized
                         : v == 2 ? Qt::WindowMaximized
                                  : Qt::WindowNoState);
  if (qivReadInt(p + QStringLiteral("Left"), v)) form->move(v, form->y());
  if (qivReadInt(p + QStringLiteral("Top"), v)) form->move(form->x(), v);
  if (qivReadInt(p + QStringLiteral("Width"), v)) form->resize(v, form->height());
  bool found = qivReadInt(p + QStringLiteral("Height"), v);
  if (found) form->resize(form->width(), v);
  // Success means a height was stored.
  return found;
}

bool qivSavePanel(QWidget* panel) {
  // Only the width is kept, under the bare path.
  return qivWriteInt(PathOf(panel), panel->width());
}

bool qivRestorePanel(QWidget* panel) {
  int32_t v = 0;
  if (!qivReadInt(PathOf(panel), v)) return false;
  panel->resize(v, panel->height());
  // In a splitter the splitter decides the width: give the panel its share there.
  if (auto* splitter = qobject_cast<QSplitter*>(panel->parentWidget())) {
    int at = splitter->indexOf(panel);
    QList<int> sizes = splitter->sizes();
    // Only a horizontal splitter's sizes are widths; in a vertical one, only the resize above
    // applies.
    if (at >= 0 && at < sizes.size() && splitter->orientation() == Qt::Horizontal) {
      int total = 0;
      for (int s : sizes) total += s;
      sizes[at] = v;
      // The others share what is left in their current proportion.
      int rest = total - v, others = total - splitter->sizes().at(at);
      for (int i = 0; i < sizes.size(); ++i)
        if (i != at) sizes[i] = others > 0 ? qMax(0, sizes[i] * rest / others) : 0;
      splitter->setSizes(sizes);
    }
  }
  return true;
}

bool qivSaveRadioButton(QRadioButton* button) {
  // Each radio button stores its own checked state under its bare path.
  return qivWriteBool(PathOf(button), button->isChecked());
}

bool qivRestoreRadioButton(QRadioButton* button) {
  bool v = false;
  if (!qivReadBool(PathOf(button), v)) return false;
  button->setChecked(v);
  return true;
}

bool qivSaveEdit(QLineEdit* edit) {
  // The text is stored as a REG_SZ string under the bare path.
  return qivWriteString(PathOf(edit), edit->text());
}

bool qivRestoreEdit(QLineEdit* edit) {
  QString text;
  if (!qivReadString(PathOf(edit), text)) return false;
  edit->setText(text);
  return true;
}

namespace {

int ColumnWidth(QAbstractItemView* view, int column) {
  if (auto* tree = qobject_cast<QTreeView*>(view)) return tree->columnWidth(column);
  if (auto* table = qobject_cast<QTableView*>(view)) return table->columnWidth(column);
  // Views that are neither trees nor tables report their own width for every column.
  return view->width();
}

void SetColumnWidth(QAbstractItemView* view, int column, int width) {
  // A narrow stored width is honoured: the header's minimum gives way to it.
  QHeaderView* header = nullptr;
  if (auto* tree = qobject_cast<QTreeView*>(view)) header = tree->header();
  if (auto* table = qobject_cast<QTableView*>(view)) header = table->horizontalHeader();
  if (header && width < header->minimumSectionSize()) header->setMinimumSectionSize(width);
  // Other kinds of view are left unchanged.
  if (auto* tree = qobject_cast<QTreeView*>(view)) {
    tree->setColumnWidth(column, width);
  } else if (auto* table = qobject_cast<QTableView*>(view)) {
    table->setColumnWidth(column, width);
  }
}

}  // namespace

bool qivSaveListView(QAbstractItemView* view, bool withChecks) {
  QString p = PathOf(view);
  QAbstractItemModel* model = view->model();
  bool result = false;
  // No model means no columns, so the result stays false.
  const int columns = model ? model->columnCount() : 0;
  for (int i = 0; i < columns; ++i)
    result = qivWriteInt(p + QString::number(i), ColumnWidth(view, i));
  if (withChecks && model) {
    QStringList checked, unchecked;
    for (int row = 0; row < model->rowCount(); ++row) {
      QModelIndex index = model->index(row, 0);
      QString caption = model->data(index, Qt::DisplayRole).toString();
      // Rows whose first column is checked go to Checked. Every other row, partly checked or
      // without a check state, goes to Unchecked.
      if (model->data(index, Qt::CheckStateRole).toInt() == Qt::Checked) {
        checked.append(caption);
      } else {
        unchecked.append(caption);
      }
    }
    qivWriteStrings(p + QStringLiteral("Checked"), checked);
    qivWriteStrings(p + QStringLiteral("Unchecked"), unchecked);
  }
  return result;
}

bool qivRestoreListView(QAbstractItemView* view, bool withChecks) {
  QString p = PathOf(view);
  QAbstractItemModel* model = view->model();
  if (!model) return false;
  bool restored = false;
  for (int i = 0; i < model->columnCount(); ++i) {
    int32_t width = 0;
    if (!qivReadInt(p + QString::number(i), width)) continue;
    // A stored width of zero or less becomes 1.
    SetColumnWidth(view, i, width > 0 ? width : 1);
    restored = true;
  }
  if (withChecks) {
    auto apply = [&](const QString& name, Qt::CheckState state) {
      QStringList captions;
      // A missing list changes nothing.
      if (!qivReadStrings(name, captions)) return;
      for (int row = 0; row < model->rowCount(); ++row) {
        QModelIndex index = model->index(row, 0);
        if (captions.contains(model->data(index, Qt::DisplayRole).toString(), Qt::CaseInsensitive))
          model->setData(index, state, Qt::CheckStateRole);
      }
    };
    apply(p + QStringLiteral("Checked"), Qt::Checked);
    // Applied after Checked, so a caption in both lists ends up unchecked.
    apply(p + QStringLiteral("Unchecked"), Qt::Unchecked);
  }
  // True when at least one column width was found.
  return restored;
}
