/*
 * The embedded network-model database engine: C calls for tasks, databases,
 * transactions, record-type locks, records, sets and keys.
 *
 * A task (TASK) is one user of the engine: it holds the settings given by the
 * set-up calls, at most one open database, the current record, and for every
 * set its current owner and current member. Many tasks in one process and
 * many processes may use one database at once; one task is used by one thread
 * at a time. Every call returns a status (below), 0 for success, and never
 * throws: what the engine's own work raises (running out of memory, above
 * all) is answered with S_STORAGE. When it comes inside a transaction,
 * the transaction is lost: nothing of it is stored, and every call on the
 * database answers S_STORAGE until d_trendA (S_STORAGE), d_trabortA (0) or
 * d_closeA ends it. Text arguments are NUL-terminated single-byte
 * Windows-1252 text; the engine decodes paths to UTF-8 for the file system.
 *
 * Storage: one SQLite file per database, named after the database (the part of
 * d_openA's name after its last '/') in the directory given by d_dbfpathA.
 * WAL journal with synchronous=FULL: a committed transaction survives a crash
 * or power loss, and a reader never sees part of a transaction.
 *
 * A database on a PostgreSQL server instead: where a file "<name>.server"
 * stands in the d_dbfpathA directory (written by `tavlek create --server`),
 * it names the server (a libpq connection string, never with a secret)
 * and the schema that holds the database; every call behaves as on the file,
 * d_checkidA holds the user id on the server too, and a server that cannot
 * be reached gives d_openA S_NOFILE after libpq's connect timeout. libpq
 * (TAVLEK_CLIENT_LIBRARY) is loaded only then: a process that uses database
 * files alone never needs it, and without it such a database gives
 * S_NOCLIENT.
 *
 * Settings (environment, read when a task is opened):
 *   TAVLEK_LOCK_TIMEOUT_MS  how long a write lock request waits for another
 *                           writer before S_TIMEOUT (tavlek/settings.h); d_openA
 *                           refuses a bad value with S_BADARG.
 *
 * What the set-up calls do here: d_lockmgrA, d_lockcommA (with the entry that
 * psp_lmcFindA returns), d_setpagesA and d_on_optA are accepted and kept, and
 * change nothing: the storage's own file locking coordinates all tasks on one
 * machine, so no lock-manager server is needed, and SQLite sizes its own
 * cache. d_dblogA and d_dbtafA name a directory that the engine may use for a
 * log of its own; d_ctbpathA and d_dbdpathA are kept. d_dbfpathA names the
 * directory of the database files.
 */
#ifndef TAVLEK_ENGINE_H
#define TAVLEK_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
// clang-format off
#define S_OKAY 0
#define S_CONFIRMED 102     /* d_trendA: stored; the answer to the commit was lost, and a new
                               connection to the server confirmed that it committed */
#define S_BADUSERID 3       /* d_checkidA: the user id is empty, too long or cannot name a lock */
#define S_NOTFOUND 100      /* no such record or key value, or no further entry */
#define S_DUPLICATE 101     /* a unique key already holds this value: nothing created */
#define S_TIMEOUT -101      /* a lock wait timed out: nothing locked */
#define S_NOTRANS -102      /* a write or lock outside a transaction */
#define S_NOCR -103         /* no current record */
#define S_NOCO -104         /* the set has no current owner (or no current member) */
#define S_BADTYPE -105      /* record type is not the set's owner or member type */
#define S_ISCONNECTED -106  /* the record is already a member of the set */
#define S_INVALID -107      /* unknown record type, set or key field */
#define S_DBNOTOPEN -108    /* the task has no open database */
#define S_DICTMISMATCH -109 /* the file was made by another dictionary, or is not a database */
#define S_STORAGE -110      /* the storage failed (I/O, damaged file, out of memory) */
#define S_BADARG -111       /* a null or malformed argument (task, buffer, mode, count, path, setting) */
#define S_TRACTIVE -112     /* d_trbeginA while a transaction is active, or d_openA inside one */
#define S_READONLY -113     /* a write on a database opened read-only */
#define S_NOFILE -114       /* the database file (or its directory) does not exist or cannot be
                               opened, or it or its -wal or -shm file is a symlink or not a
                               regular file */
#define S_STALE -115        /* a write lock asked for after this transaction read data that
                               another task has changed since: abort and begin again */
#define S_FORMAT -116       /* the file is of another storage format (an earlier or later
                               version of the engine): never read; d_dbformatA names it */
#define S_NOCLIENT -117     /* a database on a server, but TAVLEK_CLIENT_LIBRARY cannot be loaded */
#define S_UNKNOWN -118      /* d_trendA: the answer to the commit was lost, and no server answered
                               within the bound: the transaction may be stored or not */
#define S_NOPRIVILEGE -119  /* the database server refused the user a privilege that the database
                               needs (to use its schema, read or write its tables) */
#define S_USERIDHELD -921   /* d_checkidA: a live task holds this user id on this database */
// clang-format on

#define TAVLEK_CLIENT_LIBRARY "libpq.so.5" /* libpq, loaded for a database on a server */
#define TAVLEK_MAX_USERID 99               /* bytes of a user id, NUL excluded */
#define TAVLEK_MAX_BATCHID 128             /* bytes of a batch id, NUL excluded */

typedef struct TASK TASK;

/* A record's address in its database: stable for the record's life. */
typedef int64_t DB_ADDR;

/* One record-type lock request. type is the lock letter widened with its sign:
 * 'w' (119) write, 'r' (114) read. */
typedef struct LOCK_REQUEST {
    int32_t item;
    int32_t type;
} LOCK_REQUEST;

/* The lock-manager communication table and the entry function that
 * psp_lmcFindA returns; kept by d_lockcommA and never called. */
typedef struct LOCKCOMM_FCNS LOCKCOMM_FCNS;
typedef int32_t (*LMC_AVAIL_FCN)(int32_t* status, LOCKCOMM_FCNS** fcns);

/* The words of the cause of the last call on the task that failed (any
 * status but 0, S_NOTFOUND and S_CONFIRMED): what SQLite, libpq or the
 * system said, and the file it concerns, never a secret; "" when the status
 * says all there is. With a null task, those of the last such call of this
 * thread that ran for no task (d_opentaskA, d_dbcreateA, d_dbdestroyA).
 * UTF-8, NUL-terminated, cut to size bytes. */
int32_t d_failtextA(char* text, size_t size, TASK* task);

/* Tasks and set-up. */
int32_t d_opentaskA(TASK** task); /* a new task in *task */
int32_t d_closetaskA(TASK* task); /* closes its database, frees it */
int32_t d_lockmgrA(const char* name, TASK* task);
int32_t d_dblogA(const char* dir, TASK* task);
int32_t d_dbtafA(const char* dir, TASK* task);
int32_t d_ctbpathA(const char* dir, TASK* task);
int32_t d_dbdpathA(const char* dir, TASK* task);
int32_t d_dbfpathA(const char* dir, TASK* task); /* directory of the database files */
int32_t d_setpagesA(int32_t dbpages, int32_t ovpages, TASK* task);
int32_t d_on_optA(uint32_t options, TASK* task);
LMC_AVAIL_FCN psp_lmcFindA(const char* name); /* "TCP" gives an entry; others NULL */
int32_t d_lockcommA(LMC_AVAIL_FCN fcn, TASK* task);
/* Takes the user id for the task on the database files of d_dbfpathA: 0,
 * S_USERIDHELD when another live task (of any process) holds it there,
 * S_BADUSERID, S_NOFILE when the directory does not exist, or S_STORAGE
 * when its lock file cannot be taken (it is a symlink, a directory, a FIFO
 * or unreadable). The task holds it until it is
 * closed. After a d_checkidA that failed, d_openA refuses with its status, so
 * that no task works as if it held an id it does not. */
int32_t d_checkidA(const char* userid, TASK* task);
int32_t d_dbuseridA(const char* userid, TASK* task);

/* Databases. mode "s": shared, read and write; "r": read only (for tools that
 * read or check). The name's part after its last '/' names the file in the
 * d_dbfpathA directory. The file must exist (see d_dbcreateA). Read only
 * needs no write permission: in a directory the task may not write, a
 * database with a -wal file is read through its -wal and -shm (both must
 * exist and be readable), and one without is read from the file alone. */
int32_t d_openA(const char* dbname, const char* mode, TASK* task);
int32_t d_closeA(TASK* task); /* aborts an active transaction */
/* Creates a new, empty database `dbname` of the built-in dictionary `ss` in
 * directory dir (which must exist). S_DUPLICATE when the file exists. */
int32_t d_dbcreateA(const char* dir, const char* dbname);
/* Removes the database `dbname` in directory dir that d_dbcreateA made, for
 * a maker that failed after it (on a server its schema and all in it, else
 * the file with its -wal and -shm): what a failed creation made is then
 * gone, and the same creation can be made again. S_NOFILE when there is none. */
int32_t d_dbdestroyA(const char* dir, const char* dbname);
/* The storage format that the database file of `dbname` (named as by d_openA)
 * records, in *found, and the one this engine reads, in *expected, for the
 * task's d_dbfpathA directory; the file is not opened for use and nothing is
 * changed. S_NOFILE when there is none, S_DICTMISMATCH when it is not one of
 * the engine's databases. */
int32_t d_dbformatA(const char* dbname, TASK* task, int32_t* found, int32_t* expected);
/* Checks the open database: SQLite's integrity check and the engine's own
 * structure (every record's size, every set member's owner and types, every
 * key entry against its record). 0, or S_STORAGE with the first problems, one
 * per line, in report (NUL-terminated, cut to size). */
int32_t d_integrityA(char* report, size_t size, TASK* task, int32_t dbn);

/* Transactions. A write lock is the database's single writer, taken before
 * anything of the transaction is read, with a bounded wait (S_TIMEOUT).
 * d_trbeginA on a database on a server first makes sure that the task still
 * holds its user id there: where the server ended the session that held it,
 * it is taken again, or the transaction is refused with S_USERIDHELD (another
 * task took it meanwhile) or S_NOFILE (no server). A
 * write in a transaction that holds no write lock takes it first. Read locks
 * are granted at once: snapshot isolation gives what they promise. */
int32_t d_trbeginA(const char* tid, TASK* task);
/* d_trendA commits durably and ends the locks: 0 once the transaction is
 * durable. On a server whose answer to the commit is lost, the engine
 * connects again within the server timeout and asks whether the
 * transaction committed: S_CONFIRMED when it did, S_STORAGE when it did
 * not, S_UNKNOWN when no server answered. */
int32_t d_trendA(TASK* task);
int32_t d_trabortA(TASK* task); /* discards, ends the locks */
int32_t d_lockA(int32_t count, LOCK_REQUEST* requests, TASK* task, int32_t dbn);

/* Batch ids: a transaction that stores a batch may name it by an id that the
 * batch's sender gives (1 to TAVLEK_MAX_BATCHID bytes of UTF-8, compared as
 * bytes), so that a batch sent again is stored once. d_trbatchA names it,
 * in a transaction before its write lock (S_NOTRANS outside one, S_TRACTIVE
 * once the lock is held or an id is named, S_BADARG for a bad id). The write
 * lock then looks the id up, in the same step: d_batchfindA answers 0 when
 * it is stored already, with the record it was stored with made current,
 * and S_NOTFOUND when it is not (S_NOTRANS without the write lock, S_BADARG
 * when no id is named). The commit of a transaction whose id was not found
 * stores the id with the first record that the transaction created, or
 * nothing when it created none. d_batchnextA walks the stored ids in byte
 * order: the first id above `after` ("" for the first of all) into id (size
 * bytes, at least TAVLEK_MAX_BATCHID + 1), its record made current;
 * S_NOTFOUND after the last. An id is kept until d_batchforgetA forgets it:
 * in a transaction, with the write lock (taken as a write takes it), every
 * id stored before the time `before` (seconds since 1970 UTC, by the clock
 * of the machine that stored it) is forgotten, and their number given in
 * *forgotten; the records stay. The ids live in a table of the engine's own
 * beside the record tables; a database made before it had one gets it with
 * its first transaction that names an id. */
int32_t d_trbatchA(const char* batchid, TASK* task);
int32_t d_batchfindA(TASK* task, int32_t dbn);
int32_t d_batchnextA(const char* after, char* batchid, size_t size, TASK* task, int32_t dbn);
int32_t d_batchforgetA(int64_t before, int64_t* forgotten, TASK* task, int32_t dbn);

/* Records. The current record is the task's; a new record becomes current. */
int32_t d_fillnewA(int32_t rectype, const void* record, TASK* task, int32_t dbn);
int32_t d_recfrstA(int32_t rectype, TASK* task, int32_t dbn);   /* first of a type: current */
int32_t d_recnextA(int32_t rectype, TASK* task, int32_t dbn);   /* next after the current one */
int32_t d_recreadA(void* record, TASK* task, int32_t dbn);      /* copies the current record */
int32_t d_crtypeA(int32_t* rectype, TASK* task, int32_t dbn);   /* type of the current record */
int32_t d_crgetA(DB_ADDR* addr, TASK* task, int32_t dbn);       /* remembers the current record */
int32_t d_crsetA(const DB_ADDR* addr, TASK* task, int32_t dbn); /* makes it current again */

/* Sets. d_setorA makes the current record the set's owner when it is of the
 * owner type, else fails and leaves the owner. d_connectA makes the current
 * record the last member under the current owner and leaves the current
 * record and all owners. d_findfmA / d_findnmA: the first member under the
 * current owner / the next after the set's current member, made current
 * record and current member. d_findownerA: the owner of the current record in
 * the set, made current record and the set's current owner. */
int32_t d_setorA(int32_t set, TASK* task, int32_t dbn);
int32_t d_connectA(int32_t set, TASK* task, int32_t dbn);
int32_t d_findfmA(int32_t set, TASK* task, int32_t dbn);
int32_t d_findnmA(int32_t set, TASK* task, int32_t dbn);
int32_t d_findownerA(int32_t set, TASK* task, int32_t dbn);

/* Keys. key points to a value in the key's layout. d_keyfindA positions on
 * the value even when it is missing (then S_NOTFOUND), so that d_keyprevA and
 * d_keynextA give the entries just below and above it; a found entry's record
 * becomes current. d_keyfrstA / d_keylastA: the lowest / highest entry. */
int32_t d_keyfindA(int32_t field, const void* key, TASK* task, int32_t dbn);
int32_t d_keyprevA(int32_t field, TASK* task, int32_t dbn);
int32_t d_keynextA(int32_t field, TASK* task, int32_t dbn);
int32_t d_keyfrstA(int32_t field, TASK* task, int32_t dbn);
int32_t d_keylastA(int32_t field, TASK* task, int32_t dbn);

/* Announces, in a transaction before its write lock, the d_keyfindA that is
 * to follow the lock (S_NOTRANS outside one, S_TRACTIVE once the lock is
 * held, S_READONLY on a database opened read only, S_INVALID, S_BADARG for a
 * null key); a later announcement replaces it. Nothing is searched or made
 * current by it. On a database on a server the write lock then makes the
 * search too, in its own round trip, so that d_keyfindA of that field and
 * value, and d_keyprevA and d_recreadA after it, wait for the server no
 * more; the answers stand until the transaction writes. Every call answers
 * as it would without the announcement, another search included (which
 * then waits for the server as before); on a database file it only keeps
 * the announcement, since no lock costs a round trip there. */
int32_t d_trkeyfindA(int32_t field, const void* key, TASK* task, int32_t dbn);

#ifdef __cplusplus
}
#endif

#endif /* TAVLEK_ENGINE_H */
