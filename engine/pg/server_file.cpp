/*
 * Turns the small text file that names a database on a server into a checked ServerAddress, and
 * produces the text of such a file. ReadServerFile() opens and reads it, makes sure of the client
 * library, splits the name=value lines and hands the result to AddressProblem(), which has libpq
 * parse the connection string. The caller's address is assigned only after every check has passed,
 * so a failed read leaves it as it was.
 */
#include "pg/server_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "failure_note.h"
#include "file_descriptor.h"
#include "pg/client.h"
#include "tavlek/directory_layout.h"
#include "tavlek/engine.h"

namespace tavlek {
namespace {

using engine::pg::LoadClient;
using engine::pg::Pq;

constexpr size_t kMaxFileBytes = 64 * 1024;

// The option array is libpq's allocation and has to go back through its own free function.
struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const { Pq().conninfoFree(options); }
};

// 63 bytes is PostgreSQL's usual limit for a name, and it reserves the prefix pg_ for system
// schemas. "a1" passes; "1a" and "A1" do not.
bool IsSchemaName(const std::string& name) {
    if (name.empty() || name.size() > 63) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool letter = (c >= 'a' && c <= 'z') || c == '_';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
            return false;
        }
    }
    return name.compare(0, 3, "pg_") != 0;
}

}  // namespace

namespace server {

std::string ServerFilePath(const std::string& database_path) {
    return database_path + std::string(directory::kServerFileSuffix);
}

std::string ClientProblem() {
    if (LoadClient() != nullptr) {
        return {};
    }
    return "a database on a server needs the PostgreSQL client library " TAVLEK_CLIENT_LIBRARY
           ", which cannot be loaded";
}

std::string AddressProblem(const ServerAddress& address) {
    // The file holds one setting a line, so a line break would end the connection string early and
    // start another line.
    if (address.connection.find_first_of("\r\n") != std::string::npos) {
        return "the connection string holds a line break";
    }
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsDeleter> options(
        Pq().conninfoParse(address.connection.c_str(), &error));
    if (!options) {
        // libpq allocates the error text, and may leave it null when memory runs out, which
        // freemem accepts.
        Pq().freemem(error);
        return "the connection string cannot be read";
    }
    // libpq marks the options that carry a secret ("password", "sslpassword")
    // with the display character '*'.
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        const bool secret = option->dispchar != nullptr && option->dispchar[0] == '*';
        // The parse fills in only what the string itself sets, so a password from the environment
        // or the password file is not refused here. The message names the option, never its value.
        if (secret && option->val != nullptr) {
            return std::string("the connection string holds a ") +
                   (std::string(option->keyword) == "password"
                        ? "password"
                        : "secret (" + std::string(option->keyword) + ")") +
                   "; keep it in the password file (~/.pgpass), the service file or the "
                   "environment instead";
        }
    }
    if (!IsSchemaName(address.schema)) {
        return "the schema name must be 1 to 63 of a-z, 0-9 and _, not starting with a digit "
               "or pg_";
    }
    return {};
}

// ReadServerFile() reads this back, skipping the # lines. The address should have passed
// AddressProblem() first, since nothing is escaped here.
std::string ServerFileText(const ServerAddress& address) {
    return "# The database is on a server; credentials come from libpq's service file,\n"
           "# password file or environment, never from this file.\n"
           "connection=" +
           address.connection + "\nschema=" + address.schema + "\n";
}

}  // namespace server

namespace engine::pg {

int32_t ReadServerFile(const std::string& path, ServerAddress* address) {
    // O_NOFOLLOW makes a symlink fail with ELOOP, and O_NONBLOCK keeps the open from waiting for a
    // writer when the path is a FIFO, which the type check below then refuses.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // Saved at once, because building the message could change errno.
        const int error = errno;
        if (error == ENOENT) {
            return S_NOTFOUND;
        }
        // There, but it cannot be read: never passed over for the file.
        NoteFailure(path + ": " + (error == ELOOP ? "is a symlink" : std::strerror(error)));
        return S_NOFILE;
    }
    struct stat info;
    // Asks about the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        NoteFailure(path + ": is not a regular file");
        return S_NOFILE;
    }
    std::string text;
    char buffer[4096];
    ssize_t n;
    // Stops once the text is over the limit: at most 65536 + 4096 bytes are held, enough to tell
    // that the file is too large.
    while (text.size() <= kMaxFileBytes && (n = ::read(file.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    // AddressProblem() calls into the library, so it is loaded first; without it even a malformed
    // file gives S_NOCLIENT.
    if (LoadClient() == nullptr) {
        return S_NOCLIENT;
    }
    const auto malformed = [&path](size_t line, const std::string& problem) {
        // Appended: GCC 12 at -O3 takes ":" + a number for overlapping copies.
        std::string words = path;
        if (line > 0) {
            words += ':';
            words += std::to_string(line);
        }
        words += ": ";
        words += problem;
        NoteFailure(words);
        return S_BADARG;
    };
    if (text.size() > kMaxFileBytes) {
        return malformed(0, "larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    ServerAddress read;
    bool has_connection = false, has_schema = false;
    size_t start = 0;
    for (size_t number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        // A last line without a newline counts too; start then passes the end of the text and the
        // loop stops.
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Only the first '=' splits: "connection=host=db port=5432" gives the value "host=db
        // port=5432".
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            return malformed(number, "a line without '=' (connection=... or schema=...)");
        }
        std::string name = line.substr(0, equals), value = line.substr(equals + 1);
        bool* seen = name == "connection" ? &has_connection
                     : name == "schema"   ? &has_schema
                                          : nullptr;
        if (seen == nullptr) {
            return malformed(number, "an unknown setting (connection and schema are known)");
        }
        if (*seen) {
            return malformed(number, name + " given a second time");
        }
        *seen = true;
        (name == "connection" ? read.connection : read.schema) = value;
    }
    // Asks only whether the lines were there; an empty schema value gets past this and is refused
    // by AddressProblem().
    if (!has_connection || !has_schema) {
        return malformed(0,
                         std::string("no ") + (has_connection ? "schema" : "connection") + " line");
    }
    if (const std::string problem = AddressProblem(read); !problem.empty()) {
        return malformed(0, problem);
    }
    *address = std::move(read);
    return S_OKAY;
}

}  // namespace engine::pg
}  // namespace tavlek
