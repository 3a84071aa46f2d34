// The text box of a Qt host's window for TextBoxWriter: a Logging::TextBox
// over a QPlainTextEdit. Link Tavlek::qt.
//
// A line written on the widget's thread is appended at once. A line written on
// any other thread is handed to the widget's thread as a posted event, and the
// writing thread waits until it has been appended, or until the box closes,
// whichever comes first. The box closes (and every waiting or later hand-over
// fails with TextBoxClosedError, which the Logger passes on to the caller of
// Write) when
//   - its window receives a close request (a window that refuses to close, or
//     is shown again, opens the box again),
//   - the application's event loop is about to quit,
//   - its widget is destroyed,
//   - the host calls Close().
// So a widget thread that waits for a thread that logs (joins it while the
// window closes or after the event loop has ended) does not deadlock with it.
// A host that waits for such a thread at any other time (in a slot, say)
// calls Close() first and Open() afterwards.
//
// Each line break of the text, CR LF included, is one line break of the
// widget's document: each log line stands on a line of its own.
//
// Thread safety: InvokeRequired and Invoke may be called on any thread, also
// while the widget is being destroyed. Construction, destruction, AppendText,
// Close and Open belong to the widget's thread. The box must outlive every
// call through it (keep it alive until the threads that log through it have
// ended); the widget need not.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tavlek/error.h"
#include "tavlek/logging.h"

class QPlainTextEdit;

namespace Logging {

// A hand-over the box refused or gave up because it is closed, or a call on
// a box whose widget is gone. The message says why.
class TextBoxClosedError : public tavlek::Error {
  public:
    explicit TextBoxClosedError(const std::string& message);
};

class QtTextBox : public TextBox {
  public:
    // Watches edit, its window and the application; edit is not owned. Must
    // run on edit's thread (tavlek::ArgumentError otherwise), after edit has
    // been placed in its window.
    explicit QtTextBox(QPlainTextEdit& edit);
    ~QtTextBox() override;
    QtTextBox(const QtTextBox&) = delete;
    QtTextBox& operator=(const QtTextBox&) = delete;

    // True on every thread but the widget's.
    bool InvokeRequired() const override;
    // Runs work on the widget's thread and returns when it has run, passing
    // an error raised there back. On the widget's thread it runs at once.
    // Raises TextBoxClosedError, without running work, when the box is
    // closed or closes while work waits its turn.
    void Invoke(const std::function<void()>& work) override;
    // Appends text at the end of the document. The user's cursor and
    // selection stay where they were; a view scrolled to the bottom stays at
    // the bottom, any other view stays where it is. Raises TextBoxClosedError
    // when the widget is gone, tavlek::Error off the widget's thread.
    void AppendText(const std::u16string& text) override;

    // Ends every waiting hand-over and refuses new ones until Open.
    void Close();
    // Hands over again after Close, or after the window closed; not once the
    // widget is gone.
    void Open();

  private:
    class Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace Logging
