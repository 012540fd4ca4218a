// The explorer's about box.
#include "explorer/aboutBox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

// Each label and the button box are created with the dialog as parent, so Qt deletes them with it;
// the three label fields are never freed by hand.
TAboutBox::TAboutBox(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  // Not modal: the main window stays usable while the box is shown.
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  ProductName = new QLabel(QStringLiteral("Vaultine Protected Files Explorer"), this);
  ProductName->setObjectName(QStringLiteral("ProductName"));
  QFont bold = ProductName->font();
  bold.setBold(true);
  ProductName->setFont(bold);
  // With kExplorerVersion "1.0", the label reads "Version 1.0".
  Version = new QLabel(QStringLiteral("Version %1").arg(QLatin1String(kExplorerVersion)), this);
  Version->setObjectName(QStringLiteral("Version"));
  Comments = new QLabel(
      QStringLiteral("Browse the files Vaultine kept when they were deleted on a protected "
                     "volume."),
      this);
  Comments->setObjectName(QStringLiteral("Comments"));
  // Wrapping lets the long description break over lines instead of widening the dialog.
  Comments->setWordWrap(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::close);
  layout->addWidget(ProductName);
  layout->addWidget(Version);
  layout->addWidget(Comments);
  layout->addWidget(buttons);
}
