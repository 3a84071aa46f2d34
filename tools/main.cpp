// tavlek: makes a database directory, feeds a batch of orders in through the
// library, and shows or checks what a database holds.
#include <csignal>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "forget_ids.h"
#include "tavlek/error.h"
#include "tavlek/settings.h"
#include "tool_error.h"

namespace {

using namespace tavlek::tool;

// Turns one command line into one call of a Run function and its outcome into the process's exit
// code. Run declares the commands with options bound to its own locals, parses, tries two
// environment settings and hands the filled locals to the chosen command. The Run functions'
// return values go straight back through main, while the errors that Run or a command throws are
// caught in main, printed on standard error and mapped to a code. The order matters: every option
// must be declared before the parse, and the settings are tried after it but before a command
// starts.
constexpr const char* kExitCodes =
    "Exit codes: 0 success; 1 the save or the forget failed, check found problems or "
    "standard output could not be written; 2 usage error or bad input (nothing opened, "
    "nothing written); 3 the database cannot be opened or read, or another process held it "
    "or the --log file for longer than TAVLEK_LOCK_TIMEOUT_MS; 130 import interrupted by SIGINT "
    "or SIGTERM; serve: 0 once stopped by SIGTERM or SIGINT, 2 when it cannot start (its "
    "options, a file they name, the address), 128 + the signal after a second one.\n";

// An empty value would read as 0 or as no file at all.
const CLI::Validator kNonEmpty(
    [](const std::string& value) { return value.empty() ? "the value is empty" : std::string(); },
    "NONEMPTY");

// The parser keeps references to the variables given to add_option and add_flag and writes them
// during parse, so each must be declared in this scope and outlive that call. Returns a command's
// own exit code, or the one for a parse that ended early; an unknown command and a refused setting
// leave as exceptions instead.
int Run(int argc, char** argv) {
    CLI::App app{
        "Sets up a database directory, stores batches of orders in it and shows what it "
        "holds.",
        "tavlek"};
    // The text repeats the numbers of ExitCode by hand, so a change to either calls for the same
    // change to the other.
    app.footer(kExitCodes);
    // Exactly one command must be given. The dispatch at the end relies on this: whatever is not
    // one of the commands it tests must be check.
    app.require_subcommand(1);
    // The two literals are joined by the preprocessor's rules, so TAVLEK_TOOL_VERSION has to be a
    // macro that expands to a string literal.
    app.set_version_flag("--version", "tavlek " TAVLEK_TOOL_VERSION, "print the tool's version");

    // Shared by create, version, dump and check: one command is parsed per run, so a single
    // variable is enough. The other commands carry their directory in their options struct.
    std::string dir;
    auto* create = app.add_subcommand(
        "create",
        "Make a new database directory: SS.CFG, ss.dbd, logfiler/ and data/ with a new "
        "database ss holding one basidata record. Missing parents are made; a DIR that "
        "exists and is not empty is refused.");
    // The values this struct starts with are the defaults, and capture_default_str copies them
    // into the help text when the option is declared. A default changed after that point would not
    // show there.
    tavlek::DatabaseDirectoryOptions createOptions;
    create->add_option("DIR", dir, "the directory to make")->required();
    create
        ->add_option("--db-version", createOptions.dbVersion,
                     "versjon of the basidata record (-32768 to 32767)")
        ->check(kNonEmpty)
        ->capture_default_str();
    create->add_option("--lockname", createOptions.lockName, "LOCKNAME written to SS.CFG")
        ->capture_default_str();
    create->add_flag("--multitaf", createOptions.multiTaf,
                     "write MULTITAF=YES to SS.CFG (default MULTITAF=NO)");
    create
        ->add_option("--userid", createOptions.userId,
                     "write USERID=ID to SS.CFG: the user id the library's OpenDB takes "
                     "(default PelkoServer); order servers sharing a database on a server "
                     "need one each")
        ->check(kNonEmpty);
    // Kept in a variable because --schema and --attach name it as the option they need.
    auto* server =
        create->add_option("--server", createOptions.server,
                           "keep the database on a PostgreSQL server: a libpq connection string "
                           "without password (e.g. 'service=tavlek'), written to data/ss.server");
    server->check(kNonEmpty);
    // The default schema does not by itself demand --server: needs looks only at options given on
    // the command line. `--schema x` without --server ends in a parse error and exit 2.
    create->add_option("--schema", createOptions.schema, "the server schema of the database")
        ->capture_default_str()
        ->needs(server);
    create
        ->add_flag("--attach", createOptions.attach,
                   "use the database the schema holds (made for another directory) instead "
                   "of making one")
        ->needs(server);

    auto* version = app.add_subcommand(
        "version", "Open the database and print its version (versjon of basidata).");
    version->add_option("DIR", dir, "the database directory")->required();

    ImportOptions importOptions;
    auto* import = app.add_subcommand(
        "import",
        "Store one batch of orders (JSON) in one transaction; prints 'stored N orders, "
        "M lines' (and ' as import IDKODE/TYPE/LOPENR' for a batch with an id). The library's log "
        "lines go to standard error. SIGINT or SIGTERM before the save's commit begins ends the "
        "import with nothing stored and exit 130; once the commit has begun, the save runs to its "
        "end, its outcome is printed and the exit is 130, and a second signal changes nothing.");
    import->add_option("DIR", importOptions.dir, "the database directory")->required();
    import->add_option("FILE", importOptions.file,
                       "the batch file; standard input when missing or '-'");
    import
        ->add_option("--log", importOptions.logFile,
                     "also append every log line (all levels) to this file; waits while another "
                     "import holds it")
        ->check(kNonEmpty);
    import
        ->add_option("--batch-id", importOptions.batchId,
                     "the batch's id (UTF-8, 1 to 128 bytes; the batch file's member \"batchId\" "
                     "gives one too, and the two must agree): a batch whose id is stored already "
                     "is not stored again; prints 'already stored as import IDKODE/TYPE/LOPENR' "
                     "and exits 0")
        ->check(kNonEmpty);
    import->add_flag("-v,--verbose", importOptions.verbose,
                     "debug lines on standard error too (level 3)");

    bool json = false;
    bool raw = false;
    auto* dump = app.add_subcommand(
        "dump",
        "Print every import in key order with its batch id (if any), orders, customers and "
        "lines.");
    dump->add_option("DIR", dir, "the database directory")->required();
    dump->add_flag("--json", json, "print a JSON document instead of the tree");
    dump->add_flag("--raw", raw, "add each record's bytes as lowercase hex");

    auto* check = app.add_subcommand(
        "check",
        "Check the database's integrity and structure, and that every batch id is kept with a "
        "stored import; prints 'ok' or one line per problem.");
    check->add_option("DIR", dir, "the database directory")->required();

    ForgetIdsOptions forgetOptions;
    auto* forget = app.add_subcommand(
        "forget-ids",
        "Forget the batch ids stored before a time, in one transaction; prints 'forgot N batch "
        "ids'. The imports stay; a batch whose id is forgotten is stored again if it comes "
        "again, so keep ids longer than any terminal may send a batch again. Runs while the "
        "order server has the database open.");
    forget->add_option("DIR", forgetOptions.dir, "the database directory")->required();
    auto* before = forget->add_option(
        "--before", forgetOptions.before,
        "forget the ids stored before TIME, in UTC: YYYY-MM-DD (its midnight) or "
        "YYYY-MM-DDTHH:MM:SS, optionally ending in Z");
    before->type_name("TIME")->check(kNonEmpty);
    // Both ends of the range are allowed, so 0 days passes. Giving this together with --before is
    // a parse error, but the parser accepts neither being given, so RunForgetIds can be reached
    // with no time set.
    forget
        ->add_option("--older-than", forgetOptions.olderThanDays,
                     "forget the ids stored more than DAYS times 24 hours ago")
        ->type_name("DAYS")
        ->check(CLI::Range(std::int64_t{0}, kMaxDaysAgo))
        ->excludes(before);

    ServeOptions serveOptions;
    auto* serve = app.add_subcommand(
        "serve",
        "Serve the order intake over HTTP/1.1: POST /v1/batches stores a batch (the format of "
        "import; its id the Idempotency-Key header or the batch's \"batchId\"), GET /healthz, "
        "GET /metrics, the reads (GET /v1/imports) and the status page at /; a body larger than "
        "TAVLEK_MAX_BATCH_BYTES gets 413. One writer stores "
        "the batches in turn; the database is opened once, "
        "and again with back-off when it is lost. Prints 'listening on URL'; log lines go to "
        "standard error (errors and notices: one line per request). SIGTERM or SIGINT stops "
        "accepting, answers the requests under way, closes the database and exits 0; a second "
        "one ends the process at once with 128 + the signal, nothing half-stored.");
    serve->add_option("DIR", serveOptions.dir, "the database directory")->required();
    serve
        ->add_option("--listen", serveOptions.listen,
                     "the address and port, HOST:PORT or [IPV6]:PORT; port 0 takes a free one")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    auto* tlsCert = serve->add_option("--tls-cert", serveOptions.server.tlsCertificate,
                                      "serve HTTPS with this certificate chain (PEM)");
    tlsCert->type_name("FILE")->check(kNonEmpty);
    auto* tlsKey = serve->add_option("--tls-key", serveOptions.server.tlsKey,
                                     "the certificate's private key (PEM)");
    tlsKey->type_name("FILE")->check(kNonEmpty);
    // The two calls make the pair all or nothing: a certificate without a key is refused, and so
    // is a key without a certificate.
    tlsCert->needs(tlsKey);
    tlsKey->needs(tlsCert);
    serve
        ->add_option("--tokens", serveOptions.server.tokensFile,
                     "bearer tokens, one a line, in a regular file of mode 0600 or stricter: "
                     "every request must then show one (Authorization: Bearer TOKEN), else 401")
        ->type_name("FILE")
        ->check(kNonEmpty);
    serve
        ->add_option("--log", serveOptions.logFile,
                     "also append every log line (all levels) to this file")
        ->type_name("LOGFILE")
        ->check(kNonEmpty);
    // The limits are inclusive, 1 to 1048576 (2 to the power 20); 0 is refused during the parse.
    // The default is not put through the check, only a value that was given.
    serve
        ->add_option("--queue", serveOptions.server.queueCapacity,
                     "saves that may wait for the writer; when full, a batch gets 503")
        ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
        ->capture_default_str();
    serve
        ->add_option("--threads", serveOptions.server.threads,
                     "requests served at once (each open connection holds one)")
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
        ->capture_default_str();
    serve
        ->add_option("--body-timeout", serveOptions.bodyTimeoutSeconds,
                     "seconds within which a request's body must arrive whole, else 408")
        ->type_name("SECONDS")
        ->check(CLI::Range(std::int64_t{1}, std::int64_t{3600}))
        ->capture_default_str();
    serve
        ->add_option("--max-header-bytes", serveOptions.server.maxHeaderBytes,
                     "the largest size of a request's headers together, else 431 (each line "
                     "is also limited to 8192 bytes)")
        ->check(CLI::Range(std::size_t{1024}, std::size_t{1} << 20))
        ->capture_default_str();

    // A new command must be added here as well as to the parser: the name check below refuses
    // whatever is not in this list, even if the parser knows it. It also needs its own branch in
    // the dispatch, or it would run check.
    const std::initializer_list<CLI::App*> commands{create, version, import, dump,
                                                    check,  forget,  serve};
    for (CLI::App* command : commands) {
        command->footer(kExitCodes);
    }

    // The parser would ask for a command where one is named that it lacks.
    if (argc > 1 && argv[1][0] != '-') {
        // Only the first argument is looked at, and one that starts with a dash, such as --help,
        // is left to the parser. An empty argument does come here, since its first character is
        // the terminator, and is refused as unknown.
        const std::string given = argv[1];
        std::string known;
        bool found = false;
        for (CLI::App* command : commands) {
            // The separator goes before every name but the first, giving "create, version, import"
            // and so on. The loop does not stop at a match, as the list is used only when there is
            // none.
            known += (known.empty() ? "" : ", ") + command->get_name();
            found = found || command->get_name() == given;
        }
        if (!found) {
            throw BadInput("unknown command " + tavlek::batchfile::Quote(given) +
                           "; the commands are " + known + " (tavlek --help tells more)");
        }
    }

    try {
        // Help and version requests also leave parse as a ParseError, with code 0.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // exit prints the help, the version or the error and returns the parser's own code. Those
        // codes would clash with the tool's documented ones, so any but 0 becomes 2: a missing
        // DIR, 106 in CLI11, exits 2.
        return app.exit(error) == 0 ? kExitOk : kExitBadInput;
    }

    // Every command opens a database, and the engine refuses a bad setting
    // with a bare status: name it before anything is opened.
    struct Setting {
        // Must be the very variable that read looks at, because BadSetting fetches the value under
        // this name to find it in the error's message.
        const char* name;
        void (*read)();
    };
    // The readers are called only for the error they may throw; their results are dropped. The
    // first bad setting ends the run, so with two bad ones only the lock timeout is named. Since
    // this follows the parse, --help and --version work whatever the settings hold.
    for (const Setting setting :
         {Setting{"TAVLEK_LOCK_TIMEOUT_MS", [] { tavlek::LockTimeout(); }},
          Setting{"TAVLEK_SERVER_TIMEOUT_MS", [] { tavlek::ServerTimeout(); }}}) {
        try {
            setting.read();
        } catch (const tavlek::Error& error) {
            // With TAVLEK_LOCK_TIMEOUT_MS=abc, a message that starts "TAVLEK_LOCK_TIMEOUT_MS=abc:
            // " comes out with abc quoted and its rule unchanged. The result is a BadInput, so
            // main exits 2.
            throw BadSetting(setting.name, error);
        }
    }

    // The star matters: an App converts to true when it was parsed, whereas the bare pointer is
    // never null and would pick create every time.
    if (*create) {
        return RunCreate(dir, createOptions);
    }
    if (*version) {
        return RunVersion(dir);
    }
    if (*import) {
        return RunImport(importOptions);
    }
    if (*dump) {
        return RunDump(dir, json, raw);
    }
    if (*forget) {
        return RunForgetIds(forgetOptions);
    }
    if (*serve) {
        return RunServe(serveOptions);
    }
    // No test is needed for the last command, as the parser has made sure that one was given.
    return RunCheck(dir);
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file-size limit a write then fails with EFBIG, which the save
    // and the log writer report, instead of the signal ending the process
    // in the middle of a command.
    std::signal(SIGXFSZ, SIG_IGN);
    // Handlers are tried from the top and the first match wins, so std::exception has to stay
    // last: above the others it would take their errors and turn a 2 or 3 into a 1.
    try {
        return Run(argc, argv);
    } catch (const ToolError& error) {
        // The message is printed as it stands, and the error brings its own code: an unknown
        // command gives 2, a log file held too long gives 3.
        std::cerr << error.what() << '\n';
        return error.exitCode();
    } catch (const tavlek::reading::BadDatabasePath& error) {
        // A bad path counts as a mistake in the arguments and exits 2, unlike the database errors
        // below, which exit 3.
        std::cerr << error.what() << '\n';
        return kExitBadInput;
    } catch (const tavlek::reading::DatabaseError& error) {
        std::cerr << error.what() << '\n';
        return kExitCannotOpen;
    } catch (const std::exception& error) {
        // What arrives here is none of the kinds above, so the tool's name is put in front to show
        // where the line comes from. The exit code is 1 for every command, not only for a save.
        std::cerr << "tavlek: " << error.what() << '\n';
        return kExitSaveFailed;
    }
}
