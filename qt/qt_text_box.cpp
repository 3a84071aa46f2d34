#include "tavlek/qt_text_box.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace Logging {

TextBoxClosedError::TextBoxClosedError(const std::string& message) : Error(message) {}

namespace {

// Why the box hands nothing over, in rising order of weight: a heavier reason
// replaces a lighter one, never the other way round. None while open.
enum class Closed { None, Window, Quit, Host, WidgetGone };

std::string Message(Closed closed) {
    switch (closed) {
        case Closed::Window:
            return "cannot append to the text box: its window is closing";
        case Closed::Quit:
            return "cannot append to the text box: the application is quitting";
        case Closed::Host:
            return "cannot append to the text box: it is closed";
        case Closed::WidgetGone:
        case Closed::None:
            break;
    }
    return "cannot append to the text box: its widget is gone";
}

// One Invoke from another thread, on the waiting thread's stack. It stays in
// the queue until the widget's thread takes it or the box closes; the waiter
// returns only once it is Done or Cancelled, so the widget's thread never
// touches a hand-over whose waiter has left.
struct HandOver {
    enum State { Queued, Taken, Done, Cancelled };

    const std::function<void()>& work;
    State state = Queued;
    std::exception_ptr error;      // raised by work
    Closed reason = Closed::None;  // why it was cancelled
};

}  // namespace

// Lives on the widget's thread: receives the posted hand-overs and watches the
// widget, its window and the application for the moments the box must close.
class QtTextBox::Impl : public QObject {
  public:
    explicit Impl(QPlainTextEdit& edit)
        : m_Thread(std::this_thread::get_id()), m_Edit(&edit), m_Window(edit.window()) {
        connect(&edit, &QObject::destroyed, this, [this] { Close(Closed::WidgetGone); });
        if (QCoreApplication* app = QCoreApplication::instance()) {
            connect(app, &QCoreApplication::aboutToQuit, this, [this] { Close(Closed::Quit); });
        }
        m_Window->installEventFilter(this);
    }

    ~Impl() override {
        if (m_Window) {
            m_Window->removeEventFilter(this);
        }
    }

    bool OnWidgetThread() const { return std::this_thread::get_id() == m_Thread; }

    void HandOverAndWait(const std::function<void()>& work) {
        HandOver handOver{work, HandOver::Queued, nullptr, Closed::None};
        std::unique_lock lock(m_Mutex);
        if (m_Closed != Closed::None) {
            throw TextBoxClosedError(Message(m_Closed));
        }
        m_Queue.push_back(&handOver);
        if (!std::exchange(m_Posted, true)) {
            // One event for all hand-overs queued until the widget's thread runs them.
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        }
        m_Changed.wait(lock, [&] {
            return handOver.state == HandOver::Done || handOver.state == HandOver::Cancelled;
        });
        if (handOver.state == HandOver::Cancelled) {
            throw TextBoxClosedError(Message(handOver.reason));
        }
        if (handOver.error) {
            std::rethrow_exception(handOver.error);
        }
    }

    void Append(const std::u16string& text) {
        if (!OnWidgetThread()) {
            throw tavlek::Error("QtTextBox::AppendText called off the widget's thread");
        }
        if (!m_Edit) {
            throw TextBoxClosedError(Message(Closed::WidgetGone));
        }
        QPlainTextEdit& edit = *m_Edit;
        QScrollBar& vertical = *edit.verticalScrollBar();
        QScrollBar& horizontal = *edit.horizontalScrollBar();
        const bool atBottom = vertical.value() == vertical.maximum();
        const int top = vertical.value();
        const int left = horizontal.value();

        // The user's cursor moves along with text inserted where it stands (at
        // the end). Cursors that keep their position on insertion, one for
        // each end of the selection, remember where it was; they still follow
        // lines the document drops at the top when it has a line limit.
        const QTextCursor user = edit.textCursor();
        const auto keeper = [&edit](int position) {
            QTextCursor cursor(edit.document());
            cursor.setPosition(position);
            cursor.setKeepPositionOnInsert(true);
            return cursor;
        };
        const QTextCursor anchor = keeper(user.anchor());
        const QTextCursor position = keeper(user.position());

        QTextCursor end(edit.document());
        end.movePosition(QTextCursor::End);
        end.insertText(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));

        const QTextCursor after = edit.textCursor();
        if (after.anchor() != anchor.position() || after.position() != position.position()) {
            QTextCursor restored(edit.document());
            restored.setPosition(anchor.position());
            restored.setPosition(position.position(), QTextCursor::KeepAnchor);
            edit.setTextCursor(restored);  // scrolls to the cursor; the view is put back below
        }
        horizontal.setValue(left);
        vertical.setValue(atBottom ? vertical.maximum() : top);
    }

    void Close(Closed reason) {
        {
            std::lock_guard lock(m_Mutex);
            m_Closed = std::max(m_Closed, reason);
            for (HandOver* handOver : m_Queue) {
                handOver->state = HandOver::Cancelled;
                handOver->reason = m_Closed;
            }
            m_Queue.clear();
        }
        m_Changed.notify_all();
    }

    // Opens the box when it is closed for reason, or for a lighter one.
    void Open(Closed reason) {
        std::lock_guard lock(m_Mutex);
        if (m_Closed <= reason) {
            m_Closed = Closed::None;
        }
    }

  protected:
    // The only events posted to this object are hand-overs.
    void customEvent(QEvent*) override { RunHandOvers(); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_Window) {
            if (event->type() == QEvent::Close) {
                // The window's own close handling may wait for threads that log.
                Close(Closed::Window);
                m_CloseLoopLevel = QThread::currentThread()->loopLevel();
                QTimer::singleShot(0, this, [this] { OpenIfCloseRefused(); });
            } else if (event->type() == QEvent::Show) {
                Open(Closed::Window);
            }
        }
        return false;
    }

  private:
    void RunHandOvers() {
        std::deque<HandOver*> taken;
        {
            std::lock_guard lock(m_Mutex);
            taken.swap(m_Queue);
            m_Posted = false;
            for (HandOver* handOver : taken) {
                handOver->state = HandOver::Taken;
            }
        }
        for (HandOver* handOver : taken) {
            std::exception_ptr error;
            try {
                handOver->work();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(m_Mutex);
                handOver->error = error;
                handOver->state = HandOver::Done;
            }
            m_Changed.notify_all();
        }
    }

    // Runs once the event loop that delivered a close request turns again. A
    // window still shown then refused to close. An event loop nested inside
    // the close handling (a question to the user) is not that loop: look
    // again later.
    void OpenIfCloseRefused() {
        if (!m_Window || !m_Window->isVisible()) {
            return;
        }
        if (QThread::currentThread()->loopLevel() > std::max(m_CloseLoopLevel, 1)) {
            QTimer::singleShot(std::chrono::milliseconds(50), this,
                               [this] { OpenIfCloseRefused(); });
            return;
        }
        Open(Closed::Window);
    }

    const std::thread::id m_Thread;
    QPointer<QPlainTextEdit> m_Edit;  // the members below m_Mutex are shared
    QPointer<QWidget> m_Window;
    int m_CloseLoopLevel = 0;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<HandOver*> m_Queue;
    Closed m_Closed = Closed::None;
    bool m_Posted = false;  // an event is on its way for the queued hand-overs
};

QtTextBox::QtTextBox(QPlainTextEdit& edit) {
    if (edit.thread() != QThread::currentThread()) {
        throw tavlek::ArgumentError("QtTextBox must be made on its widget's thread");
    }
    m_Impl = std::make_unique<Impl>(edit);
}

QtTextBox::~QtTextBox() = default;

bool QtTextBox::InvokeRequired() const {
    return !m_Impl->OnWidgetThread();
}

void QtTextBox::Invoke(const std::function<void()>& work) {
    if (m_Impl->OnWidgetThread()) {
        work();
    } else {
        m_Impl->HandOverAndWait(work);
    }
}

void QtTextBox::AppendText(const std::u16string& text) {
    m_Impl->Append(text);
}

void QtTextBox::Close() {
    m_Impl->Close(Closed::Host);
}

void QtTextBox::Open() {
    m_Impl->Open(Closed::Host);
}

}  // namespace Logging
