// What the facade's translation units share and the library keeps to itself:
// the engine task handle and the conversion of text into the fixed byte
// buffers that the engine's C calls take.
//
// Thread safety: none; the facade's state is process-wide and its callers
// serialise their calls (Tavlek::Mutex).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/text.h"

namespace TavlekDBLink {

// The engine task that OpenDB creates; every engine call of the facade passes
// it. Null at load and after CloseDB.
extern TASK* dbTask;

// Fills buf (buflen >= 1 bytes) with the Windows-1252 form of s, cut to
// buflen - 1 bytes, then zero bytes to the end; line ends at the end of the
// text are cleared too. A null or empty s gives buflen zero bytes. Returns buf.
char* StringToChar(const tavlek::Text& s, char* buf, std::int16_t buflen);

// text followed by the status in decimal and ")." as the log lines print it.
std::u16string StatusLine(std::u16string_view text, std::int32_t status);

using tavlek::FailureWords;

}  // namespace TavlekDBLink
