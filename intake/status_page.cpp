/*
 * RenderStatusPage turns one StatusPage value into a complete HTML document by appending to a
 * single string in page order: the fixed head, the database table, the counters, the imports and
 * the errors. The helpers in the unnamed namespace each append one section and close the tags they
 * open, so a section can be moved or dropped without touching the others. Text that varies goes in
 * raw and is escaped at the point where it is appended. Without an overview, a failure paragraph
 * takes the place of both import sections and the rest of the page still appears.
 */
#include "status_page.h"

#include "dump.h"

namespace tavlek::intake {
namespace {

// The body element opened here stays open until RenderStatusPage appends the closing tags. The
// classes n, problem and none are written by the functions below, so a rename must be made in both
// places.
constexpr const char* kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<title>tavlek intake server</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
h2 { font-size: 1.1em; margin: 1.4em 0 .4em; }
table { border-collapse: collapse; background: #fff; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #eee; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
code, pre { font-family: ui-monospace, monospace; }
pre { background: #fff; border: 1px solid #ccc; padding: .5em; white-space: pre-wrap; }
.problem { color: #a00; font-weight: bold; }
.none { color: #777; }
</style>
</head>
<body>
<h1>tavlek intake server</h1>
)";

// Takes unescaped text: a caller that escaped it first would have its ampersands escaped twice.
// number only selects the right-aligned style.
void Cell(std::string& html, const std::string& text, bool number = false) {
    html += number ? "<td class=\"n\">" : "<td>";
    html += EscapeHtml(text);
    html += "</td>";
}

void Database(const StatusPage& page, std::string& html) {
    html += "<h2>Database</h2>\n<table>\n<tr><th>Directory</th>";
    Cell(html, page.databaseDirectory);
    html += "</tr>\n<tr><th>Backend</th>";
    Cell(html, page.onServer ? "server (PostgreSQL)" : "embedded (SQLite)");
    html += "</tr>\n";
    // Left out when the read failed, so that a failure is not mistaken for a count of 0.
    if (page.overview) {
        html += "<tr><th>Imports</th>";
        Cell(html, std::to_string(page.overview->imports), true);
        html += "</tr>\n";
    }
    html += "</table>\n";
}

void Counters(const StatusPage& page, std::string& html) {
    if (page.counters.empty()) {
        return;
    }
    html += "<h2>Counters</h2>\n<table>\n";
    for (const auto& [label, value] : page.counters) {
        html += "<tr><th>" + EscapeHtml(label) + "</th>";
        Cell(html, value, true);
        html += "</tr>\n";
    }
    html += "</table>\n";
}

void LastImports(const reading::ImportOverview& overview, std::string& html) {
    html += "<h2>Last imports stored</h2>\n";
    if (overview.lastStored.empty()) {
        html += "<p class=\"none\">No import is stored.</p>\n";
        return;
    }
    html +=
        "<table>\n<tr><th>idkode</th><th>type</th><th>lopenr</th><th>batch id</th>"
        "<th>orders</th><th>lines</th><th>merknad</th></tr>\n";
    for (const reading::StoredImport& import : overview.lastStored) {
        const reading::ImportKey key = import.key();
        html += "<tr>";
        Cell(html, std::to_string(key.idkode), true);
        Cell(html, std::to_string(key.type), true);
        Cell(html, std::to_string(key.lopenr), true);
        // An import without a batch id gets a grey "none" outside a code element, which keeps it
        // distinct from a batch whose id is the text "none".
        if (import.batchId) {
            html += "<td><code>" + EscapeHtml(*import.batchId) + "</code></td>";
        } else {
            html += "<td class=\"none\">none</td>";
        }
        Cell(html, std::to_string(import.orders.size()), true);
        Cell(html, std::to_string(import.lineCount()), true);
        Cell(html, reading::RecordJson(import.import, false)["merknad"].get<std::string>());
        html += "</tr>\n";
    }
    html += "</table>\n";
}

void Kinds(const reading::ImportOverview& overview, std::string& html) {
    html += "<h2>Imports per kind</h2>\n";
    if (overview.importsByKind.empty()) {
        html += "<p class=\"none\">None.</p>\n";
        return;
    }
    html += "<table>\n<tr><th>idkode</th><th>type</th><th>imports</th></tr>\n";
    for (const auto& [kind, count] : overview.importsByKind) {
        html += "<tr>";
        Cell(html, std::to_string(kind.first), true);
        Cell(html, std::to_string(kind.second), true);
        Cell(html, std::to_string(count), true);
        html += "</tr>\n";
    }
    html += "</table>\n";
}

void RecentErrors(const StatusPage& page, std::string& html) {
    html += "<h2>Last errors</h2>\n";
    if (page.recentErrors.empty()) {
        html += "<p class=\"none\">None.</p>\n";
        return;
    }
    html += "<pre>";
    for (const std::string& line : page.recentErrors) {
        // Escaping leaves line breaks alone, and the pre element shows them, so each entry starts
        // on a line of its own.
        html += EscapeHtml(line);
        html += '\n';
    }
    html += "</pre>\n";
}

}  // namespace

std::string EscapeHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        // One pass over the input, so the ampersands of inserted references are not escaped again:
        // a<b&c becomes a&lt;b&amp;c. Working by bytes is sound for UTF-8, since the bytes of a
        // multi-byte character are all above the ASCII range and reach the default case.
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string RenderStatusPage(const StatusPage& page) {
    std::string html = kHead;
    Database(page, html);
    Counters(page, html);
    // readProblem is shown only in the else branch; when an overview is present it is ignored.
    if (page.overview) {
        LastImports(*page.overview, html);
        Kinds(*page.overview, html);
    } else {
        html += "<h2>Imports</h2>\n<p class=\"problem\">The database cannot be read: " +
                EscapeHtml(page.readProblem) + "</p>\n";
    }
    RecentErrors(page, html);
    html += "</body>\n</html>\n";
    return html;
}

}  // namespace tavlek::intake
