// File and process icons from the icon theme, cached by path and name.
#include "common/desktop/qivFileIcons.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPainter>
#include <QPixmap>

#include "common/desktop/qivWindows.h"
#include "common/qivSysUtils.h"

TQivImageList::TQivImageList(int width, int height, QObject* parent)
    : QObject(parent), width_(width), height_(height) {}

// Indices are positions in the list, so the new icon's index is the count less one: adding to a
// list of 2 gives index 2.
int TQivImageList::add(const QIcon& icon) {
  icons_.append(icon);
  return count() - 1;
}

bool TQivImageList::replace(int index, const QIcon& icon) {
  // Out of range, the list is left as it is.
  if (index < 0 || index >= count()) return false;
  icons_[index] = icon;
  return true;
}

namespace {

// When the platform names no icon theme (as on a bare window system), the themes installed
// with the desktop are used.
void EnsureIconTheme() {
  // A theme that is already named is kept, unless it is hicolor. Otherwise the first of the three
  // themes, in this order, whose index.theme exists in any search path is chosen, with hicolor
  // tried last. When none is found, the theme name stays as it was.
  if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor")) return;
  for (const char* theme : {"Adwaita", "breeze", "hicolor"}) {
    for (const QString& dir : QIcon::themeSearchPaths()) {
      if (QFileInfo(dir + QLatin1Char('/') + QLatin1String(theme) + QStringLiteral("/index.theme"))
              .exists()) {
        QIcon::setThemeName(QLatin1String(theme));
        return;
      }
    }
  }
}

// The MIME type comes from the file's name and content. The type's own icon name is tried first,
// then its generic one; a null icon means the theme has neither.
QIcon ThemeIconOf(const QString& linuxPath) {
  QMimeDatabase mimes;
  QMimeType type = mimes.mimeTypeForFile(linuxPath);
  QIcon icon = QIcon::fromTheme(type.iconName());
  if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
  return icon;
}

// Either separator counts, so Windows and Linux paths are both taken as paths.
bool IsPath(const QString& name) {
  return name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('/'));
}

QString FileNamePart(const QString& name) {
  // The later of the two separators marks the cut. With no separator both searches give -1 and
  // mid(0) returns the whole name, so "dir\sub/app" gives "app" and "app" stays "app".
  int cut = static_cast<int>(
      qMax(name.lastIndexOf(QLatin1Char('\\')), name.lastIndexOf(QLatin1Char('/'))));
  return name.mid(cut + 1);
}

}  // namespace

QIcon TQivFileIcons::StandardFileIcon() {
  // A sheet of paper with a folded corner.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(QColor(90, 90, 90));
  p.setBrush(Qt::white);
  p.drawPolygon(
      QPolygon({QPoint(3, 1), QPoint(10, 1), QPoint(13, 4), QPoint(13, 14), QPoint(3, 14)}));
  p.drawPolyline(QPolygon({QPoint(10, 1), QPoint(10, 4), QPoint(13, 4)}));
  // Three text lines, at y = 7, 9 and 11.
  for (int y = 7; y <= 11; y += 2) p.drawLine(5, y, 11, y);
  return QIcon(pixmap);
}

QIcon TQivFileIcons::StandardProcessIcon() {
  // A program window: a title bar over a client area.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setPen(QColor(40, 40, 90));
  p.setBrush(Qt::white);
  p.drawRect(1, 2, 13, 11);
  p.fillRect(2, 3, 12, 3, QColor(40, 80, 180));
  return QIcon(pixmap);
}

TQivFileIcons::TQivFileIcons(TQivImageList* imgList) : imageListFileIcons(imgList) {
  // The theme is settled before any lookup through ThemeIconOf. The two standard icons are added
  // first, so in an empty list they get indices 0 and 1.
  EnsureIconTheme();
  indexStdFile = imageListFileIcons->add(StandardFileIcon());
  indexStdProcess = imageListFileIcons->add(StandardProcessIcon());
}

TQivFileIcons::~TQivFileIcons() = default;

void TQivFileIcons::PrepareListView(QAbstractItemView* view) {
  if (!view) return;
  view->setIconSize(QSize(imageListFileIcons->width(), imageListFileIcons->height()));
  imageListFileIcons->setBackgroundColor(view->palette().color(QPalette::Base));
}

int TQivFileIcons::GetFileIcon(const QString& fileName) {
  // The cache key is lower-cased, so paths that differ only in case share one image.
  const QString key = fileName.toLower();
  auto known = iconList.constFind(key);
  if (known != iconList.constEnd()) return known.value();
  // A path beginning with '/' is used as it stands; any other name is turned into a Linux path by
  // qivLinuxPathOf.
  QString linuxPath = fileName.startsWith(QLatin1Char('/')) ? fileName : qivLinuxPathOf(fileName);
  // Failures return the standard icon without caching it, so a file that appears later gets its
  // own icon on a later call.
  if (linuxPath.isEmpty() || !QFileInfo::exists(linuxPath)) return indexStdFile;
  QIcon icon = ThemeIconOf(linuxPath);
  if (icon.isNull()) return indexStdFile;
  // Sized to the image list, as the list view draws it.
  QIcon sized(icon.pixmap(imageListFileIcons->width(), imageListFileIcons->height()));
  int index = imageListFileIcons->add(sized);
  iconList.insert(key, index);
  return index;
}

int TQivFileIcons::GetProcessIcon(const QString& procName) {
  const QString key = procName.toLower();
  auto known = processList.constFind(key);
  if (known != processList.constEnd()) return known.value();
  int index;
  // A name with a separator is looked up as a file, and the result is cached under the process key
  // too.
  if (IsPath(key)) {
    index = GetFileIcon(procName);
  } else {
    const std::u16string name = FileNamePart(key).toStdU16String();
    std::vector<qivProcessItem> processes;
    qivListProcesses(true, true, &processes);
    // The first matching process whose file still exists: a process found in the snapshot
    // may have ended (and its file gone) by the time its icon is looked up.
    index = indexStdFile;
    for (qivProcessItem& p : processes) {
      // Processes listed by a bare name are resolved to their file and lower-cased, so that the
      // search for the lower-cased name matches whatever the case.
      if (!IsPath(QString::fromStdU16String(p.name)))
        p.name = QString::fromStdU16String(qivResolveProcessFile(p.name, true, false))
                     .toLower()
                     .toStdU16String();
      // A substring test: the name "app" also matches "/usr/bin/myapp".
      if (p.name.find(name) == std::u16string::npos) continue;
      index = GetFileIcon(QString::fromStdU16String(p.name));
      if (index != indexStdFile) break;
    }
    // When no process gave a file icon, the standard process icon is used, and it is cached like
    // any other result.
    if (index == indexStdFile) index = indexStdProcess;
  }
  processList.insert(key, index);
  return index;
}

void TQivFileIcons::SetIcon(int targetIndex, TQivImageList* srcList, int srcIndex) {
  // Nothing changes for a negative index, a null source or a source index past the source's end.
  if (targetIndex < 0 || srcIndex < 0 || !srcList || srcIndex >= srcList->count()) return;
  // The icon is scaled to 16 x 16, whatever the size of the image list.
  QIcon icon(srcList->icon(srcIndex).pixmap(16, 16));
  // A target past the end appends at the end rather than at targetIndex: target 5 in a list of 2
  // images becomes index 2.
  if (targetIndex < imageListFileIcons->count()) {
    imageListFileIcons->replace(targetIndex, icon);
  } else {
    imageListFileIcons->add(icon);
  }
}
