/*
 * Loads libpq at run time and hands the engine a table of pointers to its functions. LoadClient
 * runs Load once, in the initialiser of a function-local static, and keeps the outcome, good or
 * bad, so a load that failed is not tried again. Load leaves its reason in loadFailure, which
 * LoadClient notes at each call it refuses. Pq goes through LoadClient too and turns a missing
 * table into an abort.
 */
#include "pg/client.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "failure_note.h"

#include "tavlek/engine.h"

namespace tavlek::engine::pg {
namespace {

// Function is deduced from the slot, whose type the header takes from libpq's own declaration, so
// the cast gives the symbol that signature. A name the library lacks leaves the slot null and
// answers false.
template <typename Function>
bool Resolve(void* library, const char* name, Function*& slot) {
    void* symbol = ::dlsym(library, name);
    slot = reinterpret_cast<Function*>(symbol);
    return symbol != nullptr;
}

// The loader's words when the library cannot be loaded.
std::string loadFailure;

// RTLD_NOW binds the library's references at once, so a dependency that does not fit fails here
// and not in the middle of a later call.
std::optional<Client> Load() {
    // Kept for the life of the process: connections may outlive any owner.
    void* library = ::dlopen(TAVLEK_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* words = ::dlerror();
        loadFailure = words != nullptr ? words : TAVLEK_CLIENT_LIBRARY ": cannot be loaded";
        return std::nullopt;
    }
    Client client;
    // The chain stops at the first missing name and leaves the later slots unset, so an incomplete
    // table must not leave this function.
    const bool complete = Resolve(library, "PQconnectdbParams", client.connectdbParams) &&
                          Resolve(library, "PQstatus", client.status) &&
                          Resolve(library, "PQfinish", client.finish) &&
                          Resolve(library, "PQenterPipelineMode", client.enterPipelineMode) &&
                          Resolve(library, "PQpipelineSync", client.pipelineSync) &&
                          Resolve(library, "PQsendPrepare", client.sendPrepare) &&
                          Resolve(library, "PQsendQueryPrepared", client.sendQueryPrepared) &&
                          Resolve(library, "PQsendQueryParams", client.sendQueryParams) &&
                          Resolve(library, "PQsetnonblocking", client.setnonblocking) &&
                          Resolve(library, "PQsocket", client.socket) &&
                          Resolve(library, "PQflush", client.flush) &&
                          Resolve(library, "PQconsumeInput", client.consumeInput) &&
                          Resolve(library, "PQisBusy", client.isBusy) &&
                          Resolve(library, "PQgetResult", client.getResult) &&
                          Resolve(library, "PQresultStatus", client.resultStatus) &&
                          Resolve(library, "PQresultErrorField", client.resultErrorField) &&
                          Resolve(library, "PQntuples", client.ntuples) &&
                          Resolve(library, "PQgetvalue", client.getvalue) &&
                          Resolve(library, "PQgetlength", client.getlength) &&
                          Resolve(library, "PQgetisnull", client.getisnull) &&
                          Resolve(library, "PQcmdTuples", client.cmdTuples) &&
                          Resolve(library, "PQclear", client.clear) &&
                          Resolve(library, "PQescapeIdentifier", client.escapeIdentifier) &&
                          Resolve(library, "PQfreemem", client.freemem) &&
                          Resolve(library, "PQconninfoParse", client.conninfoParse) &&
                          Resolve(library, "PQconninfoFree", client.conninfoFree) &&
                          Resolve(library, "PQerrorMessage", client.errorMessage) &&
                          Resolve(library, "PQresultErrorMessage", client.resultErrorMessage) &&
                          Resolve(library, "PQsetNoticeProcessor", client.setNoticeProcessor) &&
                          Resolve(library, "PQbackendPID", client.backendPID);
    if (!complete) {
        // The partly filled table dies with this call, so nothing points into the library when it
        // is closed.
        loadFailure = TAVLEK_CLIENT_LIBRARY " lacks a call the engine needs (a libpq before 14)";
        ::dlclose(library);
        return std::nullopt;
    }
    return client;
}

}  // namespace

const Client* LoadClient() {
    // One thread runs the initialiser while others wait for it, so loadFailure is written before
    // any of them reads it.
    static const std::optional<Client> client = Load();
    if (!client) {
        NoteFailure(loadFailure);
        return nullptr;
    }
    return &*client;
}

const Client& Pq() {
    const Client* client = LoadClient();
    if (client == nullptr) {
        std::abort();  // a libpq object exists only where the library is loaded
    }
    return *client;
}

}  // namespace tavlek::engine::pg
