// The explorer's folder tree.
#include "explorer/qivTreeView.h"

namespace {

// Roles past Qt::UserRole keep the two image indexes on column 0 of each node, beside its text and
// icon.
constexpr int kImageRole = Qt::UserRole + 1;
constexpr int kSelectedImageRole = Qt::UserRole + 2;

// An invalid variant means the node was never given images, which reads as -1, like a null node.
int IndexOf(const QTreeWidgetItem* node, int role) {
  if (!node) return -1;
  const QVariant v = node->data(0, role);
  return v.isValid() ? v.toInt() : -1;
}

}  // namespace

TQivTreeView::TQivTreeView(QWidget* parent) : QTreeWidget(parent) {}

void TQivTreeView::SetImages(TQivImageList* images) {
  images_ = images;
  // Cached icons were drawn from the old list, so they are dropped.
  icons_.clear();
}

// One icon per (image, selected image) pair is built and reused by every node with that pair.
// Without a list an empty icon is cached, and stays until SetImages clears the cache.
QIcon TQivTreeView::NodeIcon(int image, int selectedImage) {
  const QPair<int, int> key(image, selectedImage);
  auto it = icons_.find(key);
  if (it != icons_.end()) return *it;
  QIcon icon;
  if (images_) {
    const QSize size(images_->width(), images_->height());
    icon.addPixmap(images_->icon(image).pixmap(size), QIcon::Normal);
    icon.addPixmap(images_->icon(selectedImage).pixmap(size), QIcon::Selected);
  }
  icons_.insert(key, icon);
  return icon;
}

void TQivTreeView::SetNodeImages(QTreeWidgetItem* node, int image, int selectedImage) {
  if (!node) return;
  node->setData(0, kImageRole, image);
  node->setData(0, kSelectedImageRole, selectedImage);
  node->setIcon(0, NodeIcon(image, selectedImage));
}

int TQivTreeView::ImageIndex(const QTreeWidgetItem* node) {
  return IndexOf(node, kImageRole);
}

int TQivTreeView::SelectedIndex(const QTreeWidgetItem* node) {
  return IndexOf(node, kSelectedImageRole);
}
