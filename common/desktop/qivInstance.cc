// Single-instance hand-off: window mailboxes bound to Qt windows and the start-up check.
#include "common/desktop/qivInstance.h"

#include <QPointer>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/desktop/qivOptions.h"
#include "common/qivSysUtils.h"

namespace {

QString UserName() {
  return QString::fromStdU16String(qivUserName());
}

// The mailbox of one window, a child of the window: messages arrive on the mailbox's thread
// and are handed to the window thread; the sender waits until the handler has returned.
class WindowMailboxObject : public QObject {
 public:
  WindowMailboxObject(QWidget* window, QivWindowMessageHandler handler)
      : QObject(window), handler_(std::move(handler)) {
    setObjectName(QStringLiteral("qt_qivWindowMailbox"));  // an inner part, not a component
  }

  ~WindowMailboxObject() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      closing_ = true;
    }
    cv_.notify_all();
    mailbox_.reset();  // joins the mailbox thread, which no longer waits for us
  }

  vlt::DWORD Open() {
    return vlt::WindowMailbox::Create(
        [this](vlt::UINT msg, vlt::WPARAM w, vlt::LPARAM l) { return Deliver(msg, w, l); },
        &mailbox_);
  }

  vlt::HWND handle() const { return mailbox_ ? mailbox_->handle() : vlt::kNoWindow; }

 private:
  struct Call {
    bool done = false;
    vlt::LRESULT result = 0;
  };

  // On the mailbox thread.
  vlt::LRESULT Deliver(vlt::UINT msg, vlt::WPARAM w, vlt::LPARAM l) {
    auto call = std::make_shared<Call>();
    {
      std::lock_guard<std::mutex> lock(m_);
      if (closing_) return 0;
    }
    QMetaObject::invokeMethod(
        this,
        [this, call, msg, w, l] {
          vlt::LRESULT r = handler_ ? handler_(msg, w, l) : 0;
          {
            std::lock_guard<std::mutex> lock(m_);
            call->result = r;
            call->done = true;
          }
          cv_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return call->done || closing_; });
    return call->result;
  }

  QivWindowMessageHandler handler_;
  std::unique_ptr<vlt::WindowMailbox> mailbox_;
  std::mutex m_;  // guards closing_ and the calls' results
  std::condition_variable cv_;
  bool closing_ = false;
};

WindowMailboxObject* MailboxOf(const QWidget* window) {
  if (!window) return nullptr;
  QObject* child = window->findChild<QObject*>(QStringLiteral("qt_qivWindowMailbox"),
                                               Qt::FindDirectChildrenOnly);
  return dynamic_cast<WindowMailboxObject*>(child);
}

}  // namespace

bool qivNotifyRunningInstance(const QString& mutexName, const QString& handleValueName,
                              std::unique_ptr<vlt::NamedMutex>* mutex, vlt::DWORD* sent) {
  const QString user = UserName();
  int32_t stored = 0;
  qivReadInt(handleValueName + user, stored);
  if (sent) *sent = vlt::ERROR_INVALID_WINDOW_HANDLE;
  vlt::DWORD rc = vlt::CreateNamedMutex((mutexName + user).toStdU16String(), false, mutex);
  if (rc != vlt::ERROR_ALREADY_EXISTS) return false;
  vlt::DWORD result = vlt::SendWindowMessage(static_cast<vlt::HWND>(stored),
                                             kActivateInstanceMessage, 0, 0, nullptr);
  if (sent) *sent = result;
  return true;
}

vlt::HWND qivPublishWindowHandle(QWidget* window, const QString& handleValueName,
                                 QivWindowMessageHandler onMessage) {
  if (!window) return vlt::kNoWindow;
  delete MailboxOf(window);  // one handle per window: a second publication replaces the first
  auto* box = new WindowMailboxObject(window, std::move(onMessage));
  if (box->Open() != vlt::ERROR_SUCCESS) {
    delete box;
    return vlt::kNoWindow;
  }
  vlt::HWND handle = box->handle();
  if (!handleValueName.isEmpty())
    qivWriteInt(handleValueName + UserName(), static_cast<int32_t>(handle));
  return handle;
}

vlt::HWND qivWindowHandle(const QWidget* window) {
  WindowMailboxObject* box = MailboxOf(window);
  return box ? box->handle() : vlt::kNoWindow;
}
