// libpq, loaded when a database on a server is first used. A process that
// only uses database files never maps it, nor the TLS, Kerberos and LDAP
// libraries that it pulls in: together some 5 MiB resident in every process
// that links them, the tool and every host included.
//
// Thread-safe: loaded at most once; the table never changes after.
#pragma once

#include <libpq-fe.h>

namespace tavlek::engine::pg {

// The libpq calls the engine makes, each named as libpq names it without
// its "PQ".
struct Client {
    decltype(&::PQconnectdbParams) connectdbParams;
    decltype(&::PQstatus) status;
    decltype(&::PQfinish) finish;
    decltype(&::PQenterPipelineMode) enterPipelineMode;
    decltype(&::PQpipelineSync) pipelineSync;
    decltype(&::PQsendPrepare) sendPrepare;
    decltype(&::PQsendQueryPrepared) sendQueryPrepared;
    decltype(&::PQsendQueryParams) sendQueryParams;
    decltype(&::PQsetnonblocking) setnonblocking;
    decltype(&::PQsocket) socket;
    decltype(&::PQflush) flush;
    decltype(&::PQconsumeInput) consumeInput;
    decltype(&::PQisBusy) isBusy;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorField) resultErrorField;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQgetlength) getlength;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQcmdTuples) cmdTuples;
    decltype(&::PQclear) clear;
    decltype(&::PQescapeIdentifier) escapeIdentifier;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
    decltype(&::PQbackendPID) backendPID;
};

// The calls of the loaded library, loading it on the first call; null when
// it cannot be loaded or lacks one of them (the engine's S_NOCLIENT), with
// the loader's words noted (failure_note.h).
const Client* LoadClient();

// The calls of the loaded library, where a connection, result or parsed
// connection string shows that LoadClient has succeeded.
const Client& Pq();

}  // namespace tavlek::engine::pg
