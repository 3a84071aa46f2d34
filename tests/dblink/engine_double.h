// A scripted, recording stand-in for the engine's C calls, linked into the
// facade's unit tests in place of the engine. Every call is recorded in order
// with its name and arguments: integers as numbers, task handles and function
// entries as pointers, text buffers up to their NUL, records and keys as their
// bytes (sized by record type or key field), lock request arrays decoded.
// Each call returns the status scripted for that function and that call
// number, else 0. d_opentaskA stores the fake task handle through its
// argument when it returns 0; d_recreadA copies out the bytes scripted for its
// call number (nothing when none are).
//
// Thread safety: none; the facade's tests run on one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlek/engine.h"

namespace engine_double {

// Opaque pointer arguments (task handles, the lock-communication entry, the
// address d_opentaskA writes to).
struct Pointer {
    const void* value;
    bool operator==(const Pointer&) const = default;
};
// A buffer argument's bytes: a text up to its NUL, or a record or key whole.
struct Bytes {
    std::string value;
    bool text = false;
    bool operator==(const Bytes&) const = default;
};
struct LockRequests {
    std::vector<std::pair<std::int32_t, std::int32_t>> value;  // (item, type)
    bool operator==(const LockRequests&) const = default;
};
using Arg = std::variant<std::int64_t, Pointer, Bytes, LockRequests>;

struct Call {
    std::string name;
    std::vector<Arg> args;
};

// The handle that d_opentaskA hands out.
TASK* FakeTask();
// The entry that psp_lmcFindA returns for "TCP".
LMC_AVAIL_FCN FakeLockComm();

// Forgets every call and every script.
void Reset();
// The n-th call (from 1) of function returns status; n = 0 scripts every call
// of the function that has no script of its own.
void Script(std::string_view function, int n, std::int32_t status);
// The n-th call (from 1) of d_recreadA copies bytes into its buffer.
void ScriptRead(int n, std::string bytes);

const std::vector<Call>& Calls();
// The name in tavlek/schema.h of the record type, set or key of that number
// (their numbers do not overlap), or the number in decimal.
std::string SchemaName(std::int64_t number);
// Every call rendered as text, e.g. d_setorA(pelkoimport_ordrer, task, 0):
// numbers by SchemaName, the fake handle as "task", text buffers quoted (other bytes than
// printable ASCII as \xNN), records and keys as "[N bytes]", lock requests
// as {item 'letter', ...}. d_recreadA shows the bytes it copied out.
std::vector<std::string> Trace();
// The recorded calls of one function, in order.
std::vector<Call> CallsOf(std::string_view function);

}  // namespace engine_double
