// TQivTreeView: the explorer's folder tree, a tree widget whose nodes carry, as a tree view's
// nodes do, an image and a selected image: indexes into an image list the window gives it.
// Window thread only.
#pragma once

#include <QIcon>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QTreeWidget>

#include "common/desktop/qivFileIcons.h"

class TQivTreeView : public QTreeWidget {
  Q_OBJECT

 public:
  explicit TQivTreeView(QWidget* parent = nullptr);

  // The image list the node images index (not owned).
  void SetImages(TQivImageList* images);
  TQivImageList* Images() const { return images_; }

  // Gives a node its image and selected image; the node shows the first while unselected and
  // the second while selected.
  void SetNodeImages(QTreeWidgetItem* node, int image, int selectedImage);
  // -1 for a node without images or for no node.
  static int ImageIndex(const QTreeWidgetItem* node);
  static int SelectedIndex(const QTreeWidgetItem* node);

 private:
  QIcon NodeIcon(int image, int selectedImage);

  QPointer<TQivImageList> images_;
  QMap<QPair<int, int>, QIcon> icons_;  // (image, selected image) -> the node's icon
};
