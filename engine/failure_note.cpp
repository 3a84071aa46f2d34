/*
 * Collects failure words in one string per thread. Notes are appended to it, and taking them swaps
 * the string out, so the next call starts empty.
 */
#include "failure_note.h"

namespace tavlek::engine {

namespace {

thread_local std::string noted;

}  // namespace

void NoteFailure(const std::string& words) {
    if (words.empty()) {
        return;
    }
    if (noted.find(words) != std::string::npos) {
        return;  // said once is enough
    }
    noted += noted.empty() ? words : "; " + words;
}

const std::string& NotedFailure() {
    return noted;
}

std::string TakeFailure() {
    std::string words;
    words.swap(noted);
    return words;
}

}  // namespace tavlek::engine
