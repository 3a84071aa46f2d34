/*
 * Supplies the engine's C functions, so that code calling them can be run and checked without a
 * database. Each recording entry point turns its arguments into Arg values and passes them to
 * Record, which numbers the call, looks up its status and stores it. The entry points and the
 * query functions share the one State behind state(). Reset replaces that State, so scripts must
 * be set after a Reset and before the call they are meant for. Tests then read the outcome through
 * Calls, CallsOf or the text form from Trace.
 */
#include "engine_double.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "tavlek/records.h"

namespace engine_double {
namespace {

// The calls made and the scripts for coming ones. A status is keyed by function name and call
// number, where number 0 holds the fallback for the function. The reads are keyed by the call
// number of d_recreadA alone.
struct State {
    std::vector<Call> calls;
    std::map<std::string, int, std::less<>> counts;
    std::map<std::pair<std::string, int>, std::int32_t, std::less<>> statuses;
    std::map<int, std::string> reads;
};

// The static is built on first use and lives for the whole process, so calls and scripts carry
// over from one test to the next unless Reset runs between them.
State& state() {
    static State instance;
    return instance;
}

// Lends its address as the task handle. Nothing here reads it as a TASK, whose layout it does not
// have, so the handle is good for comparing and passing on.
char fakeTaskObject;

// Gives the fake entry an address of its own with the right function type. Render recognises that
// address and prints "lockcomm".
std::int32_t FakeLockCommEntry(std::int32_t*, LOCKCOMM_FCNS**) {
    return 0;
}

Arg Number(std::int64_t value) {
    return value;
}
Arg Ptr(const void* value) {
    return Pointer{value};
}
Arg TaskArg(TASK* task) {
    return Pointer{task};
}
// A null text is stored as an empty one, because a std::string cannot be built from a null
// pointer. A recorded null and a recorded "" therefore compare equal.
Arg TextArg(const char* text) {
    return Bytes{text == nullptr ? std::string() : text, true};
}
// Copies the bytes at the time of the call, so later changes to the caller's buffer do not alter
// the record. The caller must give a size that data really holds; null data gives no bytes.
Arg Raw(const void* data, std::size_t size) {
    return Bytes{
        data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size), false};
}

// A record reaches the engine as a bare pointer, so its length must come from its type. An unknown
// type gives 0, and Raw then copies nothing and the trace shows "[0 bytes]".
std::size_t RecordSize(std::int32_t rectype) {
    switch (rectype) {
        case TavlekDBLink::BASIDATA:
            return sizeof(TavlekDBLink::basidata);
        case TavlekDBLink::PELKOIMPORT:
            return sizeof(TavlekDBLink::pelkoimport);
        case TavlekDBLink::PELKOKUNDE:
            return sizeof(TavlekDBLink::pelkokunde);
        case TavlekDBLink::PELKOORDRE:
            return sizeof(TavlekDBLink::pelkoordre);
        case TavlekDBLink::PELKOITEM:
            return sizeof(TavlekDBLink::pelkoitem);
        default:
            return 0;
    }
}

// Records the call and gives its scripted status.
std::int32_t Record(std::string name, std::vector<Arg> args) {
    State& s = state();
    // Counting before the lookup makes the first call number 1, which leaves 0 free as the key for
    // the fallback status.
    const int n = ++s.counts[name];
    std::int32_t status = 0;
    // A status for this very call wins over the fallback. With 0 scripted as S_STORAGE and 2 as
    // S_TIMEOUT, calls 1 and 3 give S_STORAGE and call 2 gives S_TIMEOUT.
    if (const auto own = s.statuses.find(std::pair(name, n)); own != s.statuses.end()) {
        status = own->second;
    } else if (const auto every = s.statuses.find(std::pair(name, 0)); every != s.statuses.end()) {
        status = every->second;
    }
    // The name is moved away here, so both lookups must come before. The call is stored whatever
    // its status, which means that failed calls also appear in the trace.
    s.calls.push_back(Call{std::move(name), std::move(args)});
    return status;
}

std::string Render(const Arg& arg) {
    if (const auto* number = std::get_if<std::int64_t>(&arg)) {
        // Counts and database numbers pass through here too, so one that equalled a schema number
        // would be printed as that name.
        return SchemaName(*number);
    }
    if (const auto* pointer = std::get_if<Pointer>(&arg)) {
        if (pointer->value == nullptr) {
            return "null";
        }
        if (pointer->value == FakeTask()) {
            return "task";
        }
        if (pointer->value == reinterpret_cast<const void*>(FakeLockComm())) {
            return "lockcomm";
        }
        return "pointer";
    }
    if (const auto* bytes = std::get_if<Bytes>(&arg)) {
        if (!bytes->text) {
            return std::string("[").append(std::to_string(bytes->value.size())).append(" bytes]");
        }
        std::string quoted = "\"";
        for (const char c : bytes->value) {
            // A plain char may be signed, and 0xE9 would then be negative and fail the range test
            // for the wrong reason and print with extra digits. As an unsigned char it gives \xE9.
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F) {
                quoted += c;
            } else {
                // Five chars hold the backslash, the x, two hex digits and the closing NUL.
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                quoted += escape;
            }
        }
        return quoted + "\"";
    }
    // LockRequests is the one alternative left at this point. The list starts with its brace, so a
    // size above 1 means that an item has been written and a comma is due.
    std::string list = "{";
    for (const auto& [item, type] : std::get<LockRequests>(arg).value) {
        list +=
            (list.size() > 1 ? ", " : "") + SchemaName(item) + " '" + static_cast<char>(type) + "'";
    }
    return list + "}";
}

}  // namespace

// Searches record types, then sets, then keys, and the first match wins. A number found in none of
// them comes back in decimal, so 4 prints as "4" when the schema has no such number.
std::string SchemaName(std::int64_t number) {
    for (const auto& record : TavlekDBLink::kRecordTypes) {
        if (record.recordType == number) {
            return std::string(record.name);
        }
    }
    for (const auto& set : TavlekDBLink::kSets) {
        if (set.set == number) {
            return std::string(set.name);
        }
    }
    for (const auto& key : TavlekDBLink::kKeys) {
        if (key.key == number) {
            return std::string(key.name);
        }
    }
    return std::to_string(number);
}

TASK* FakeTask() {
    return reinterpret_cast<TASK*>(&fakeTaskObject);
}

LMC_AVAIL_FCN FakeLockComm() {
    return &FakeLockCommEntry;
}

void Reset() {
    // The call counts go as well, so the next call of each function is number 1 again. References
    // into the old list of calls must not be used after this.
    state() = State{};
}

void Script(std::string_view function, int n, std::int32_t status) {
    // The number counts from the last Reset, not from this line. Scripting the same function and
    // number again replaces the earlier status.
    state().statuses[std::pair(std::string(function), n)] = status;
}

void ScriptRead(int n, std::string bytes) {
    state().reads[n] = std::move(bytes);
}

const std::vector<Call>& Calls() {
    // This is the live list, which grows with each recorded call, so a reference to one of its
    // elements can go stale when another call is made. CallsOf gives copies instead.
    return state().calls;
}

std::vector<std::string> Trace() {
    std::vector<std::string> lines;
    for (const Call& call : state().calls) {
        std::string line = call.name + "(";
        for (std::size_t i = 0; i < call.args.size(); ++i) {
            line += (i > 0 ? ", " : "") + Render(call.args[i]);
        }
        lines.push_back(line + ")");
    }
    return lines;
}

std::vector<Call> CallsOf(std::string_view function) {
    std::vector<Call> found;
    for (const Call& call : state().calls) {
        if (call.name == function) {
            found.push_back(call);
        }
    }
    return found;
}

}  // namespace engine_double

using engine_double::Number;
using engine_double::Ptr;
using engine_double::Raw;
using engine_double::Record;
using engine_double::TaskArg;
using engine_double::TextArg;

namespace {

// The bytes of a key value of the field (only the import's key is used).
std::size_t KeySize(int32_t field) {
    return field == TavlekDBLink::PELKOIMPORT_PELKOID ? sizeof(TavlekDBLink::pelkoimport_pelkoid)
                                                      : 0;
}

}  // namespace

extern "C" {

int32_t d_opentaskA(TASK** task) {
    const std::int32_t status = Record("d_opentaskA", {Ptr(task)});
    if (status == S_OKAY && task != nullptr) {
        *task = engine_double::FakeTask();
    }
    return status;
}

int32_t d_closetaskA(TASK* task) {
    return Record("d_closetaskA", {TaskArg(task)});
}

int32_t d_lockmgrA(const char* name, TASK* task) {
    return Record("d_lockmgrA", {TextArg(name), TaskArg(task)});
}

int32_t d_dblogA(const char* dir, TASK* task) {
    return Record("d_dblogA", {TextArg(dir), TaskArg(task)});
}

int32_t d_dbtafA(const char* dir, TASK* task) {
    return Record("d_dbtafA", {TextArg(dir), TaskArg(task)});
}

int32_t d_ctbpathA(const char* dir, TASK* task) {
    return Record("d_ctbpathA", {TextArg(dir), TaskArg(task)});
}

int32_t d_dbdpathA(const char* dir, TASK* task) {
    return Record("d_dbdpathA", {TextArg(dir), TaskArg(task)});
}

int32_t d_dbfpathA(const char* dir, TASK* task) {
    return Record("d_dbfpathA", {TextArg(dir), TaskArg(task)});
}

int32_t d_setpagesA(int32_t dbpages, int32_t ovpages, TASK* task) {
    return Record("d_setpagesA", {Number(dbpages), Number(ovpages), TaskArg(task)});
}

int32_t d_on_optA(uint32_t options, TASK* task) {
    return Record("d_on_optA", {Number(options), TaskArg(task)});
}

LMC_AVAIL_FCN psp_lmcFindA(const char* name) {
    Record("psp_lmcFindA", {TextArg(name)});
    // The result depends on the name alone. The status from Record is dropped, so scripting one
    // for this function has no effect.
    return name != nullptr && std::strcmp(name, "TCP") == 0 ? engine_double::FakeLockComm()
                                                            : nullptr;
}

int32_t d_lockcommA(LMC_AVAIL_FCN fcn, TASK* task) {
    return Record("d_lockcommA", {Ptr(reinterpret_cast<const void*>(fcn)), TaskArg(task)});
}

int32_t d_checkidA(const char* userid, TASK* task) {
    return Record("d_checkidA", {TextArg(userid), TaskArg(task)});
}

int32_t d_dbuseridA(const char* userid, TASK* task) {
    return Record("d_dbuseridA", {TextArg(userid), TaskArg(task)});
}

int32_t d_openA(const char* dbname, const char* mode, TASK* task) {
    return Record("d_openA", {TextArg(dbname), TextArg(mode), TaskArg(task)});
}

int32_t d_closeA(TASK* task) {
    return Record("d_closeA", {TaskArg(task)});
}

int32_t d_trbeginA(const char* tid, TASK* task) {
    return Record("d_trbeginA", {TextArg(tid), TaskArg(task)});
}

int32_t d_trendA(TASK* task) {
    return Record("d_trendA", {TaskArg(task)});
}

int32_t d_trabortA(TASK* task) {
    return Record("d_trabortA", {TaskArg(task)});
}

// Gives no words and is not recorded: it reads and changes nothing, and the
// lines of a failure's cause are the real engine's tests'.
int32_t d_failtextA(char* text, size_t size, TASK*) {
    // Ends the text at once, so a caller that prints its buffer gets an empty string instead of
    // whatever was there before.
    if (text != nullptr && size > 0) {
        *text = '\0';
    }
    return S_OKAY;
}

int32_t d_trbatchA(const char* batchid, TASK* task) {
    return Record("d_trbatchA", {TextArg(batchid), TaskArg(task)});
}

int32_t d_batchfindA(TASK* task, int32_t dbn) {
    return Record("d_batchfindA", {TaskArg(task), Number(dbn)});
}

int32_t d_lockA(int32_t count, LOCK_REQUEST* requests, TASK* task, int32_t dbn) {
    engine_double::LockRequests decoded;
    // The requests are copied out now, since the array belongs to the caller and may be gone when
    // a test looks. A null array gives an empty list, while the count is still recorded as passed.
    for (int32_t i = 0; requests != nullptr && i < count; ++i) {
        decoded.value.emplace_back(requests[i].item, requests[i].type);
    }
    std::vector<engine_double::Arg> args;
    args.reserve(4);
    args.emplace_back(Number(count));
    args.emplace_back(std::move(decoded));
    args.emplace_back(TaskArg(task));
    args.emplace_back(Number(dbn));
    return Record("d_lockA", std::move(args));
}

int32_t d_fillnewA(int32_t rectype, const void* record, TASK* task, int32_t dbn) {
    return Record("d_fillnewA", {Number(rectype), Raw(record, engine_double::RecordSize(rectype)),
                                 TaskArg(task), Number(dbn)});
}

int32_t d_recfrstA(int32_t rectype, TASK* task, int32_t dbn) {
    return Record("d_recfrstA", {Number(rectype), TaskArg(task), Number(dbn)});
}

int32_t d_recreadA(void* record, TASK* task, int32_t dbn) {
    auto& reads = engine_double::state().reads;
    // Record has not counted this call yet, hence the + 1: at the first call the count is 0 and
    // the bytes scripted for 1 are used.
    const int n = engine_double::state().counts["d_recreadA"] + 1;
    std::string copied;
    if (const auto scripted = reads.find(n); scripted != reads.end() && record != nullptr) {
        copied = scripted->second;
        // The length is that of the scripted bytes, so a test must not script more than the
        // caller's buffer holds. The copy is made whatever status is scripted for the call.
        std::memcpy(record, copied.data(), copied.size());
    }
    return Record("d_recreadA", {Raw(copied.data(), copied.size()), TaskArg(task), Number(dbn)});
}

// Leaves *rectype as it is: the facade's saves with a batch id run on the
// real engine in their tests.
int32_t d_crtypeA(int32_t* rectype, TASK* task, int32_t dbn) {
    return Record("d_crtypeA", {engine_double::Pointer{rectype}, TaskArg(task), Number(dbn)});
}

int32_t d_setorA(int32_t set, TASK* task, int32_t dbn) {
    return Record("d_setorA", {Number(set), TaskArg(task), Number(dbn)});
}

int32_t d_connectA(int32_t set, TASK* task, int32_t dbn) {
    return Record("d_connectA", {Number(set), TaskArg(task), Number(dbn)});
}

int32_t d_keyfindA(int32_t field, const void* key, TASK* task, int32_t dbn) {
    return Record("d_keyfindA",
                  {Number(field), Raw(key, KeySize(field)), TaskArg(task), Number(dbn)});
}

int32_t d_trkeyfindA(int32_t field, const void* key, TASK* task, int32_t dbn) {
    return Record("d_trkeyfindA",
                  {Number(field), Raw(key, KeySize(field)), TaskArg(task), Number(dbn)});
}

int32_t d_keyprevA(int32_t field, TASK* task, int32_t dbn) {
    return Record("d_keyprevA", {Number(field), TaskArg(task), Number(dbn)});
}

}  // extern "C"
