#include "task.h"

#include <cstdlib>
#include <cstring>

#include "record_address.h"
#include "tavlek/error.h"
#include "tavlek/settings.h"
#include "tavlek/text.h"

namespace tavlek::engine {

namespace {

std::string BaseName(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string DecodePath(const char* text) {
    return text::Utf16ToUtf8(text::DecodeWindows1252(text));
}

int LockTimeoutFromEnvironment() {
    try {
        return static_cast<int>(LockTimeout().count());
    } catch (const Error&) {
        return -1;
    }
}

Task::Task() : lock_timeout_ms_(LockTimeoutFromEnvironment()) {}

Task::~Task() {
    Close();
}

int32_t Task::CheckId(const char* userid) {
    if (!IsUsableUserId(userid)) {
        return S_BADUSERID;
    }
    return user_id_lock_.Take(DecodePath(dbf_path.c_str()), DecodePath(userid));
}

int32_t Task::Open(const char* name, const char* mode, const Dictionary& dictionary) {
    if (database_) {
        return database_->InTransaction() ? S_TRACTIVE : S_BADARG;
    }
    if (lock_timeout_ms_ < 0) {
        return S_BADARG;
    }
    OpenMode open_mode;
    if (std::strcmp(mode, "s") == 0) {
        open_mode = OpenMode::kShared;
    } else if (std::strcmp(mode, "r") == 0) {
        open_mode = OpenMode::kReadOnly;
    } else {
        return S_BADARG;
    }
    int32_t status =
        OpenStorage(FilePath(name), open_mode, dictionary, lock_timeout_ms_, &database_);
    if (status != S_OKAY) {
        return status;
    }
    ForgetAll();
    return S_OKAY;
}

std::string Task::FilePath(const char* name) const {
    std::string file = DecodePath(name);
    if (!dbf_path.empty()) {
        std::string directory = DecodePath(dbf_path.c_str());
        if (directory.back() != '/') {
            directory += '/';
        }
        file = directory + BaseName(file);
    }
    return file;
}

int32_t Task::ReadFormat(const char* name, int32_t* found, int32_t* expected) const {
    return ReadStorageFormat(FilePath(name), lock_timeout_ms_, found, expected);
}

int32_t Task::Close() {
    if (!database_) {
        return S_DBNOTOPEN;
    }
    database_->Abort();
    database_.reset();
    sets_.clear();
    keys_.clear();
    current_ = 0;
    return S_OKAY;
}

Storage* Task::Use(int32_t dbn, int32_t* status) {
    if (!database_ || dbn != 0) {
        *status = S_DBNOTOPEN;
        return nullptr;
    }
    *status = S_OKAY;
    return database_.get();
}

Storage* Task::UseNumber(int (Dictionary::*find)(int32_t) const, int32_t number, int32_t dbn,
                         int* index, int32_t* status) {
    Storage* db = Use(dbn, status);
    if (db) {
        *index = (db->GetDictionary().*find)(number);
        if (*index < 0) {
            *status = S_INVALID;
            return nullptr;
        }
    }
    return db;
}

Storage* Task::UseSet(int32_t set, int32_t dbn, int* index, int32_t* status) {
    return UseNumber(&Dictionary::SetIndex, set, dbn, index, status);
}

Storage* Task::UseKey(int32_t field, int32_t dbn, int* index, int32_t* status) {
    return UseNumber(&Dictionary::KeyIndex, field, dbn, index, status);
}

Storage* Task::UseRecordType(int32_t rectype, int32_t dbn, int* index, int32_t* status) {
    return UseNumber(&Dictionary::RecordIndex, rectype, dbn, index, status);
}

void Task::ForgetAll() {
    current_ = 0;
    sets_.assign(database_->GetDictionary().sets.size(), SetCurrency{});
    keys_.assign(database_->GetDictionary().keys.size(), KeyPosition{});
}

void Task::ForgetVanished() {
    auto gone = [this](int64_t addr) {
        return addr != 0 && database_->RecordExists(addr) != S_OKAY;
    };
    if (gone(current_)) {
        current_ = 0;
    }
    for (SetCurrency& set : sets_) {
        if (gone(set.owner)) {
            set = SetCurrency{};
        } else if (gone(set.member)) {
            set.member = 0;
        }
    }
    for (KeyPosition& key : keys_) {
        if (key.valid && gone(key.at.addr)) {
            key = KeyPosition{};
        }
    }
}

int32_t Task::TransactionBegin(int32_t dbn) {
    int32_t status;
    Storage* db = Use(dbn, &status);
    return db ? db->Begin() : status;
}

int32_t Task::TransactionEnd() {
    int32_t status;
    Storage* db = Use(0, &status);
    if (!db) {
        return status;
    }
    status = db->Commit();
    if (status != S_OKAY && status != S_NOTRANS) {
        ForgetVanished();
    }
    return status;
}

int32_t Task::TransactionAbort() {
    int32_t status;
    Storage* db = Use(0, &status);
    if (!db) {
        return status;
    }
    if (!db->InTransaction()) {
        return S_NOTRANS;
    }
    db->Abort();
    ForgetVanished();
    return S_OKAY;
}

int32_t Task::Lock(int32_t count, const LOCK_REQUEST* requests, int32_t dbn) {
    int32_t status;
    Storage* db = Use(dbn, &status);
    if (!db) {
        return status;
    }
    if (count < 0 || (count > 0 && requests == nullptr)) {
        return S_BADARG;
    }
    if (!db->InTransaction()) {
        return S_NOTRANS;
    }
    bool write = false;
    for (int32_t i = 0; i < count; ++i) {
        if (db->GetDictionary().RecordIndex(requests[i].item) < 0) {
            return S_INVALID;
        }
        if (requests[i].type == 'w') {
            write = true;
        } else if (requests[i].type != 'r') {
            return S_BADARG;
        }
    }
    return write ? db->LockWrite() : S_OKAY;
}

int32_t Task::Integrity(char* report, size_t size, int32_t dbn) {
    int32_t status;
    Storage* db = Use(dbn, &status);
    if (!db) {
        return status;
    }
    std::string text;
    status = db->Integrity(&text);
    if (report != nullptr && size > 0) {
        size_t length = text.size() < size - 1 ? text.size() : size - 1;
        std::memcpy(report, text.data(), length);
        report[length] = '\0';
    }
    return status;
}

}  // namespace tavlek::engine
