// Topmost windows, the folder browser and the file properties window.
#include "common/desktop/qivWindows.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include "common/desktop/qivDialogs.h"
#include "platform/files/paths.h"

// Works on the top-level window of the widget given, so any widget inside a window may be passed.
// A null pointer does nothing.
void qivSetTopmost(QWidget* window, bool topmost, bool redraw) {
  if (!window) return;
  window = window->window();
  const bool now = window->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
  // When the flag already matches, the window is not hidden and shown again.
  if (now == topmost) return;
  // Changing a window flag hides the window; it comes back where and as large as it was,
  // without taking the focus.
  const bool visible = window->isVisible();
  const QRect geometry = window->geometry();
  // Kept so that showing without activation changes the attribute only for this one show.
  const bool wasNoActivate = window->testAttribute(Qt::WA_ShowWithoutActivating);
  // Updates are turned off around the flag change and turned back on at the end, whichever way it
  // goes.
  if (!redraw) window->setUpdatesEnabled(false);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
  // The geometry is set again after the flag change, since the flag change is what loses it.
  window->setGeometry(geometry);
  // A window that was hidden stays hidden.
  if (visible) {
    window->setAttribute(Qt::WA_ShowWithoutActivating, true);
    window->show();
    window->setAttribute(Qt::WA_ShowWithoutActivating, wasNoActivate);
  }
  if (!redraw) window->setUpdatesEnabled(true);
}

bool qivBrowseForFolder(QWidget* owner, const QString& title, bool fileSystemOnly, QString* path) {
  std::optional<QString> chosen = qivChooseFolder({owner, title, fileSystemOnly});
  // A cancelled or empty choice returns false and leaves *path untouched.
  if (!chosen || chosen->isEmpty()) return false;
  // The absolute Linux path is turned into a drive-style Windows path. The tests expect a folder
  // on no declared volume to come back as its Linux path.
  QString linuxPath = QFileInfo(*chosen).absoluteFilePath();
  *path = QString::fromStdU16String(
      vlt::WindowsPathOf(linuxPath.toStdString(), vlt::WindowsPathStyle::Drive));
  return true;
}

QString qivLinuxPathOf(const QString& path) {
  vlt::LinuxPath resolved;
  // Any failure to resolve gives an empty string, which qivShowProperties treats as no file.
  if (vlt::ResolvePath(path.toStdU16String(), &resolved) != vlt::ERROR_SUCCESS) return QString();
  return QString::fromStdString(resolved.path);
}

bool qivShowProperties(const QString& file) {
  QString linuxPath = qivLinuxPathOf(file);
  if (linuxPath.isEmpty() || !QFileInfo::exists(linuxPath)) return false;
  auto* form = new TqivPropertiesForm(file, linuxPath);
  // The form is shown with show(), not exec(), so it is not modal, and it deletes itself when
  // closed.
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->show();
  return true;
}

namespace {

// Builds the ls-style letters and the octal value in the same pass, one bit per permission. For
// example, rw-r----- gives the bits 110100000, which is 416, shown in base 8 with width 4 as
// "(0640)".
QString ModeText(QFileDevice::Permissions p, bool directory) {
  QString s = directory ? QStringLiteral("d") : QStringLiteral("-");
  const QFileDevice::Permission bits[] = {
      QFileDevice::ReadOwner, QFileDevice::WriteOwner, QFileDevice::ExeOwner,
      QFileDevice::ReadGroup, QFileDevice::WriteGroup, QFileDevice::ExeGroup,
      QFileDevice::ReadOther, QFileDevice::WriteOther, QFileDevice::ExeOther};
  const char letters[] = "rwxrwxrwx";
  int octal = 0;
  for (int i = 0; i < 9; ++i) {
    bool on = p.testFlag(bits[i]);
    s += on ? QLatin1Char(letters[i]) : QLatin1Char('-');
    octal = octal * 2 + (on ? 1 : 0);
  }
  return s + QStringLiteral(" (%1)").arg(octal, 4, 8, QLatin1Char('0'));
}

QString TimeText(const QDateTime& t) {
  return t.isValid() ? QLocale().toString(t, QLocale::LongFormat) : QString();
}

// The name and folder of a path in either separator.
int LastSeparator(const QString& path) {
  // Gives the later of the two separators, or -1 when there is none. For "P:\Docs\report.doc" it
  // is 7, so the name is "report.doc" and the folder is "P:\Docs".
  return static_cast<int>(
      qMax(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/'))));
}

}  // namespace

TqivPropertiesForm::TqivPropertiesForm(const QString& path, const QString& linuxPath,
                                       QWidget* parent)
    : QDialog(parent) {
  setObjectName(QStringLiteral("qivPropertiesForm"));
  QFileInfo info(linuxPath);
  // The name and folder come from the path as the caller gave it. The size, times, owner and mode
  // come from the Linux file.
  int cut = LastSeparator(path);
  const QString name = cut >= 0 ? path.mid(cut + 1) : path;
  setWindowTitle(name + QStringLiteral(" Properties"));
  auto* layout = new QVBoxLayout(this);
  // The form layout must be the first item of the vertical layout, because addField finds it as
  // itemAt(0). The buttons are added after it.
  auto* form = new QFormLayout;
  layout->addLayout(form);
  addField(QStringLiteral("Name"), QStringLiteral("Name:"), name);
  addField(QStringLiteral("Folder"), QStringLiteral("Folder:"),
           cut >= 0 ? path.left(cut) : QString());
  addField(QStringLiteral("Size"), QStringLiteral("Size:"),
           QStringLiteral("%1 bytes").arg(QLocale().toString(info.size())));
  addField(QStringLiteral("Modified"), QStringLiteral("Modified:"), TimeText(info.lastModified()));
  addField(QStringLiteral("Accessed"), QStringLiteral("Accessed:"), TimeText(info.lastRead()));
  addField(QStringLiteral("Changed"), QStringLiteral("Changed:"),
           TimeText(info.metadataChangeTime()));
  addField(QStringLiteral("Owner"), QStringLiteral("Owner:"),
           info.owner() + QLatin1Char(':') + info.group());
  addField(QStringLiteral("Mode"), QStringLiteral("Mode:"),
           ModeText(info.permissions(), info.isDir()));
  // The Close button emits rejected, and closing deletes the window when WA_DeleteOnClose is set.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
  layout->addWidget(buttons);
}

void TqivPropertiesForm::addField(const QString& name, const QString& caption,
                                  const QString& value) {
  auto* label = new QLabel(value, this);
  // The object name "Value" plus the field name is how field() finds this label again.
  label->setObjectName(QStringLiteral("Value") + name);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  static_cast<QFormLayout*>(layout()->itemAt(0)->layout())->addRow(caption, label);
}

QString TqivPropertiesForm::field(const QString& name) const {
  auto* label = findChild<QLabel*>(QStringLiteral("Value") + name);
  // An unknown field name gives an empty string.
  return label ? label->text() : QString();
}
