// The engine's C calls: argument checks, then the task does the work. No
// call throws; every failure is a status.
#include <new>
#include <string>

#include "dictionary.h"
#include "storage.h"
#include "task.h"
#include "tavlek/engine.h"

using tavlek::engine::Task;

namespace {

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
    if (task == nullptr || text == nullptr) {
        return S_BADARG;
    }
    task->*setting = text;
    return S_OKAY;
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
    *task = new (std::nothrow) TASK;
    return *task ? S_OKAY : S_STORAGE;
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
    if (task == nullptr || dbpages < 0 || ovpages < 0) {
        return S_BADARG;
    }
    task->databasePages = dbpages;
    task->overflowPages = ovpages;
    return S_OKAY;
}

int32_t d_on_optA(uint32_t options, TASK* task) {
    if (task == nullptr) {
        return S_BADARG;
    }
    task->options |= options;
    return S_OKAY;
}

LMC_AVAIL_FCN psp_lmcFindA(const char* name) {
    if (name != nullptr && std::string(name) == "TCP") {
        return &TcpLockCommunication;
    }
    return nullptr;
}

int32_t d_lockcommA(LMC_AVAIL_FCN fcn, TASK* task) {
    if (task == nullptr) {
        return S_BADARG;
    }
    task->lockCommunication = fcn;
    return S_OKAY;
}

int32_t d_checkidA(const char* userid, TASK* task) {
    if (task == nullptr) {
        return S_BADARG;
    }
    if (userid == nullptr) {
        return S_BADUSERID;
    }
    return task->CheckId(userid);
}

int32_t d_openA(const char* dbname, const char* mode, TASK* task) {
    if (task == nullptr || dbname == nullptr || mode == nullptr) {
        return S_BADARG;
    }
    return task->Open(dbname, mode, tavlek::engine::SsDictionary());
}

int32_t d_closeA(TASK* task) {
    return task ? task->Close() : S_BADARG;
}

int32_t d_dbcreateA(const char* dir, const char* dbname) {
    std::string path;
    if (!DatabasePath(dir, dbname, &path)) {
        return S_BADARG;
    }
    return tavlek::engine::CreateStorage(path, tavlek::engine::SsDictionary());
}

int32_t d_dbformatA(const char* dbname, TASK* task, int32_t* found, int32_t* expected) {
    if (task == nullptr || dbname == nullptr || found == nullptr || expected == nullptr) {
        return S_BADARG;
    }
    return task->ReadFormat(dbname, found, expected);
}

int32_t d_integrityA(char* report, size_t size, TASK* task, int32_t dbn) {
    return task ? task->Integrity(report, size, dbn) : S_BADARG;
}

int32_t d_trbeginA(const char*, TASK* task) {
    return task ? task->TransactionBegin(0) : S_BADARG;
}
int32_t d_trendA(TASK* task) {
    return task ? task->TransactionEnd() : S_BADARG;
}
int32_t d_trabortA(TASK* task) {
    return task ? task->TransactionAbort() : S_BADARG;
}

int32_t d_lockA(int32_t count, LOCK_REQUEST* requests, TASK* task, int32_t dbn) {
    return task ? task->Lock(count, requests, dbn) : S_BADARG;
}

int32_t d_fillnewA(int32_t rectype, const void* record, TASK* task, int32_t dbn) {
    return task ? task->FillNew(rectype, record, dbn) : S_BADARG;
}
int32_t d_recfrstA(int32_t rectype, TASK* task, int32_t dbn) {
    return task ? task->RecordFirst(rectype, dbn) : S_BADARG;
}
int32_t d_recnextA(int32_t rectype, TASK* task, int32_t dbn) {
    return task ? task->RecordNext(rectype, dbn) : S_BADARG;
}
int32_t d_recreadA(void* record, TASK* task, int32_t dbn) {
    return task ? task->RecordRead(record, dbn) : S_BADARG;
}
int32_t d_crtypeA(int32_t* rectype, TASK* task, int32_t dbn) {
    return task ? task->CurrentType(rectype, dbn) : S_BADARG;
}
int32_t d_crgetA(DB_ADDR* addr, TASK* task, int32_t dbn) {
    return task ? task->CurrentGet(addr, dbn) : S_BADARG;
}
int32_t d_crsetA(const DB_ADDR* addr, TASK* task, int32_t dbn) {
    return task ? task->CurrentSet(addr, dbn) : S_BADARG;
}

int32_t d_setorA(int32_t set, TASK* task, int32_t dbn) {
    return task ? task->SetOwner(set, dbn) : S_BADARG;
}
int32_t d_connectA(int32_t set, TASK* task, int32_t dbn) {
    return task ? task->Connect(set, dbn) : S_BADARG;
}
int32_t d_findfmA(int32_t set, TASK* task, int32_t dbn) {
    return task ? task->FindFirstMember(set, dbn) : S_BADARG;
}
int32_t d_findnmA(int32_t set, TASK* task, int32_t dbn) {
    return task ? task->FindNextMember(set, dbn) : S_BADARG;
}
int32_t d_findownerA(int32_t set, TASK* task, int32_t dbn) {
    return task ? task->FindOwner(set, dbn) : S_BADARG;
}

int32_t d_keyfindA(int32_t field, const void* key, TASK* task, int32_t dbn) {
    return task ? task->KeyFind(field, key, dbn) : S_BADARG;
}
int32_t d_keyprevA(int32_t field, TASK* task, int32_t dbn) {
    return task ? task->KeyStep(field, false, dbn) : S_BADARG;
}
int32_t d_keynextA(int32_t field, TASK* task, int32_t dbn) {
    return task ? task->KeyStep(field, true, dbn) : S_BADARG;
}
int32_t d_keyfrstA(int32_t field, TASK* task, int32_t dbn) {
    return task ? task->KeyEnd(field, false, dbn) : S_BADARG;
}
int32_t d_keylastA(int32_t field, TASK* task, int32_t dbn) {
    return task ? task->KeyEnd(field, true, dbn) : S_BADARG;
}

}  // extern "C"
