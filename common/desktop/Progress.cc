// The progress window.
#include "common/desktop/Progress.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QProgressBar>
#include <QScreen>
#include <QThread>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>

#include "common/desktop/qivDialogs.h"
#include "common/desktop/qivWindows.h"

namespace {

// The window's usual width; the steps column is 44 pixels narrower, and that gap is kept when a
// long title widens the window.
constexpr int kClientWidth = 344;
constexpr int kBorderWidth = 8;
constexpr int kRowHeight = 20;
constexpr int kBarHeight = 16;
constexpr int kColumnWidth = 300;
// Room in a title bar beside its text: the window manager's icon, buttons and borders.
constexpr int kTitleBarChrome = 120;

// Set by the first constructor and cleared only by that window's destructor; later windows never
// replace it.
TProgressForm* g_instance = nullptr;  // the program's one progress window; window thread only

// The two step markers, drawn here: an arrow for the step in progress, a tick for a finished one.
QIcon MarkerIcon(bool finished) {
  // A 16 by 16 transparent pixmap, so only the drawn marker shows over the list's background.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (finished) {
    p.setPen(QPen(QColor(0, 128, 0), 2.2));
    p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 160));
    p.drawPolygon(QPolygonF({QPointF(5, 3), QPointF(12, 8), QPointF(5, 13)}));
  }
  return QIcon(pixmap);
}

}  // namespace

// The default pause sleeps the calling thread, which is the window thread, so nothing repaints
// while it waits; tests replace it.
TProgressForm::TProgressForm(QWidget* owner)
    : QDialog(owner,
              Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      pause([](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }),
      listviewMessage(new QTreeWidget(this)),
      ProgressBarProgress(new QProgressBar(this)) {
  setObjectName(QStringLiteral("ProgressForm"));
  setWindowTitle(QStringLiteral("ProgressForm"));
  listviewMessage->setObjectName(QStringLiteral("listviewMessage"));
  listviewMessage->setColumnCount(1);
  listviewMessage->setColumnWidth(0, kColumnWidth);
  listviewMessage->setHeaderHidden(true);
  listviewMessage->setRootIsDecorated(false);
  listviewMessage->setFrameShape(QFrame::NoFrame);
  listviewMessage->setFocusPolicy(Qt::NoFocus);
  listviewMessage->setEditTriggers(QAbstractItemView::NoEditTriggers);
  listviewMessage->setSelectionMode(QAbstractItemView::NoSelection);
  QPalette pal = listviewMessage->palette();
  // The list takes the button colour as its background, so the steps sit on the dialog's own
  // colour rather than on a white field.
  pal.setColor(QPalette::Base, pal.color(QPalette::Button));
  listviewMessage->setPalette(pal);
  ProgressBarProgress->setObjectName(QStringLiteral("ProgressBarProgress"));
  // A range of 0 to 1000 makes every bar value a count of thousandths.
  ProgressBarProgress->setRange(0, 1000);
  ProgressBarProgress->setTextVisible(false);
  // The order matches the image codes stored on each step: index 0 is the arrow, index 1 the tick.
  imgList = {MarkerIcon(false), MarkerIcon(true)};
  // A second window only shows the error box; it is still built, but instance() goes on returning
  // the first.
  if (g_instance) {
    qivMessageBox(nullptr, QApplication::applicationName(), QLatin1String(kProgressTwiceMessage),
                  QivMessageKind::Error);
  } else {
    g_instance = this;
  }
}

TProgressForm::~TProgressForm() {
  if (g_instance == this) g_instance = nullptr;
}

// The title bar font belongs to the window manager, so this is an estimate: the bold application
// font's advance for the title plus 120 pixels for icon, buttons and borders.
int TProgressForm::ClientWidthFor(const QString& title) {
  // Title bars commonly use a bold face of the window font.
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + kTitleBarChrome;
}

TProgressForm* TProgressForm::instance() {
  return g_instance;
}

void TProgressForm::Reactivate(const QString& title, const QStringList& messages) {
  listviewMessage->setIconSize(QSize(16, 16));
  setWindowTitle(title);
  // Each step takes one 20-pixel row; with the 16-pixel bar and 8 pixels of border, three steps
  // give a height of 60 + 16 + 8 = 84.
  const int listHeight = static_cast<int>(messages.size()) * kRowHeight;
  // The title says what is being worked on (the folder being emptied, for example): the window
  // is wide enough for all of it, up to the width of the screen.
  int width = std::max(kClientWidth, ClientWidthFor(title));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    width = std::min(width, screen->availableGeometry().width());
  setFixedSize(width, listHeight + kBarHeight + kBorderWidth);
  listviewMessage->setGeometry(0, 0, width, listHeight);
  // Keeps the 44-pixel gap between column and window: a window 344 wide gets a column of 300, one
  // 500 wide a column of 456.
  listviewMessage->setColumnWidth(0, width - (kClientWidth - kColumnWidth));
  ProgressBarProgress->setGeometry(0, height() - kBarHeight, width, kBarHeight);
  listviewMessage->clear();
  for (const QString& m : messages) {
    auto* item = new QTreeWidgetItem(listviewMessage, QStringList{QStringLiteral(" ") + m});
    // -1 in the user role means no marker; StepImage reads the same role.
    item->setData(0, Qt::UserRole, -1);
    item->setSizeHint(0, QSize(kColumnWidth, kRowHeight));
  }
  // Starting at -1 lets the Proceed call at the end move to step 0 and mark it in progress.
  currentItem = -1;
  SetProgress(0);
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->geometry().center() - rect().center());
  qivSetTopmost(this, true, true);
  show();
  // With one step this leaves step 0 marked in progress and the bar at 0 * 1000 / 1 = 0.
  Proceed();
}

void TProgressForm::Reactivate(const QString& title, const QString& str) {
  Reactivate(title, QStringList{str});
}

void TProgressForm::Reactivate(const QString& title) {
  Reactivate(title, QStringLiteral("Please wait .."));
}

void TProgressForm::MarkStep(int step, int image) {
  QTreeWidgetItem* item = listviewMessage->topLevelItem(step);
  if (!item) return;
  item->setData(0, Qt::UserRole, image);
  item->setIcon(0, image >= 0 ? imgList.value(image) : QIcon());
}

// With three steps: Reactivate leaves step 0 current at 0; the next calls give 333 and 666; the
// third reaches 3, ticks every step and sets 1000, which pauses 500 ms and hides, after which the
// count shows the window again and the final pause of progressFinalDelay follows.
void TProgressForm::Proceed() {
  ++currentItem;
  const int count = StepCount();
  if (currentItem < count) {
    for (int i = 0; i < currentItem; ++i) MarkStep(i, 1);
    MarkStep(currentItem, 0);
    listviewMessage->viewport()->repaint();
  } else {
    for (int i = 0; i < count; ++i) MarkStep(i, 1);
  }
  SetProgress(currentItem, 0, count);
  // Letting pending events run makes the repaint reach the screen and keeps the program
  // responsive, but it also lets other handlers run inside Proceed.
  if (processMsg) QCoreApplication::processEvents();
  // Only the call that reaches exactly the step count pauses; calls past it do not.
  if (currentItem == count) pause(progressFinalDelay);
}

void TProgressForm::SetProgress(int perMille) {
  ProgressBarProgress->setValue(perMille);
  ProgressBarProgress->repaint();
  // Only exactly 1000 pauses and hides the window.
  if (perMille == 1000) {
    pause(500);
    Disappear(false);
  }
}

void TProgressForm::SetProgress(int current, int min, int max) {
  // The span uses only the distance between min and max, and current is not offset by min: (4, 2,
  // 10) gives 4 * 1000 / 8 = 500. The long long product keeps large counts from overflowing before
  // the division.
  int span = std::abs(max - min);
  if (span == 0) span = 1;
  SetProgress(static_cast<int>(static_cast<long long>(current) * 1000 / span));
  // Showing after every count means a window hidden on reaching 1000 is shown again by this call.
  repaint();
  show();
}

// The argument is ignored; the window is only hidden, never destroyed.
void TProgressForm::Disappear(bool) {
  hide();
}

// A row that does not exist reads as -1, the same as a step with no marker.
int TProgressForm::StepImage(int step) const {
  QTreeWidgetItem* item = listviewMessage->topLevelItem(step);
  return item ? item->data(0, Qt::UserRole).toInt() : -1;
}

int TProgressForm::StepCount() const {
  return listviewMessage->topLevelItemCount();
}

QString TProgressForm::StepText(int step) const {
  QTreeWidgetItem* item = listviewMessage->topLevelItem(step);
  return item ? item->text(0) : QString();
}

int TProgressForm::Position() const {
  return ProgressBarProgress->value();
}
