/*
 * Sends each log line to a text box, ended with CR LF, through the box's Invoke when the box
 * requires it.
 */
#include "tavlek/logging.h"

namespace Logging {

TextBoxWriter::TextBoxWriter(TextBox& textBox) : m_OutPut(textBox) {}

void TextBoxWriter::WriteToLog(const std::u16string& msg) {
    if (m_OutPut.InvokeRequired()) {
        const AppendTextDelegate append = &TextBoxWriter::AppendText;
        // msg is captured by reference, so Invoke must finish the call before returning.
        m_OutPut.Invoke([&] { (this->*append)(msg); });
    } else {
        AppendText(msg);
    }
}

void TextBoxWriter::AppendText(const std::u16string& msg) {
    std::u16string text;
    text.reserve(msg.size() + 2);
    text.append(msg).append(u"\r\n");
    m_OutPut.AppendText(text);
}

}  // namespace Logging
