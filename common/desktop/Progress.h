// TProgressForm: the one small, always-on-top window through which a desktop program shows that
// a longer task runs: a title, a list of steps marked in progress or done, and a bar that counts
// in thousandths.
//
// Each program creates one, owned by its main window, and reaches it through
// TProgressForm::instance(); a second creation shows an error message and the new window is not
// used. Everything runs on the window thread; advancing lets pending window events run (when
// processMsg is set), so the program stays responsive while a task advances.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QStringList>
#include <functional>

class QProgressBar;
class QTreeWidget;

inline constexpr char kProgressTwiceMessage[] =
    "Do not create Progress more than once. Do not add to project as form.";

class TProgressForm : public QDialog {
  Q_OBJECT

 public:
  explicit TProgressForm(QWidget* owner);
  ~TProgressForm() override;

  // The program's progress window; null while none exists.
  static TProgressForm* instance();
  // The width a window needs to show title whole in its title bar.
  static int ClientWidthFor(const QString& title);

  // Shows the window with a title and its steps, the first one in progress.
  void Reactivate(const QString& title, const QStringList& messages);
  void Reactivate(const QString& title, const QString& str);
  void Reactivate(const QString& title);  // one step, "Please wait .."
  // Marks the next step in progress and the ones before it finished; moves the bar.
  void Proceed();
  // The bar in thousandths; 1000 pauses half a second and hides the window.
  void SetProgress(int perMille);
  // The bar from a count: current * 1000 / |max - min| (1 when equal), cut towards zero.
  void SetProgress(int current, int min, int max);
  void Disappear(bool strongUpdate = false);

  // Image of a step: -1 none, 0 in progress, 1 finished.
  int StepImage(int step) const;
  int StepCount() const;
  QString StepText(int step) const;
  int CurrentItem() const { return currentItem; }
  int Position() const;

  bool processMsg = true;        // advancing lets pending window events run
  int progressFinalDelay = 444;  // pause after the last step, milliseconds
  // How the window pauses; tests may replace it to record pauses instead of waiting.
  std::function<void(int ms)> pause;

  QTreeWidget* listviewMessage;
  QProgressBar* ProgressBarProgress;
  QList<QIcon> imgList;  // 0: step in progress, 1: step finished

 private:
  void MarkStep(int step, int image);

  int currentItem = -1;
};
