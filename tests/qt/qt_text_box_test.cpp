// QtTextBox under TextBoxWriter in a real window: many threads through one
// Logger, a line from the widget's own thread, how long Write waits, the
// user's selection and view, and every way the box closes while threads log.
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontDatabase>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavlek/logging.h"
#include "tavlek/qt_text_box.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Logging::Logger;
using Logging::QtTextBox;

// Runs the widget thread's event loop until done() holds (looked at every
// 5 ms) or limit has passed; true when done.
bool RunEventLoopUntil(const std::function<bool()>& done, Clock::duration limit = 60s) {
    const Clock::time_point deadline = Clock::now() + limit;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || Clock::now() >= deadline) {
            loop.quit();
        }
    });
    poll.start(5);
    if (!done()) {
        loop.exec();
    }
    return done();
}

void RunEventLoopFor(Clock::duration span) {
    const Clock::time_point end = Clock::now() + span;
    RunEventLoopUntil([&] { return Clock::now() >= end; });
}

// Ends the process when its scope is not left within limit: a hang fails the
// run, naming what hung, instead of stalling it.
class Watchdog {
  public:
    Watchdog(const char* what, Clock::duration limit)
        : m_Thread([this, what, limit] {
              std::unique_lock lock(m_Mutex);
              if (!m_Left.wait_for(lock, limit, [this] { return m_Done; })) {
                  std::fprintf(stderr, "hung: %s\n", what);
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_Mutex);
            m_Done = true;
        }
        m_Left.notify_one();
        m_Thread.join();
    }

  private:
    std::mutex m_Mutex;
    std::condition_variable m_Left;
    bool m_Done = false;
    std::thread m_Thread;
};

// A shown window holding the log box. onClose, when set, handles its close
// requests in place of the default (which accepts).
class LogWindow : public QWidget {
  public:
    LogWindow() : edit(new QPlainTextEdit(this)) {
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(edit);
        edit->setReadOnly(true);
        edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        setWindowTitle("Tavlek log");
        resize(960, 540);
        show();
        EXPECT_TRUE(RunEventLoopUntil([this] { return windowHandle()->isExposed(); }, 20s));
    }

    // The box's text, one element per line.
    QStringList Lines() const {
        QStringList lines = edit->toPlainText().split(u'\n');
        if (!lines.isEmpty() && lines.back().isEmpty()) {
            lines.pop_back();  // the line end of the last line
        }
        return lines;
    }

    int LineCount() const { return edit->document()->blockCount() - 1; }

    QPlainTextEdit* const edit;
    std::function<void(QCloseEvent*)> onClose;

  protected:
    void closeEvent(QCloseEvent* event) override {
        if (onClose) {
            onClose(event);
        } else {
            QWidget::closeEvent(event);
        }
    }
};

std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string Line(int thread, int n) {
    return Ascii("thread " + std::to_string(thread) + " line " + std::to_string(n));
}

// Threads that log through one logger: thread T writes Line(T, n) for n from
// 0 up to lines, or until Stop when lines is 0. Like a worker that goes on
// with its work when a log line fails, a thread keeps logging after an error;
// it counts the failures and keeps their messages.
class LoggingThreads {
  public:
    LoggingThreads(Logger& logger, int threads, int lines) : m_Tids(threads) {
        for (int t = 0; t < threads; ++t) {
            m_Threads.emplace_back([this, &logger, t, lines] {
                m_Tids[t] = static_cast<pid_t>(::syscall(SYS_gettid));
                for (int n = 0; lines == 0 ? !m_Stop : n < lines; ++n) {
                    try {
                        logger.Write(Line(t, n), Logger::LogLevelNotice);
                    } catch (const std::exception& error) {
                        std::lock_guard lock(m_Mutex);
                        ++m_Failures;
                        m_Errors.insert(error.what());
                    }
                }
                ++m_Ended;
            });
        }
    }
    ~LoggingThreads() { StopAndJoin(); }

    void StopAndJoin() {
        m_Stop = true;
        for (std::thread& thread : m_Threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    bool AllEnded() const { return m_Ended == static_cast<int>(m_Threads.size()); }
    int Failures() {
        std::lock_guard lock(m_Mutex);
        return m_Failures;
    }
    // The distinct messages of the failures.
    std::set<std::string> Errors() {
        std::lock_guard lock(m_Mutex);
        return m_Errors;
    }
    pid_t Tid(int thread) const { return m_Tids[thread]; }

  private:
    std::vector<pid_t> m_Tids;  // read after StopAndJoin
    std::atomic<bool> m_Stop = false;
    std::atomic<int> m_Ended = 0;
    std::mutex m_Mutex;
    int m_Failures = 0;
    std::set<std::string> m_Errors;
    std::vector<std::thread> m_Threads;
};

// A window, its box and a logger with a TextBoxWriter on it.
struct Fixture {
    Fixture() : window(std::make_unique<LogWindow>()), box(*window->edit) {
        logger.AddLogWriter(std::make_shared<Logging::TextBoxWriter>(box), Logger::LogLevelNotice);
    }

    std::unique_ptr<LogWindow> window;
    QtTextBox box;
    Logger logger;
};

TEST(QtTextBox, EightThreadsAndTheWidgetThreadThroughOneLogger) {
    constexpr int threadCount = 8;
    constexpr int lines = 500;
    Fixture f;
    int widgetLines = 0;
    QTimer widgetWriter;  // the widget's thread logs too, while the threads do
    QObject::connect(&widgetWriter, &QTimer::timeout, [&] {
        f.logger.Write(Ascii("from the widget's thread line " + std::to_string(widgetLines++)),
                       Logger::LogLevelNotice);
    });
    widgetWriter.start(2);
    const Clock::time_point start = Clock::now();
    LoggingThreads threads(f.logger, threadCount, lines);
    ASSERT_TRUE(RunEventLoopUntil([&] { return threads.AllEnded(); }));
    const auto elapsed = Clock::now() - start;
    widgetWriter.stop();
    threads.StopAndJoin();
    EXPECT_EQ(threads.Failures(), 0);
    std::printf("%d threads x %d lines into the box in %lld ms\n", threadCount, lines,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));

    // Each line whole on a line of its own, each thread's lines once and in order.
    const QRegularExpression form(
        "^\\S+ \\d\\d:\\d\\d:\\d\\d, (\\d+): (?:thread (\\d) line (\\d+)|from the widget's "
        "thread line (\\d+))$");
    std::vector<int> next(threadCount, 0);
    int nextWidgetLine = 0;
    const QStringList text = f.window->Lines();
    for (const QString& line : text) {
        const QRegularExpressionMatch match = form.match(line);
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        if (match.capturedLength(4) > 0) {
            ASSERT_EQ(match.captured(4).toInt(), nextWidgetLine++) << line.toStdString();
            EXPECT_EQ(match.captured(1).toInt(), ::getpid());
            continue;
        }
        const int thread = match.captured(2).toInt();
        ASSERT_LT(thread, threadCount);
        ASSERT_EQ(match.captured(3).toInt(), next[thread]++) << line.toStdString();
        EXPECT_EQ(match.captured(1).toInt(), threads.Tid(thread)) << line.toStdString();
    }
    EXPECT_EQ(next, std::vector<int>(threadCount, lines));
    EXPECT_EQ(nextWidgetLine, widgetLines);
    EXPECT_GT(widgetLines, 0);
    EXPECT_EQ(text.size(), threadCount * lines + widgetLines);

    // The view followed the lines to the bottom; keep a picture of it.
    RunEventLoopFor(300ms);
    QScrollBar& bar = *f.window->edit->verticalScrollBar();
    EXPECT_EQ(bar.value(), bar.maximum());
    const QPixmap shot = f.window->screen()->grabWindow(f.window->winId());
    EXPECT_EQ(shot.size(), f.window->size());
    EXPECT_TRUE(shot.save(TAVLEK_SCREENSHOT));
}

TEST(QtTextBox, OnTheWidgetThreadALineIsThereAtOnce) {
    Fixture f;
    EXPECT_FALSE(f.box.InvokeRequired());
    f.logger.Write(u"on the widget's thread", Logger::LogLevelError);
    ASSERT_EQ(f.window->LineCount(), 1);  // no event loop ran
    EXPECT_TRUE(f.window->Lines().back().endsWith(": on the widget's thread"));

    bool ran = false;
    f.box.Invoke([&] { ran = true; });
    EXPECT_TRUE(ran);

    bool required = false;
    std::string appendError;
    std::thread other([&] {
        required = f.box.InvokeRequired();
        try {
            f.box.AppendText(u"off its thread\r\n");
        } catch (const tavlek::Error& error) {
            appendError = error.what();
        }
    });
    other.join();
    EXPECT_TRUE(required);
    EXPECT_EQ(appendError, "QtTextBox::AppendText called off the widget's thread");
    EXPECT_EQ(f.window->LineCount(), 1);
}

TEST(QtTextBox, WriteReturnsOnceItsLineIsInTheBox) {
    Fixture f;
    std::atomic<int> linesInBox = 0;
    QObject::connect(f.window->edit->document(), &QTextDocument::blockCountChanged, f.window->edit,
                     [&](int blocks) { linesInBox = blocks - 1; });

    // The widget's thread idle in its event loop: the wait is one round trip,
    // plus the repaint of the box that each line brings, unless painting is off.
    constexpr int lines = 2000;
    int written = 0;
    const auto measure = [&](const char* what) {
        std::vector<Clock::duration> waits;
        int missing = 0;
        std::atomic<bool> done = false;
        std::thread writer([&] {
            for (int n = 0; n < lines; ++n, ++written) {
                const Clock::time_point start = Clock::now();
                f.logger.Write(Line(0, n), Logger::LogLevelNotice);
                waits.push_back(Clock::now() - start);
                missing += linesInBox < written + 1 ? 1 : 0;
            }
            done = true;
        });
        ASSERT_TRUE(RunEventLoopUntil([&] { return done.load(); }));
        writer.join();
        EXPECT_EQ(missing, 0);
        std::sort(waits.begin(), waits.end());
        const auto us = [](Clock::duration d) {
            return std::chrono::duration<double, std::micro>(d).count();
        };
        std::printf(
            "the writer's wait, %d lines from another thread, %s: min %.1f us, median "
            "%.1f us, 99th percentile %.1f us, max %.1f us\n",
            lines, what, us(waits.front()), us(waits[lines / 2]), us(waits[lines * 99 / 100]),
            us(waits.back()));
    };
    measure("shown, each line painted");
    f.window->edit->setUpdatesEnabled(false);
    measure("painting off");
    f.window->edit->setUpdatesEnabled(true);

    // The widget's thread busy: Write waits for it, and the line is there.
    Clock::duration busyWait{};
    int linesAfter = 0;
    std::atomic<bool> done = false;
    std::thread late([&] {
        const Clock::time_point start = Clock::now();
        f.logger.Write(u"after a busy spell", Logger::LogLevelNotice);
        busyWait = Clock::now() - start;
        linesAfter = linesInBox;
        done = true;
    });
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(RunEventLoopUntil([&] { return done.load(); }));
    late.join();
    EXPECT_GE(busyWait, 150ms);
    EXPECT_EQ(linesAfter, written + 1);
}

TEST(QtTextBox, AppendKeepsTheUsersSelectionAndView) {
    LogWindow window;
    QtTextBox box(*window.edit);
    QPlainTextEdit& edit = *window.edit;
    for (int n = 0; n < 300; ++n) {
        box.AppendText(Line(0, n) + u"\r\n");
    }
    EXPECT_FALSE(edit.textCursor().hasSelection());
    EXPECT_EQ(edit.textCursor().position(), 0);
    QScrollBar& bar = *edit.verticalScrollBar();
    ASSERT_GT(bar.maximum(), 0);

    bar.setValue(bar.maximum());
    box.AppendText(u"at the bottom\r\n");
    EXPECT_EQ(bar.value(), bar.maximum());

    bar.setValue(10);
    const int maximum = bar.maximum();
    box.AppendText(u"scrolled up\r\n");
    EXPECT_EQ(bar.value(), 10);
    EXPECT_GT(bar.maximum(), maximum);

    struct Selection {
        int anchor;
        int position;
    };
    const int end = edit.document()->characterCount() - 1;
    for (const Selection selection : {Selection{40, 5}, Selection{30, end}, Selection{end, end}}) {
        QTextCursor cursor(edit.document());
        cursor.setPosition(selection.anchor);
        cursor.setPosition(selection.position, QTextCursor::KeepAnchor);
        edit.setTextCursor(cursor);
        bar.setValue(10);
        box.AppendText(u"more\r\n");
        EXPECT_EQ(edit.textCursor().anchor(), selection.anchor);
        EXPECT_EQ(edit.textCursor().position(), selection.position);
        EXPECT_EQ(bar.value(), 10);
    }

    // CR LF, inside a message too, is one line break.
    box.AppendText(u"two\r\nlines\r\n");
    const QStringList lines = window.Lines();
    ASSERT_EQ(lines.size(), 300 + 2 + 3 + 2);
    EXPECT_EQ(lines[0], "thread 0 line 0");
    EXPECT_EQ(lines.mid(lines.size() - 3), QStringList({"more", "two", "lines"}));
}

// How the window's close handler treats a close request while threads log.
struct CloseHandler {
    const char* name;
    bool asksFirst;  // runs an event loop of its own first, as a question to the user does
    bool joins;      // waits for the logging threads before it accepts
};

class WindowClose : public ::testing::TestWithParam<CloseHandler> {};

TEST_P(WindowClose, EndsTheWaitsOfThreadsThatLog) {
    const CloseHandler handler = GetParam();
    Fixture f;
    LoggingThreads threads(f.logger, 8, 0);
    ASSERT_TRUE(RunEventLoopUntil([&] { return f.window->LineCount() > 400; }));
    f.window->onClose = [&](QCloseEvent* event) {
        if (handler.asksFirst) {
            QEventLoop question;
            QTimer::singleShot(300ms, &question, &QEventLoop::quit);
            question.exec();
        }
        if (handler.joins) {
            threads.StopAndJoin();
        }
        event->accept();
    };
    {
        const Watchdog watchdog(handler.name, 20s);
        QTimer::singleShot(0, f.window.get(), [&] { f.window->close(); });
        ASSERT_TRUE(RunEventLoopUntil([&] { return !f.window->isVisible(); }, 20s));
        ASSERT_TRUE(
            RunEventLoopUntil([&] { return threads.AllEnded() || threads.Failures() >= 8; }, 20s));
        threads.StopAndJoin();
    }
    EXPECT_GT(threads.Failures(), 0);
    EXPECT_EQ(threads.Errors(),
              std::set<std::string>{"cannot append to the text box: its window is closing"});
    // Every line written before is whole.
    for (const QString& line : f.window->Lines()) {
        ASSERT_TRUE(line.contains(QRegularExpression(": thread \\d line \\d+$")))
            << line.toStdString();
    }

    // Shown again, the window takes lines again.
    f.window->show();
    std::thread again([&] { f.logger.Write(u"shown again", Logger::LogLevelNotice); });
    RunEventLoopUntil([&] { return f.window->Lines().back().endsWith(": shown again"); }, 20s);
    again.join();
    EXPECT_TRUE(f.window->Lines().back().endsWith(": shown again"));
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, WindowClose,
    ::testing::Values(CloseHandler{"accepts", false, false}, CloseHandler{"joins", false, true},
                      CloseHandler{"asks, then joins", true, true}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(QtTextBox, ARefusedCloseKeepsTheBoxOpen) {
    Fixture f;
    f.window->onClose = [](QCloseEvent* event) { event->ignore(); };
    QTimer::singleShot(0, f.window.get(), [&] { f.window->close(); });
    RunEventLoopFor(100ms);
    ASSERT_TRUE(f.window->isVisible());
    LoggingThreads threads(f.logger, 2, 50);
    ASSERT_TRUE(RunEventLoopUntil([&] { return threads.AllEnded(); }));
    EXPECT_EQ(threads.Failures(), 0);
    EXPECT_EQ(f.window->LineCount(), 100);
}

TEST(QtTextBox, AGoneWidgetEndsTheWaitsOfThreadsThatLog) {
    Fixture f;
    LoggingThreads threads(f.logger, 8, 0);
    ASSERT_TRUE(RunEventLoopUntil([&] { return f.window->LineCount() > 400; }));
    {
        const Watchdog watchdog("joining after the widget was destroyed", 20s);
        f.window.reset();       // with hand-overs waiting
        threads.StopAndJoin();  // the event loop does not run
    }
    EXPECT_GE(threads.Failures(), 8);
    EXPECT_EQ(threads.Errors(),
              std::set<std::string>{"cannot append to the text box: its widget is gone"});
    EXPECT_THROW(f.logger.Write(u"on the widget's thread", Logger::LogLevelNotice),
                 Logging::TextBoxClosedError);
    RunEventLoopFor(50ms);  // hand-over events still posted find nothing to do
}

TEST(QtTextBox, TheHostClosesTheBoxToWaitForThreadsThatLog) {
    Fixture f;
    LoggingThreads threads(f.logger, 4, 0);
    ASSERT_TRUE(RunEventLoopUntil([&] { return f.window->LineCount() > 200; }));
    {
        const Watchdog watchdog("joining in a slot after Close", 20s);
        f.box.Close();
        threads.StopAndJoin();
    }
    EXPECT_EQ(threads.Errors(),
              std::set<std::string>{"cannot append to the text box: it is closed"});
    f.box.Open();
    std::atomic<bool> done = false;
    std::thread again([&] {
        f.logger.Write(u"open again", Logger::LogLevelNotice);
        done = true;
    });
    ASSERT_TRUE(RunEventLoopUntil([&] { return done.load(); }));
    again.join();
    EXPECT_TRUE(f.window->Lines().back().endsWith(": open again"));
}

// Ends the application's event loop, as a host's main does before it joins.
TEST(QtTextBox, ThreadsJoinedAfterTheEventLoopHasQuit) {
    Fixture f;
    LoggingThreads threads(f.logger, 4, 0);
    QTimer::singleShot(300ms, qApp, [] { QCoreApplication::exit(0); });
    QApplication::exec();
    {
        const Watchdog watchdog("joining after the event loop quit", 20s);
        threads.StopAndJoin();
    }
    EXPECT_GT(f.window->LineCount(), 0);
    EXPECT_EQ(threads.Errors(),
              std::set<std::string>{"cannot append to the text box: the application is quitting"});
}

}  // namespace
