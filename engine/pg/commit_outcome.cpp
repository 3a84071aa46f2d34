#include "pg/commit_outcome.h"

#include <string_view>

#include "failure_note.h"
#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

// The one row that the statement answers, or none when it failed.
std::optional<Rows> AskOne(Connection* connection, const std::string& sql, const Params& params) {
    const Statement statement = connection->Prepare(sql);
    connection->Send(statement, params, true);
    Rows rows;
    if (connection->Sync(&rows) != Failure::kNone || !rows || rows.Count() != 1) {
        return std::nullopt;
    }
    return rows;
}

}  // namespace

std::optional<int32_t> OutcomeOnAnotherServer(Connection* connection,
                                              const std::string& transaction,
                                              const std::string* batchId) {
    if (batchId != nullptr) {
        // A batch that was the first with an id made the table of ids in its
        // own transaction: without the table, it is not there.
        const std::optional<Rows> table =
            AskOne(connection, "SELECT to_regclass('batch_ids') IS NOT NULL", {});
        if (!table) {
            return std::nullopt;
        }
        bool stored = false;
        if (table->Bool(0, 0)) {
            Params params;
            const std::optional<Rows> found =
                AskOne(connection, "SELECT EXISTS (SELECT 1 FROM batch_ids WHERE id = $1)",
                       params.Bytes(batchId->data(), batchId->size()));
            if (!found) {
                return std::nullopt;
            }
            stored = found->Bool(0, 0);
        }
        if (!stored) {
            NoteFailure(
                "the database server changed or restarted while the commit was on its way, and "
                "the server that serves the database now does not have the batch");
        }
        return stored ? S_CONFIRMED : S_STORAGE;
    }
    // A number this server has not given out yet, or one whose transaction
    // did not commit here, is no commit of the batch here.
    Params params;
    const std::optional<Rows> state =
        AskOne(connection,
               "SELECT CASE WHEN $1::text::xid8 >= pg_snapshot_xmax(pg_current_snapshot()) "
               "THEN 'unseen' ELSE pg_xact_status($1::text::xid8) END",
               params.Text(transaction));
    if (!state) {
        return std::nullopt;
    }
    const std::string_view answer = state->IsNull(0, 0) ? "" : state->Bytes(0, 0);
    if (answer == "unseen" || answer == "aborted" || answer == "in progress") {
        NoteFailure(
            "the database server changed or restarted while the commit was on its way, and the "
            "server that serves the database now never committed the transaction");
        return S_STORAGE;
    }
    NoteFailure(
        "the database server changed or restarted while the commit was on its way, and the "
        "server that serves the database now cannot tell whether the save without a batch id "
        "committed");
    return S_UNKNOWN;
}

bool CommitsReachedStandbys(Connection* connection) {
    // A transaction that writes (a message to the log, and nothing else)
    // commits only once the synchronous standbys have the log up to it.
    connection->SendText("SELECT pg_logical_emit_message(true, 'tavlek', '')");
    return connection->Sync() == Failure::kNone;
}

}  // namespace tavlek::engine::pg
