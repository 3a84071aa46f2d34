// The words of the cause of a failure, noted where it happens (SQLite,
// libpq, the system, a file the engine reads) and handed to the task that
// the failing call runs for, which keeps them for d_failtextA. A note is per
// thread, as errno is: a call runs on its caller's thread from start to end,
// and a task is used by one thread at a time.
//
// What is noted never holds a secret: libpq's messages name hosts, users
// and files, never a password, and the engine refuses a connection string
// that carries one.
#pragma once

#include <string>

namespace tavlek::engine {

// Notes the words of a failure; a later note of the same call is added
// after it ("first; second").
void NoteFailure(const std::string& words);
// The words noted since the last take, and none after it.
std::string TakeFailure();
// The words noted since the last take, left noted.
const std::string& NotedFailure();

}  // namespace tavlek::engine
