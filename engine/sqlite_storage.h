// The embedded storage: one SQLite database file, the connection to it, the
// statements prepared for it, its dictionary, and the state of the
// transaction that runs on it.
//
// Not thread-safe: owned by one task, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavlek::engine {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
    void operator()(sqlite3* connection) const;
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionDeleter>;

class SqliteStorage final : public Storage {
  public:
    static int32_t Create(const std::string& path, const Dictionary& dictionary);
    static int32_t Open(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                        int lock_timeout_ms, std::unique_ptr<Storage>* storage);

    ~SqliteStorage() override;

    const Dictionary& GetDictionary() const override { return dictionary_; }

    bool InTransaction() const override { return in_transaction_; }
    int32_t Begin() override;
    int32_t LockWrite() override;
    int32_t Commit() override;
    void Abort() override;

    int32_t InsertRecord(int record_index, const void* data, int64_t* addr) override;
    int32_t ReadRecord(int64_t addr, void* out, size_t size) override;
    int32_t RecordExists(int64_t addr) override;
    int32_t NextRecord(int32_t rectype, int64_t after, int64_t* addr) override;

    int32_t InsertMember(int32_t set, int64_t owner, int64_t member) override;
    int32_t FirstMember(int32_t set, int64_t owner, int64_t* member) override;
    int32_t NextMember(int32_t set, int64_t owner, int64_t after, int64_t* member) override;
    int32_t OwnerOf(int32_t set, int64_t member, int64_t* owner) override;

    int32_t KeyFind(int32_t field, const unsigned char* value, size_t length,
                    KeyEntry* found) override;
    int32_t KeyStep(int32_t field, const KeyEntry& from, bool forward, KeyEntry* found) override;
    int32_t KeyEnd(int32_t field, bool last, KeyEntry* found) override;

    int32_t Integrity(std::string* report) override;

  private:
    SqliteStorage(ConnectionHandle connection, OpenMode mode, const Dictionary& dictionary,
                  int lock_timeout_ms);
    int32_t Prepare();
    int32_t EnsureSnapshot();
    // The status of a failed statement; notes a transaction SQLite rolled back.
    int32_t Failed(int rc);
    // Steps a statement that answers one address: S_NOTFOUND when it answers none.
    int32_t StepAddress(sqlite3_stmt* statement, int64_t* addr);
    // Steps a statement that answers one key row (value, dup, addr) of field.
    // S_STORAGE when the entry's address is not of the key's record type (a
    // damaged file): a caller's buffer is sized for that type.
    int32_t StepKey(sqlite3_stmt* statement, int32_t field, KeyEntry* found);
    int32_t NextAddress(int record_index, int64_t* addr);
    int32_t CheckStructure(std::vector<std::string>* problems);
    void EndTransaction();

    ConnectionHandle connection_;
    bool read_only_;
    Dictionary dictionary_;
    int lock_timeout_ms_;

    bool in_transaction_ = false;
    bool began_ = false;                 // SQLite's transaction is open
    bool write_locked_ = false;          // and holds the write lock
    bool lost_ = false;                  // SQLite rolled it back after an error
    std::vector<int64_t> next_address_;  // per record type, while write locked; 0 unknown
    // Per set, while write locked: the owner that got the last member, and
    // that member's seq (the owner's highest).
    struct LastMember {
        int64_t owner = 0;
        int64_t seq = 0;
    };
    std::vector<LastMember> last_member_of_;

    StatementHandle begin_, begin_immediate_, take_write_lock_, commit_, rollback_;
    StatementHandle insert_record_, delete_record_, read_record_, last_record_, next_record_;
    StatementHandle insert_member_, last_member_, first_member_, next_member_, owner_of_;
    StatementHandle insert_key_, delete_key_, find_key_, key_before_, key_after_, key_first_,
        key_last_;
};

}  // namespace tavlek::engine
