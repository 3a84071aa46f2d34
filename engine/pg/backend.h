// The storage of a database on a PostgreSQL server (the database directory
// names it in a server file, pg_server_file.h). The schema is derived from
// the dictionary and stated beside the code in pg_storage.cpp.
//
// Writes that cannot be refused (a record without a unique key or with a
// key value that a search under the write lock has shown free, a membership
// of a record made in the same transaction) are gathered and sent in one
// statement per record type with the next statement that waits for the
// server; a failure among them shows at that statement, at the latest at
// Commit, which then answers non-zero with nothing of the transaction stored.
//
// Not thread-safe: owned by one task, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg/connection.h"
#include "pg/server_file.h"
#include "storage.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

class PgStorage final : public Storage {
  public:
    // Creates the schema of the dictionary in the address's database, whole
    // or not at all. S_DUPLICATE when the schema exists; S_NOFILE when the
    // server cannot be reached.
    static int32_t Create(const pg::ServerAddress& address, const Dictionary& dictionary);
    static int32_t Open(const pg::ServerAddress& address, OpenMode mode,
                        const Dictionary& dictionary, int lockTimeoutMs,
                        std::unique_ptr<Storage>* storage);
    // The format the schema records and the one this storage reads.
    static int32_t ReadFormat(const pg::ServerAddress& address, int32_t* found, int32_t* expected);

    ~PgStorage() override;

    const Dictionary& GetDictionary() const override { return m_Dictionary; }

    bool InTransaction() const override { return m_InTransaction; }
    int32_t Begin() override;
    int32_t LockWrite() override;
    int32_t Commit() override;
    void Abort() override;

    int32_t InsertRecord(int recordIndex, const void* data, int64_t* addr) override;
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

    // Round trips to the server since the open.
    uint64_t RoundTrips() const { return m_Connection->RoundTrips(); }

  private:
    // The records of one type made in this transaction and not yet sent, as
    // the columns of one INSERT over unnest().
    struct Batch {
        pg::BinaryArray recno{pg::kInt8Oid};
        pg::BinaryArray data{pg::kByteaOid};
        std::vector<pg::BinaryArray> owner, seq;  // per set the type is a member of
        std::vector<pg::BinaryArray> key;         // per key of the type
    };
    // The last record made and not yet in its batch: d_connectA mostly
    // follows d_fillnewA, and connects it before it is sent.
    struct Unsent {
        int type = -1;  // record index; -1 when none
        int64_t recno = 0;
        std::string data;
        std::vector<int64_t> owner, seq;  // per member set, 0 when not connected
    };
    struct TypeInfo {
        std::string table;
        std::vector<int> member_sets;  // set indexes in which the type is a member
        std::vector<int> keys;         // key indexes of the type
        bool has_unique_key = false;
        int64_t next_recno = 0;       // while write locked
        int64_t first_new_recno = 0;  // the first made in this transaction
        Batch batch;
    };

    PgStorage(std::unique_ptr<pg::Connection> connection, OpenMode mode,
              const Dictionary& dictionary, int lockTimeoutMs);
    int32_t Prepare();

    // Queues BEGIN when a transaction needs its snapshot and has none.
    void QueueBegin();
    // Queues the INSERTs of every batch and the unsent record.
    void QueueUnsent();
    void AddToBatch(Unsent& record);
    void ClearUnsent();
    // Queues what is pending, then the read; syncs, keeping the read's result.
    int32_t Read(const std::string& statement, const std::vector<pg::Param>& params,
                 pg::Result* result);
    // The status of a failure; notes a lost transaction or connection.
    int32_t Failed(pg::Failure failure);
    void EndTransaction();
    void Remember(int64_t addr, const PGresult* result, int row, int column);
    // Makes the record at addr the cached one: S_OKAY, S_NOTFOUND or a failure.
    int32_t Fetch(int64_t addr);
    int32_t AddressRow(const PGresult* result, int32_t rectype, int64_t* addr);
    // The key entry of a row (value, recno, data from column on); its
    // record's bytes in *data.
    int32_t KeyRow(const PGresult* result, int row, int column, int key_index, KeyEntry* found,
                   std::string* data);
    // The same for the first row from column 0, its record cached.
    int32_t KeyRow(const PGresult* result, int key_index, KeyEntry* found);
    int32_t SeqOf(int set_index, int64_t owner, int64_t* seq);
    // Whether no record holds the unique key value that a new record of the
    // type would have, as the last KeyFind showed it (see m_Below).
    bool KeyKnownFree(int recordIndex, const void* data) const;

    std::unique_ptr<pg::Connection> m_Connection;
    bool m_ReadOnly;
    Dictionary m_Dictionary;
    int m_LockTimeoutMs;
    std::vector<TypeInfo> m_Types;

    bool m_InTransaction = false;
    bool m_Began = false;        // the server's transaction is open
    bool m_WriteLocked = false;  // and holds the write lock
    bool m_Lost = false;         // the server's transaction failed
    bool m_BumpPrepared = false;
    Unsent m_Unsent;
    // Per set, while write locked: each owner given a member, and its highest seq.
    std::vector<std::unordered_map<int64_t, int64_t>> m_MemberSeqs;
    // The last record read: records never change once made, so a read of the
    // record that a navigation call just found needs no second round trip.
    int64_t m_CachedAddr = 0;
    // The entry below the value of the last KeyFind, until the next write
    // or the end of the transaction. from_dup: the tie-breaker of the
    // value's first entry, -1 when the value was missing. No entry lies
    // between the two; when the search ran under the write lock, none can
    // come there before this transaction makes a record.
    struct Below {
        int32_t field = 0;  // 0: none
        unsigned char value[kMaxKeyBytes];
        size_t length = 0;
        int64_t from_dup = -1;
        int32_t status = S_NOTFOUND;
        KeyEntry entry;
        std::string data;
        bool writeLocked = false;  // the search ran under the write lock
    };
    Below m_Below;
    std::string m_CachedData;
};

// A user id held on server databases for as long as the hold lives: on each,
// a session advisory lock on a connection of its own, which the server ends
// when the holding process dies.
class PgUserIdHold final : public UserIdHold {
  public:
    // 0, S_USERIDHELD when another session holds it on one of them (then
    // none is held), S_NOFILE when a server cannot be reached.
    static int32_t Take(const std::vector<pg::ServerAddress>& addresses, const std::string& userid,
                        std::unique_ptr<UserIdHold>* hold);

  private:
    PgUserIdHold() = default;
    std::vector<std::unique_ptr<pg::Connection>> m_Connections;
};

}  // namespace tavlek::engine
