// The outcome of a commit whose answer was lost, asked of a server that did
// not run the transaction: the standby promoted in the old server's place,
// or the old server after a restart. No session of the lost connection
// lives there, so nothing of the transaction is still under way; but a
// transaction number that the old server gave out and that never reached
// this one's history may be given out here again, so the number alone
// cannot confirm a commit. The batch's id can: it is stored with the batch.
//
// Not thread-safe: works on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pg/connection.h"

namespace tavlek::engine::pg {

// S_CONFIRMED when the batch is there, S_STORAGE when it is not, S_UNKNOWN
// when that cannot be known (no batch id, and the transaction number is
// one this server committed); none when the connection failed, so that the
// question is asked again on a new one. transaction is the lost
// transaction's number, batchId the id its commit stored (null: none).
std::optional<int32_t> OutcomeOnAnotherServer(Connection* connection,
                                              const std::string& transaction,
                                              const std::string* batchId);

// Whether everything the server committed so far is also on its
// synchronous standbys, if it has any: a commit that the server shows as
// committed may still wait for them, and is lost if the server fails before
// they have it. A commit of the caller's own returns only once they have
// everything before it. False when the connection failed (or gave up at its
// deadline, where a standby does not answer).
bool CommitsReachedStandbys(Connection* connection);

}  // namespace tavlek::engine::pg
