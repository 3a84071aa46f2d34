#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tavlek/logging.h"

namespace {

using namespace std::chrono_literals;

// A text box owned by a thread of its own that runs a message loop, as a
// window's thread does: Invoke posts the work to the loop and waits for it,
// passing back an error raised there. AppendText off the owner thread fails,
// as the window toolkit's does.
class OwnedTextBox : public Logging::TextBox {
  public:
    OwnedTextBox() : m_Owner([this] { RunMessageLoop(); }) {}
    ~OwnedTextBox() override {
        Post([this] { m_Running = false; });
        m_Owner.join();
    }

    bool InvokeRequired() const override { return std::this_thread::get_id() != m_Owner.get_id(); }

    void Invoke(const std::function<void()>& work) override {
        std::packaged_task<void()> task(work);
        std::future<void> done = task.get_future();
        ++invokes;
        Post([&task] { task(); });
        done.get();
    }

    void AppendText(const std::u16string& text) override {
        if (InvokeRequired()) {
            throw std::logic_error("text box appended off its owner thread");
        }
        if (windowGone) {
            throw std::runtime_error("the window no longer exists");
        }
        m_Text += text;
    }

    // Runs work on the owner thread without waiting for it.
    void Post(std::function<void()> work) {
        {
            std::lock_guard lock(m_Mutex);
            m_Queue.push_back(std::move(work));
        }
        m_Ready.notify_one();
    }

    // The box's text, read on the owner thread.
    std::u16string Text() {
        std::u16string text;
        Invoke([&] { text = m_Text; });
        return text;
    }

    std::u16string textOnOwner() const { return m_Text; }

    std::atomic<int> invokes = 0;
    bool windowGone = false;

  private:
    void RunMessageLoop() {
        while (m_Running) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_Mutex);
                m_Ready.wait(lock, [this] { return !m_Queue.empty(); });
                work = std::move(m_Queue.front());
                m_Queue.pop_front();
            }
            work();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Ready;
    std::deque<std::function<void()>> m_Queue;
    bool m_Running = true;  // touched on the owner thread only
    std::u16string m_Text;  // touched on the owner thread only
    std::thread m_Owner;
};

TEST(TextBoxWriter, OnTheOwnerThreadAppendsAtOnce) {
    OwnedTextBox box;
    Logging::TextBoxWriter writer(box);
    box.Invoke([&] {
        writer.WriteToLog(u"line 1");
        EXPECT_EQ(box.textOnOwner(), u"line 1\r\n");
    });
    EXPECT_EQ(box.invokes, 1);  // the test's own Invoke only: no hand-over
}

TEST(TextBoxWriter, FromAnotherThreadReturnsOnlyAfterTheOwnerAppended) {
    OwnedTextBox box;
    Logging::TextBoxWriter writer(box);
    box.Post([] { std::this_thread::sleep_for(100ms); });  // the owner is busy for a while
    writer.WriteToLog(u"first");
    EXPECT_EQ(box.invokes, 1);
    writer.WriteToLog(u"second\r\nwith a line end");
    EXPECT_EQ(box.Text(), u"first\r\nsecond\r\nwith a line end\r\n");
}

TEST(TextBoxWriter, AnErrorOnTheOwnerThreadReachesTheCaller) {
    OwnedTextBox box;
    Logging::TextBoxWriter writer(box);
    box.windowGone = true;
    EXPECT_THROW(writer.WriteToLog(u"lost"), std::runtime_error);
    box.windowGone = false;
    writer.WriteToLog(u"kept");
    EXPECT_EQ(box.Text(), u"kept\r\n");
}

TEST(TextBoxWriter, LinesOfALoggerOnSeveralThreadsArriveWhole) {
    OwnedTextBox box;
    Logging::Logger logger;
    logger.AddLogWriter(std::make_shared<Logging::TextBoxWriter>(box),
                        Logging::Logger::LogLevelNotice);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 100; ++n) {
                logger.Write(u"entry", Logging::Logger::LogLevelError);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const std::u16string text = box.Text();
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size(); ++lines) {
        const std::size_t end = text.find(u"\r\n", start);
        ASSERT_NE(end, std::u16string::npos);
        ASSERT_EQ(text.substr(end - 7, 7), u": entry");
        start = end + 2;
    }
    EXPECT_EQ(lines, 400u);
}

}  // namespace
