// The main window as the user sees it: every page pictured by the program's own screenshot
// routine (a double-click on the logo), at the default size and with a font 25 % larger, with
// every tab in reach and no caption, box or button cut by its parent.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include "common/desktop/qivScreenShot.h"
#include "common/desktop/qivSpin.h"
#include "control/MainForm.h"
#include "control/formTestSupport.h"

namespace vlt::testing {
namespace {

using LayoutTest = FormTest;

QString NameOf(const QWidget* w) {
  QString name = w->objectName();
  if (name.isEmpty()) name = QString::fromLatin1(w->metaObject()->className());
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) name += " \"" + b->text() + '"';
  if (auto* l = qobject_cast<const QLabel*>(w)) name += " \"" + l->text() + '"';
  if (auto* g = qobject_cast<const QGroupBox*>(w)) name += " \"" + g->title() + '"';
  return name;
}

// The visible widgets of the window that are cut: lying partly outside their parent, or smaller
// than their caption or digits need; and the tabs the tab bar cannot show whole.
QStringList CutWidgets(QWidget* window) {
  QStringList cut;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->isWindow()) continue;
    const QWidget* parent = w->parentWidget();
    // The inner parts of lists and edits scroll within their viewports.
    if (qobject_cast<const QAbstractScrollArea*>(parent) && w != parent->focusProxy()) continue;
    if (!parent->rect().contains(w->geometry()))
      cut << NameOf(w) + " lies outside " + NameOf(parent);
    QSize need;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      need = label->wordWrap() ? QSize(0, label->heightForWidth(label->width()))
                               : label->minimumSizeHint();
    } else if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QGroupBox*>(w) ||
               qobject_cast<TQivSpinEdit*>(w)) {
      need = w->minimumSizeHint().expandedTo(qobject_cast<QGroupBox*>(w) ? QSize() : w->sizeHint());
    }
    if (w->width() < need.width() || w->height() < need.height())
      cut << NameOf(w) + QStringLiteral(" is %1x%2 but needs %3x%4")
                             .arg(w->width())
                             .arg(w->height())
                             .arg(need.width())
                             .arg(need.height());
  }
  for (QTabBar* bar : window->findChildren<QTabBar*>()) {
    for (int i = 0; i < bar->count(); ++i)
      if (bar->isTabVisible(i) && !bar->rect().contains(bar->tabRect(i)))
        cut << "tab " + bar->tabText(i) + " is cut";
  }
  return cut;
}

TEST_F(LayoutTest, EveryPagePicturedWholeByTheProgram) {
  DeclareDrive(u'C');
  DeclareDrive(u'D');
  const QFont normal = QApplication::font();
  for (double scale : {1.0, 1.25}) {
    SCOPED_TRACE(scale);
    QFont font = normal;
    font.setPointSizeF(normal.pointSizeF() * scale);
    QApplication::setFont(font);
    {
      auto form = Create({"/log"});
      ShowActive(*form);
      // The designed size is the least the window takes.
      EXPECT_GE(form->width(), 549);
      EXPECT_GE(form->height(), 416);
      const QString folder = qivScreenShotFolder() + "/Screens";
      QDir(folder).removeRecursively();
      QTest::mouseDClick(form->ImageMain, Qt::LeftButton, {}, form->ImageMain->rect().center());
      EXPECT_EQ(form->PageControlMain->currentWidget(), form->TabSheetMain);
      const QString programFolder = QCoreApplication::applicationDirPath();
      for (int i = 0; i < form->PageControlMain->count(); ++i) {
        QWidget* page = form->PageControlMain->widget(i);
        SCOPED_TRACE(page->objectName().toStdString());
        QString caption = form->PageControlMain->tabText(i).toLower();
        caption.remove('&');
        EXPECT_TRUE(QFileInfo(folder + '/' + caption + ".jpg").size() > 0) << caption.toStdString();
        EXPECT_FALSE(QFileInfo::exists(programFolder + "/Screens/" + caption + ".jpg"));
        ClickTab(*form, page);
        const QStringList cut = CutWidgets(form.get());
        EXPECT_TRUE(cut.isEmpty()) << cut.join('\n').toStdString();
      }
      // The file size boxes show twelve digits.
      const int twelve = form->spinEditFileSizeMax->fontMetrics().horizontalAdvance("000000000000");
      EXPECT_GE(form->spinEditFileSizeMax->findChild<QLineEdit*>()->width(), twelve);
      // The caption names the program once.
      EXPECT_EQ(form->windowTitle().count(kApplicationTitle), 1);
    }
    QApplication::setFont(normal);
  }
}

}  // namespace
}  // namespace vlt::testing
