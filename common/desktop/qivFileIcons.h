// TQivFileIcons: icons of files and processes for list views, each asked of the desktop's icon
// theme once and kept in an image list by index.
//
// Icons come from the icon theme through Qt (by the file's MIME type); the standard file and
// process icons are the library's own. The cache only grows; it belongs to the window that made
// it, the image list too. Window thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QAbstractItemView;

// An image list: icons of one size, addressed by index.
class TQivImageList : public QObject {
  Q_OBJECT

 public:
  explicit TQivImageList(int width = 16, int height = 16, QObject* parent = nullptr);
  int width() const { return width_; }
  int height() const { return height_; }
  int count() const { return static_cast<int>(icons_.size()); }
  // The icon at index; a null icon for an index out of range.
  QIcon icon(int index) const { return icons_.value(index); }
  // Appends an icon; its index.
  int add(const QIcon& icon);
  // Replaces the icon at index; false out of range.
  bool replace(int index, const QIcon& icon);
  QColor backgroundColor() const { return background_; }
  void setBackgroundColor(const QColor& color) { background_ = color; }

 private:
  int width_, height_;
  QList<QIcon> icons_;
  QColor background_;
};

class TQivFileIcons {
 public:
  // Takes the image list to fill and adds the two standard icons to it.
  explicit TQivFileIcons(TQivImageList* imgList);
  ~TQivFileIcons();
  TQivFileIcons(const TQivFileIcons&) = delete;
  TQivFileIcons& operator=(const TQivFileIcons&) = delete;

  TQivImageList* GetImageList() const { return imageListFileIcons; }
  // The view shows icons of the image list's size; the image list takes the view's background.
  void PrepareListView(QAbstractItemView* view);
  int GetStandardFileIcon() const { return indexStdFile; }
  int GetStandardProcessIcon() const { return indexStdProcess; }
  // The image of an existing file (Windows or Linux path); the standard file icon, remembered
  // nowhere, when the file does not exist or the theme has no icon for it.
  int GetFileIcon(const QString& fileName);
  // The image of a process, by path or by name (looked up among the running processes); the
  // standard process icon when none is found.
  int GetProcessIcon(const QString& procName);
  // Copies icon srcIndex of srcList, as a 16 x 16 icon, into slot targetIndex (appended when the
  // image list has fewer images). Nothing when an index is negative.
  void SetIcon(int targetIndex, TQivImageList* srcList, int srcIndex);

  // The library's own standard icons.
  static QIcon StandardFileIcon();
  static QIcon StandardProcessIcon();

 private:
  TQivImageList* imageListFileIcons;
  QMap<QString, int> iconList;     // lower-cased file path -> image index
  QMap<QString, int> processList;  // lower-cased process name or path -> image index
  int indexStdFile = 0;
  int indexStdProcess = 0;
};
