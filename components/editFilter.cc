// The display filter dialog.
#include "components/editFilter.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "common/desktop/qivDialogs.h"
#include "platform/base/text.h"

namespace {

// The client height stays fixed. EditDisplayFilter resets the width on each call.
constexpr int kClientWidth = 454;
constexpr int kClientHeight = 512;
constexpr int kButtonPanelHeight = 44;
constexpr int kMemoWidth = 200;
constexpr int kMemoHeight = 391;
constexpr int kEdgeMargin = 16;  // right of the visible memo

// The program's dialog; window thread only.
QPointer<TeditFilterForm> g_instance;

// Registered as a post routine for a dialog made without an owner. A dialog that has a parent is
// deleted with that parent instead.
void FreeOwnerlessInstance() {
  if (g_instance && !g_instance->parent()) delete g_instance.data();
}

QString JoinTerms(const std::vector<std::u16string>& terms) {
  QStringList lines;
  for (const auto& t : terms) lines.append(QString::fromStdU16String(t));
  return lines.join(QLatin1Char('\n'));
}

// The memo's lines joined by ";". A final line break ends the last line; it adds no line.
std::u16string JoinLines(const QPlainTextEdit* memo) {
  QString text = memo->toPlainText();
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  if (text.isEmpty()) return std::u16string();
  // Example: "a\nb\n" loses its final break and becomes "a;b".
  return text.split(QLatin1Char('\n')).join(QLatin1Char(';')).toStdU16String();
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setObjectName(QString::fromLatin1(name));
  label->move(x, y);
  label->adjustSize();
  return label;
}

QPlainTextEdit* MakeMemo(QWidget* parent, const char* name, int x, int y) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QString::fromLatin1(name));
  memo->setGeometry(x, y, kMemoWidth, kMemoHeight);
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  return memo;
}

}  // namespace

// Splits on ';' and drops empty pieces. A term repeated in any letter case keeps only its first
// spelling: "Foo;;foo;bar" gives {"Foo", "bar"}. A trailing ';' ends the loop without adding an
// empty term.
std::vector<std::u16string> qivFilterTerms(std::u16string_view text) {
  std::vector<std::u16string> terms;
  std::vector<std::u16string> lowered;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(u';', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view term = text.substr(start, end - start);
    start = end + 1;
    if (term.empty()) continue;
    std::u16string low = vlt::Downcase(term);
    bool repeated = false;
    for (const auto& l : lowered) repeated = repeated || l == low;
    if (repeated) continue;
    terms.emplace_back(term);
    lowered.push_back(std::move(low));
  }
  return terms;
}

TeditFilterForm::TeditFilterForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint),
      Panel1(new QFrame(this)),
      Panel2(new QFrame(this)),
      ButtonOK(new QPushButton(QStringLiteral("OK"), Panel1)),
      ButtonCancel(new QPushButton(QStringLiteral("Cancel"), Panel1)) {
  setObjectName(QStringLiteral("editFilterForm"));
  setWindowTitle(QStringLiteral("Edit Display Filter"));
  setFixedSize(kClientWidth, kClientHeight);

  // Panel2 takes all extra height, and the button panel keeps its fixed height at the bottom.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(Panel2, 1);
  layout->addWidget(Panel1);

  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFixedHeight(kButtonPanelHeight);
  ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
  ButtonOK->setDefault(true);
  ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
  auto* buttons = new QHBoxLayout(Panel1);
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonCancel);
  connect(ButtonOK, &QPushButton::clicked, this, &TeditFilterForm::ButtonOKClick);
  connect(ButtonCancel, &QPushButton::clicked, this, &TeditFilterForm::ButtonCancelClick);

  // The main panel keeps the designer's places: the memos are positioned, not laid out.
  Panel2->setObjectName(QStringLiteral("Panel2"));
  LabelInclude1 = MakeLabel(Panel2, "LabelInclude1", "Inclusion Filter:", 8, 16);
  LabelInclude2 = MakeLabel(Panel2, "LabelInclude2", "(only display items containing ...)", 8, 38);
  memoInclude = MakeMemo(Panel2, "memoInclude", 8, 64);
  LabelExclude1 = MakeLabel(Panel2, "LabelExclude1", "Exclusion Filter:", 236, 13);
  LabelExclude2 =
      MakeLabel(Panel2, "LabelExclude2", "(do not display items containing ...)", 236, 35);
  MemoExclude = MakeMemo(Panel2, "MemoExclude", 236, 61);

  // Only the first form becomes the program's instance. A form built later directly does not
  // replace it.
  if (!g_instance) g_instance = this;
}

TeditFilterForm::~TeditFilterForm() = default;

// The dialog is parented to the owner's top-level window. Without one, the cleanup routine is
// registered once for the process, through the static flag.
TeditFilterForm* TeditFilterForm::instance(QWidget* owner) {
  if (!g_instance) {
    QWidget* window = owner ? owner->window() : nullptr;
    g_instance = new TeditFilterForm(window);
    if (!window) {
      static bool registered = false;
      if (!registered) qAddPostRoutine(FreeOwnerlessInstance);
      registered = true;
    }
  }
  return g_instance;
}

void TeditFilterForm::ButtonOKClick() {
  // confirmed is set before accept so that EditDisplayFilter can read it after the dialog closes.
  confirmed = true;
  accept();
}

void TeditFilterForm::ButtonCancelClick() {
  reject();
}

void TeditFilterForm::showEvent(QShowEvent* event) {
  // The dialog is centered on the primary screen each time it is shown, before the base handling
  // runs.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->geometry().center() - rect().center());
  QDialog::showEvent(event);
}

bool EditDisplayFilter(TeditFilterForm* dialog, const QString& caption, std::u16string& include,
                       bool excludeHidden, std::u16string& exclude) {
  if (!dialog) return false;
  dialog->setWindowTitle(caption + QStringLiteral(" Display Filter"));
  // Cleared on every call, so an earlier OK does not count for this one.
  dialog->confirmed = false;
  for (QWidget* w :
       {static_cast<QWidget*>(dialog->LabelExclude1), static_cast<QWidget*>(dialog->LabelExclude2),
        static_cast<QWidget*>(dialog->MemoExclude)})
    w->setVisible(!excludeHidden);
  // The width ends just past the last visible memo: 8 + 200 + 16 = 224 with exclusion hidden, and
  // 236 + 200 + 16 = 452 with it shown.
  const QPlainTextEdit* last = excludeHidden ? dialog->memoInclude : dialog->MemoExclude;
  dialog->setFixedWidth(last->x() + last->width() + kEdgeMargin);
  // Each filter is shown one term per line, with empty and repeated terms already removed.
  dialog->memoInclude->setPlainText(JoinTerms(qivFilterTerms(include)));
  dialog->MemoExclude->setPlainText(JoinTerms(qivFilterTerms(exclude)));

  qivExecDialog(dialog);

  // On Cancel, both include and exclude are left exactly as passed in.
  if (dialog->confirmed) {
    include = JoinLines(dialog->memoInclude);
    // A hidden exclusion list was not shown to the user: the exclude filter passes through.
    if (!excludeHidden) exclude = JoinLines(dialog->MemoExclude);
  }
  return dialog->confirmed;
}
