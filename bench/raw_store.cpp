// The tables (the engine's own shape):
//   record(addr INTEGER PRIMARY KEY, data BLOB)      addr = type << 40 | number
//   member(set_id, owner, seq, addr)                 PRIMARY KEY(set_id, owner, seq),
//                                                    UNIQUE INDEX (set_id, addr)
//   key_entry(field, value BLOB, dup, addr)          PRIMARY KEY(field, value, dup)
// A key value is its 16-bit fields, most significant first, each stored
// big-endian with its sign bit flipped, so that blobs sort as the numbers do.
#include "raw_store.h"

#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

using namespace TavlekDBLink;

constexpr const char* kSchema =
    "CREATE TABLE record(addr INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE member(set_id INTEGER NOT NULL, owner INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " addr INTEGER NOT NULL, PRIMARY KEY(set_id, owner, seq)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX member_record ON member(set_id, addr);"
    "CREATE TABLE key_entry(field INTEGER NOT NULL, value BLOB NOT NULL, dup INTEGER NOT NULL,"
    " addr INTEGER NOT NULL, PRIMARY KEY(field, value, dup)) WITHOUT ROWID;";

constexpr int kAddressBits = 40;
constexpr std::int32_t kRecordTypes[4] = {PELKOIMPORT, PELKOKUNDE, PELKOORDRE, PELKOITEM};

int TypeIndex(std::int32_t rectype) {
    for (int i = 0; i < 4; ++i) {
        if (kRecordTypes[i] == rectype) {
            return i;
        }
    }
    throw std::logic_error("no such record type");
}

struct KeyValue {
    unsigned char bytes[6];
};

KeyValue EncodeKey(std::int16_t idkode, std::int16_t type, std::int16_t lopenr) {
    KeyValue key;
    const std::int16_t fields[3] = {idkode, type, lopenr};
    for (int i = 0; i < 3; ++i) {
        const auto biased =
            static_cast<std::uint16_t>(static_cast<std::uint16_t>(fields[i]) ^ 0x8000u);
        key.bytes[2 * i] = static_cast<unsigned char>(biased >> 8);
        key.bytes[2 * i + 1] = static_cast<unsigned char>(biased);
    }
    return key;
}

}  // namespace

RawBatch ToRawBatch(const PelkoOrdreMap& ordrer, const PelkoImport& import) {
    RawBatch batch;
    batch.import = import.ToTavlekRecord();
    for (const auto& entry : ordrer) {
        RawBatch::Order order;
        order.ordre = entry.Ordre->ToTavlekRecord();
        if (entry.Ordre->Kunde) {
            order.hasKunde = true;
            order.kunde = entry.Ordre->Kunde->ToTavlekRecord();
        }
        for (const auto& item : *entry.Items) {
            order.items.push_back(item->ToTavlekRecord());
        }
        batch.orders.push_back(std::move(order));
    }
    return batch;
}

RawStore::RawStore(const std::filesystem::path& path) : m_Db(path) {
    m_Db.Exec(kSchema);
    m_Begin = m_Db.Prepare("BEGIN IMMEDIATE");
    m_Commit = m_Db.Prepare("COMMIT");
    m_Rollback = m_Db.Prepare("ROLLBACK");
    m_LastAddress = m_Db.Prepare("SELECT max(addr) FROM record WHERE addr >= ?1 AND addr < ?2");
    m_KeyBefore = m_Db.Prepare(
        "SELECT addr FROM key_entry WHERE field = ?1 AND value < ?2 ORDER BY value DESC, dup DESC"
        " LIMIT 1");
    m_ReadRecord = m_Db.Prepare("SELECT data FROM record WHERE addr = ?1");
    m_InsertRecord = m_Db.Prepare("INSERT INTO record(addr, data) VALUES (?1, ?2)");
    m_InsertMember =
        m_Db.Prepare("INSERT INTO member(set_id, owner, seq, addr) VALUES (?1, ?2, ?3, ?4)");
    m_InsertKey =
        m_Db.Prepare("INSERT INTO key_entry(field, value, dup, addr) VALUES (?1, ?2, 0, ?3)");
}

std::int64_t RawStore::InsertRecord(std::int32_t rectype, const void* data, int size) {
    const std::int64_t addr = m_NextAddress[TypeIndex(rectype)]++;
    sqlite3_stmt* insert = m_InsertRecord.get();
    sqlite3_bind_int64(insert, 1, addr);
    sqlite3_bind_blob(insert, 2, data, size, SQLITE_STATIC);
    m_Db.Run(insert);
    return addr;
}

void RawStore::InsertMember(std::int32_t set, std::int64_t owner, std::int64_t seq,
                            std::int64_t addr) {
    sqlite3_stmt* insert = m_InsertMember.get();
    sqlite3_bind_int(insert, 1, set);
    sqlite3_bind_int64(insert, 2, owner);
    sqlite3_bind_int64(insert, 3, seq);
    sqlite3_bind_int64(insert, 4, addr);
    m_Db.Run(insert);
}

void RawStore::Save(const RawBatch& batch) {
    m_Db.Run(m_Begin.get());
    try {
        // The next address of each record type.
        for (int i = 0; i < 4; ++i) {
            const std::int64_t first = static_cast<std::int64_t>(kRecordTypes[i]) << kAddressBits;
            sqlite3_stmt* last = m_LastAddress.get();
            sqlite3_bind_int64(last, 1, first);
            sqlite3_bind_int64(last, 2, first + (std::int64_t{1} << kAddressBits));
            const bool found =
                sqlite3_step(last) == SQLITE_ROW && sqlite3_column_type(last, 0) != SQLITE_NULL;
            m_NextAddress[i] = found ? sqlite3_column_int64(last, 0) + 1 : first + 1;
            sqlite3_reset(last);
        }

        // The running number: the import just below (idkode, type + 1, 0).
        pelkoimport import = batch.import;
        const KeyValue search =
            EncodeKey(import.idkode, static_cast<std::int16_t>(import.type + 1), 0);
        sqlite3_stmt* before = m_KeyBefore.get();
        sqlite3_bind_int(before, 1, PELKOIMPORT_PELKOID);
        sqlite3_bind_blob(before, 2, search.bytes, sizeof search.bytes, SQLITE_STATIC);
        if (sqlite3_step(before) == SQLITE_ROW) {
            sqlite3_stmt* read = m_ReadRecord.get();
            sqlite3_bind_int64(read, 1, sqlite3_column_int64(before, 0));
            if (sqlite3_step(read) == SQLITE_ROW &&
                sqlite3_column_bytes(read, 0) == static_cast<int>(sizeof(pelkoimport))) {
                pelkoimport below;
                std::memcpy(&below, sqlite3_column_blob(read, 0), sizeof below);
                if (below.type == import.type) {
                    import.lopenr = static_cast<std::int16_t>(below.lopenr + 1);
                }
            }
            sqlite3_reset(read);
        }
        sqlite3_reset(before);

        const std::int64_t importAddr = InsertRecord(PELKOIMPORT, &import, sizeof import);
        const KeyValue key = EncodeKey(import.idkode, import.type, import.lopenr);
        sqlite3_stmt* insertKey = m_InsertKey.get();
        sqlite3_bind_int(insertKey, 1, PELKOIMPORT_PELKOID);
        sqlite3_bind_blob(insertKey, 2, key.bytes, sizeof key.bytes, SQLITE_STATIC);
        sqlite3_bind_int64(insertKey, 3, importAddr);
        m_Db.Run(insertKey);

        std::int64_t orderSeq = 0;
        for (const RawBatch::Order& order : batch.orders) {
            const std::int64_t ordreAddr =
                InsertRecord(PELKOORDRE, &order.ordre, sizeof order.ordre);
            InsertMember(PELKOIMPORT_ORDRER, importAddr, ++orderSeq, ordreAddr);
            if (order.hasKunde) {
                const std::int64_t kundeAddr =
                    InsertRecord(PELKOKUNDE, &order.kunde, sizeof order.kunde);
                InsertMember(PELKOORDRE_KUNDE, ordreAddr, 1, kundeAddr);
            }
            std::int64_t itemSeq = 0;
            for (const pelkoitem& item : order.items) {
                const std::int64_t itemAddr = InsertRecord(PELKOITEM, &item, sizeof item);
                InsertMember(PELKOORDRE_ITEMS, ordreAddr, ++itemSeq, itemAddr);
            }
        }
        m_Db.Run(m_Commit.get());
    } catch (...) {
        m_Db.Run(m_Rollback.get());
        throw;
    }
}

}  // namespace bench
