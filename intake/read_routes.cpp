/*
 * Answers GET requests for stored imports and for the status page. AddReadRoutes wraps each route
 * in Answer, which turns a BadRequest into a 400. The two import routes parse the request first
 * and only then enter WithDatabase, which opens the database, runs the route's reading and turns a
 * DatabaseError into a 503. The status page opens the database itself, because it must still be
 * rendered when reading fails. Apart from the shared constant options, each request works on its
 * own local state.
 */
#include "read_routes.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database_reader.h"
#include "dump.h"
#include "imports.h"
#include "reading_error.h"
#include "status_page.h"
#include "tavlek/directory_layout.h"
#include "tavlek/text.h"

namespace tavlek::intake {
namespace {

using Json = nlohmann::ordered_json;

// A request that names something the server cannot take: 400 with its words.
class BadRequest : public Error {
  public:
    using Error::Error;
};

void SendJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    // A batch id that a damaged table gives as no UTF-8 must not end the answer.
    response.set_content(body.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                         "application/json");
}

void SendError(httplib::Response& response, int status, const std::string& message) {
    SendJson(response, status, Json{{"error", message}});
}

// Opens the database for this request alone and hands it to read; a
// database that cannot be opened or read is a 503 with the reason, a bad
// request a 400.
template <typename Read>
void WithDatabase(const std::string& dir, httplib::Response& response, Read read) {
    // The database closes when this block is left, whether read returns or throws. An answer that
    // read gives itself, such as GetImport's 404, stands as it is; other exceptions pass through
    // to Answer.
    try {
        reading::RequireDatabaseDirectory(dir);
        const reading::ReadOnlyDatabase db(dir);
        read(db);
    } catch (const reading::DatabaseError& error) {
        SendError(response, 503, error.what());
    }
}

std::int16_t ParseKeyPart(std::string_view text, const char* name) {
    std::int16_t value = 0;
    // from_chars stops at the first character it cannot use, so the end must be checked as well:
    // "12x" parses as 12 but ends early. "40000" gives a range error, and "+5" or " 5" is refused
    // because neither a plus sign nor leading space is accepted.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw BadRequest(std::string(name) +
                         " must be a whole number from -32768 to 32767, not \"" +
                         std::string(text) + "\"");
    }
    return value;
}

// "I/T/L": idkode, type and lopenr.
reading::ImportKey ParseKey(std::string_view text, const char* what) {
    const std::size_t first = text.find('/');
    // Without a first slash, second is npos too, so one test below covers both. "1/2/3" has
    // slashes at 1 and 3 and gives the parts "1", "2" and "3"; "1/2" and "1/2/3/4" are refused.
    const std::size_t second = first == std::string_view::npos ? first : text.find('/', first + 1);
    if (second == std::string_view::npos || text.find('/', second + 1) != std::string_view::npos) {
        throw BadRequest(std::string(what) + " must be IDKODE/TYPE/LOPENR, not \"" +
                         std::string(text) + "\"");
    }
    return {ParseKeyPart(text.substr(0, first), "idkode"),
            ParseKeyPart(text.substr(first + 1, second - first - 1), "type"),
            ParseKeyPart(text.substr(second + 1), "lopenr")};
}

std::string KeyPath(const reading::ImportKey& key) {
    return std::to_string(key.idkode) + "/" + std::to_string(key.type) + "/" +
           std::to_string(key.lopenr);
}

// An unset after means that the listing starts at the first import.
struct ListRequest {
    std::optional<reading::ImportKey> after;
    std::size_t limit = kDefaultImportPage;
};

ListRequest ParseListRequest(const httplib::Request& request) {
    ListRequest list;
    for (const auto& [name, value] : request.params) {
        // params is a multimap, so a repeated name would otherwise let one value silently replace
        // another.
        if (request.params.count(name) > 1) {
            throw BadRequest("the parameter " + name + " is given more than once");
        }
        if (name == "after") {
            list.after = ParseKey(value, "after");
        } else if (name == "limit") {
            std::size_t limit = 0;
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), limit);
            // Zero is refused because a page must hold at least one import: the next link is built
            // from the last one listed.
            if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
                limit < 1 || limit > kMaxImportPage) {
                throw BadRequest("limit must be a whole number from 1 to " +
                                 std::to_string(kMaxImportPage) + ", not \"" + value + "\"");
            }
            list.limit = limit;
        } else {
            throw BadRequest("unknown parameter " + name + "; the parameters are after and limit");
        }
    }
    return list;
}

void ListImports(const std::string& dir, const httplib::Request& request,
                 httplib::Response& response) {
    // Parsed before the database is opened, so a bad parameter costs no open and is a 400 even
    // while the database is unreachable.
    const ListRequest list = ParseListRequest(request);
    WithDatabase(dir, response, [&](const reading::ReadOnlyDatabase& db) {
        // Made an array explicitly, so that an empty page gives [] and not null.
        Json imports = Json::array();
        std::optional<reading::ImportKey> last;
        bool more = false;
        reading::ForEachImportAfter(db, list.after, [&](const reading::StoredImport& import) {
            // The page is full, and one import more has turned up: that alone shows that a next
            // page exists. With limit 50 the walk stops at the 51st import, which is not listed,
            // and last still names the 50th. With exactly 50 left there is no next link.
            if (imports.size() == list.limit) {
                more = true;
                return false;
            }
            const reading::ImportKey key = import.key();
            imports.push_back(Json{{"idkode", key.idkode},
                                   {"type", key.type},
                                   {"lopenr", key.lopenr},
                                   {"batchId", import.batchId ? Json(*import.batchId) : Json()},
                                   {"orders", import.orders.size()},
                                   {"lines", import.lineCount()}});
            last = key;
            return true;
        });
        Json body{{"imports", std::move(imports)}};
        if (more) {
            // last is set whenever more is, as limit is at least 1. A page of 50 that ends at
            // 1/2/30 links to /v1/imports?after=1/2/30&limit=50.
            body["next"] =
                "/v1/imports?after=" + KeyPath(*last) + "&limit=" + std::to_string(list.limit);
        }
        SendJson(response, 200, body);
    });
}

void GetImport(const std::string& dir, const httplib::Request& request,
               httplib::Response& response) {
    // Joined again so that ParseKey does the checking. The route's pattern allows no slash inside
    // a part, so only the numbers themselves can be refused here.
    const std::string path =
        request.matches[1].str() + "/" + request.matches[2].str() + "/" + request.matches[3].str();
    const reading::ImportKey key = ParseKey(path, "the import's key");
    WithDatabase(dir, response, [&](const reading::ReadOnlyDatabase& db) {
        const std::optional<reading::StoredImport> import = reading::FindImport(db, key);
        if (!import) {
            SendError(response, 404, "no import " + KeyPath(key) + " is stored");
            return;
        }
        SendJson(response, 200, reading::ImportJson(*import, false));
    });
}

bool OnServer(const std::string& dir) {
    // With an error code, exists does not throw: a path that cannot be examined counts as no
    // server file, and the page is still made.
    std::error_code error;
    return std::filesystem::exists(
        std::filesystem::path(dir) / directory::kDataDirectory /
            (std::string(directory::kDatabaseName) + std::string(directory::kServerFileSuffix)),
        error);
}

void StatusPageRoute(const ReadRouteOptions& options, httplib::Response& response) {
    StatusPage page;
    page.databaseDirectory = options.databaseDirectory;
    page.onServer = OnServer(options.databaseDirectory);
    // Gathered before the database is opened, so the counts and recent errors are on the page even
    // when it reports a read problem.
    if (options.counters) {
        page.counters = options.counters();
    }
    if (options.recentErrors != nullptr) {
        for (const std::u16string& line : options.recentErrors->Lines()) {
            page.recentErrors.push_back(text::Utf16ToUtf8(line));
        }
    }
    int status = 200;
    // WithDatabase is not used here, since it would answer with a JSON error. A failure goes into
    // the page instead, which is sent as HTML with status 503.
    try {
        reading::RequireDatabaseDirectory(options.databaseDirectory);
        const reading::ReadOnlyDatabase db(options.databaseDirectory);
        page.overview = reading::ReadOverview(db, kStatusPageImports);
    } catch (const reading::DatabaseError& error) {
        status = 503;
        page.readProblem = error.what();
    }
    response.status = status;
    response.set_content(RenderStatusPage(page), "text/html; charset=utf-8");
}

// Runs a route; a bad request is a 400 with its words.
template <typename Route>
httplib::Server::Handler Answer(Route route) {
    // The route is copied into the handler, which outlives this call.
    return [route](const httplib::Request& request, httplib::Response& response) {
        try {
            route(request, response);
        } catch (const BadRequest& error) {
            SendError(response, 400, error.what());
        }
    };
}

}  // namespace

void AddReadRoutes(httplib::Server& server, ReadRouteOptions options) {
    // The handlers share one constant copy, which lives as long as any of them, so the caller's
    // options need not outlive this call.
    const auto shared = std::make_shared<const ReadRouteOptions>(std::move(options));
    server.Get("/v1/imports",
               Answer([shared](const httplib::Request& request, httplib::Response& response) {
                   ListImports(shared->databaseDirectory, request, response);
               }));
    server.Get(R"(/v1/imports/([^/]+)/([^/]+)/([^/]+))",
               Answer([shared](const httplib::Request& request, httplib::Response& response) {
                   GetImport(shared->databaseDirectory, request, response);
               }));
    server.Get("/", Answer([shared](const httplib::Request&, httplib::Response& response) {
                   StatusPageRoute(*shared, response);
               }));
}

}  // namespace tavlek::intake
