// The engine's C calls: argument checks, then the task does the work. No
// call throws, since an exception that left a C call would end the host:
// every call whose work may raise runs through Guarded, which answers
// whatever it raised (std::bad_alloc from a string or a vector, a failure on
// the way to a server) with S_STORAGE and loses a transaction it happened in
// (Task::LoseTransaction).
#include <cstring>
#include <string>

#include "dictionary.h"
#include "failure_note.h"
#include "storage.h"
#include "task.h"
#include "tavlek/engine.h"

using tavlek::engine::Task;

namespace {

// The words of the last failed call of this thread that ran for no task.
thread_local std::string failureWithoutTask;

// The one way into the engine: body's status, or S_STORAGE when it raised.
// task is the task body works on, or null; it keeps the words of a failure
// (tavlek::engine::failure_note.h), or the thread does where there is none.
template <typename Body>
int32_t Guarded(TASK* task, Body body) noexcept {
    tavlek::engine::TakeFailure();  // nothing of an earlier call
    int32_t status;
    try {
        status = body();
    } catch (...) {
        if (task != nullptr) {
            task->LoseTransaction();
        }
        status = S_STORAGE;
    }
    if (status != S_OKAY && status != S_NOTFOUND && status != S_CONFIRMED) {
        try {
            (task != nullptr ? task->failureText : failureWithoutTask) =
                tavlek::engine::TakeFailure();
        } catch (...) {
            // Out of memory for the words: the status stands alone.
        }
    }
    return status;
}

// A call on a task: S_BADARG for a null task, else body(task) guarded.
template <typename Body>
int32_t OnTask(TASK* task, Body body) noexcept {
    return task == nullptr ? S_BADARG : Guarded(task, [&] { return body(*task); });
}

// The entry that psp_lmcFindA hands out for "TCP". The engine needs no lock
// manager, so the entry only reports success.
int32_t TcpLockCommunication(int32_t* status, LOCKCOMM_FCNS** fcns) {
    if (status != nullptr) {
        *status = S_OKAY;
    }
    if (fcns != nullptr) {
        *fcns = nullptr;
    }
    return S_OKAY;
}

int32_t Keep(const char* text, TASK* task, std::string Task::*setting) {
    return OnTask(task, [&](Task& t) {
        if (text == nullptr) {
            return S_BADARG;
        }
        t.*setting = text;
        return S_OKAY;
    });
}

// The path of database dbname (its part after the last '/') in directory dir.
bool DatabasePath(const char* dir, const char* dbname, std::string* path) {
    if (dir == nullptr || dbname == nullptr) {
        return false;
    }
    std::string name = tavlek::engine::DecodePath(dbname);
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    *path = tavlek::engine::DecodePath(dir);
    if (!path->empty() && path->back() != '/') {
        *path += '/';
    }
    *path += name;
    return true;
}

}  // namespace

extern "C" {

int32_t d_opentaskA(TASK** task) {
    if (task == nullptr) {
        return S_BADARG;
    }
    *task = nullptr;
    return Guarded(nullptr, [&] {
        *task = new TASK;
        return S_OKAY;
    });
}

// Needs no guard: destructors raise nothing.
int32_t d_failtextA(char* text, size_t size, TASK* task) {
    if (text == nullptr || size == 0) {
        return S_BADARG;
    }
    const std::string& words = task != nullptr ? task->failureText : failureWithoutTask;
    const size_t length = words.size() < size - 1 ? words.size() : size - 1;
    std::memcpy(text, words.data(), length);
    text[length] = '\0';
    return S_OKAY;
}

int32_t d_closetaskA(TASK* task) {
    if (task == nullptr) {
        return S_BADARG;
    }
    delete task;
    return S_OKAY;
}

int32_t d_lockmgrA(const char* name, TASK* task) {
    return Keep(name, task, &Task::lockManager);
}
int32_t d_dblogA(const char* dir, TASK* task) {
    return Keep(dir, task, &Task::logDirectory);
}
int32_t d_dbtafA(const char* dir, TASK* task) {
    return Keep(dir, task, &Task::tafDirectory);
}
int32_t d_ctbpathA(const char* dir, TASK* task) {
    return Keep(dir, task, &Task::ctbPath);
}
int32_t d_dbdpathA(const char* dir, TASK* task) {
    return Keep(dir, task, &Task::dbdPath);
}
int32_t d_dbfpathA(const char* dir, TASK* task) {
    return Keep(dir, task, &Task::dbfPath);
}
int32_t d_dbuseridA(const char* userid, TASK* task) {
    return Keep(userid, task, &Task::userId);
}

int32_t d_setpagesA(int32_t dbpages, int32_t ovpages, TASK* task) {
    return OnTask(task, [&](Task& t) {
        if (dbpages < 0 || ovpages < 0) {
            return S_BADARG;
        }
        t.databasePages = dbpages;
        t.overflowPages = ovpages;
        return S_OKAY;
    });
}

int32_t d_on_optA(uint32_t options, TASK* task) {
    return OnTask(task, [&](Task& t) {
        t.options |= options;
        return S_OKAY;
    });
}

// Compares in place: nothing here allocates, so nothing can raise.
LMC_AVAIL_FCN psp_lmcFindA(const char* name) {
    return name != nullptr && std::strcmp(name, "TCP") == 0 ? &TcpLockCommunication : nullptr;
}

int32_t d_lockcommA(LMC_AVAIL_FCN fcn, TASK* task) {
    return OnTask(task, [&](Task& t) {
        t.lockCommunication = fcn;
        return S_OKAY;
    });
}

int32_t d_checkidA(const char* userid, TASK* task) {
    return OnTask(task, [&](Task& t) { return userid ? t.CheckId(userid) : S_BADUSERID; });
}

int32_t d_openA(const char* dbname, const char* mode, TASK* task) {
    return OnTask(task, [&](Task& t) {
        if (dbname == nullptr || mode == nullptr) {
            return S_BADARG;
        }
        return t.Open(dbname, mode, tavlek::engine::SsDictionary());
    });
}

int32_t d_closeA(TASK* task) {
    return OnTask(task, [](Task& t) { return t.Close(); });
}

int32_t d_dbcreateA(const char* dir, const char* dbname) {
    return Guarded(nullptr, [&] {
        std::string path;
        if (!DatabasePath(dir, dbname, &path)) {
            return S_BADARG;
        }
        return tavlek::engine::CreateStorage(path, tavlek::engine::SsDictionary());
    });
}

int32_t d_dbdestroyA(const char* dir, const char* dbname) {
    return Guarded(nullptr, [&] {
        std::string path;
        if (!DatabasePath(dir, dbname, &path)) {
            return S_BADARG;
        }
        return tavlek::engine::DestroyStorage(path);
    });
}

int32_t d_dbformatA(const char* dbname, TASK* task, int32_t* found, int32_t* expected) {
    return OnTask(task, [&](Task& t) {
        if (dbname == nullptr || found == nullptr || expected == nullptr) {
            return S_BADARG;
        }
        return t.ReadFormat(dbname, found, expected);
    });
}

int32_t d_integrityA(char* report, size_t size, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.Integrity(report, size, dbn); });
}

int32_t d_trbeginA(const char*, TASK* task) {
    return OnTask(task, [](Task& t) { return t.TransactionBegin(0); });
}
int32_t d_trendA(TASK* task) {
    return OnTask(task, [](Task& t) { return t.TransactionEnd(); });
}
int32_t d_trabortA(TASK* task) {
    return OnTask(task, [](Task& t) { return t.TransactionAbort(); });
}

int32_t d_trbatchA(const char* batchid, TASK* task) {
    return OnTask(task, [&](Task& t) { return t.NameBatch(batchid); });
}
int32_t d_batchfindA(TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.StoredBatch(dbn); });
}
int32_t d_batchnextA(const char* after, char* batchid, size_t size, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.NextBatch(after, batchid, size, dbn); });
}

int32_t d_batchforgetA(int64_t before, int64_t* forgotten, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.ForgetBatches(before, forgotten, dbn); });
}

int32_t d_lockA(int32_t count, LOCK_REQUEST* requests, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.Lock(count, requests, dbn); });
}

int32_t d_fillnewA(int32_t rectype, const void* record, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.FillNew(rectype, record, dbn); });
}
int32_t d_recfrstA(int32_t rectype, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.RecordStep(rectype, true, dbn); });
}
int32_t d_recnextA(int32_t rectype, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.RecordStep(rectype, false, dbn); });
}
int32_t d_recreadA(void* record, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.RecordRead(record, dbn); });
}
int32_t d_crtypeA(int32_t* rectype, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.CurrentType(rectype, dbn); });
}
int32_t d_crgetA(DB_ADDR* addr, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.CurrentGet(addr, dbn); });
}
int32_t d_crsetA(const DB_ADDR* addr, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.CurrentSet(addr, dbn); });
}

int32_t d_setorA(int32_t set, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.SetOwner(set, dbn); });
}
int32_t d_connectA(int32_t set, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.Connect(set, dbn); });
}
int32_t d_findfmA(int32_t set, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.MemberStep(set, true, dbn); });
}
int32_t d_findnmA(int32_t set, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.MemberStep(set, false, dbn); });
}
int32_t d_findownerA(int32_t set, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.FindOwner(set, dbn); });
}

int32_t d_keyfindA(int32_t field, const void* key, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.KeyFind(field, key, dbn); });
}
int32_t d_keyprevA(int32_t field, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.KeyStep(field, false, dbn); });
}
int32_t d_keynextA(int32_t field, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.KeyStep(field, true, dbn); });
}
int32_t d_keyfrstA(int32_t field, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.KeyEnd(field, false, dbn); });
}
int32_t d_keylastA(int32_t field, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.KeyEnd(field, true, dbn); });
}
int32_t d_trkeyfindA(int32_t field, const void* key, TASK* task, int32_t dbn) {
    return OnTask(task, [&](Task& t) { return t.AnnounceKeyFind(field, key, dbn); });
}

}  // extern "C"
