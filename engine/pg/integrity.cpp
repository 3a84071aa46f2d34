// The server backend's part of the integrity check: the rows for the core's
// walk, read a bounded page at a time. The server holds the rest itself
// (its unique indexes and NOT NULL columns), so it adds no check of its own.
#include "pg/backend.h"
#include "tavlek/engine.h"

namespace tavlek::engine::pg {

int32_t PgBackend::ScanRows(int type, const RowVisitor& visit) {
    const TypeLayout& layout = m_Layout[type];
    ScannedRow row;
    row.sets.resize(layout.memberSets.size());
    row.keys.resize(layout.keys.size());
    int64_t after = 0;
    for (;;) {
        Params params;
        Rows rows;
        const int32_t status = Read(m_Tables[type].scan, params.Int64(after), &rows);
        if (status != S_OKAY) {
            return status;
        }
        for (int r = 0; r < rows.Count(); ++r) {
            int column = 0;
            row.number = rows.Int64(r, column++);
            row.data = rows.Bytes(r, column++);
            for (ScannedRow::Membership& in : row.sets) {
                in.hasOwner = !rows.IsNull(r, column);
                in.owner = in.hasOwner ? rows.Int64(r, column) : 0;
                ++column;
                in.hasSeq = !rows.IsNull(r, column);
                in.seq = in.hasSeq ? rows.Int64(r, column) : 0;
                ++column;
            }
            for (std::string& key : row.keys) {
                key = rows.Bytes(r, column++);
            }
            visit(row);
            after = row.number;
        }
        if (rows.Count() == 0) {
            return S_OKAY;
        }
    }
}

void PgBackend::NativeCheck(std::vector<std::string>*) {}

}  // namespace tavlek::engine::pg
