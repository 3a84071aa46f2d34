/*
 * Turns a database already read into memory into text. Both printed forms start from one ordered
 * JSON document, so they show the same fields and values: the records are decoded first, then
 * nested as imports, orders, customers and items. The JSON form serializes that document whole,
 * while the tree form walks it and prints a line for each record.
 */
#include "dump.h"

#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavlek/records.h"
#include "tavlek/text.h"

namespace tavlek::tool {
namespace {

using Json = nlohmann::ordered_json;
using TavlekDBLink::DecodeField;
using TavlekDBLink::FindRecordDescription;

// Two digits per byte, high half first, so the byte 0x2F becomes "2f" and leading zeros are kept.
std::string Hex(const std::vector<std::byte>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const std::byte b : bytes) {
        hex += kDigits[std::to_integer<unsigned>(b) >> 4];
        hex += kDigits[std::to_integer<unsigned>(b) & 0xF];
    }
    return hex;
}

// Every described field of the record, in offset order, under its schema name.
Json Fields(const StoredRecord& record, bool raw) {
    Json object = Json::object();
    const auto* description = FindRecordDescription(record.type);
    for (const auto& field : description->fields) {
        std::visit(
            [&](const auto& value) {
                // The JSON library holds text as UTF-8, so UTF-16 values are converted first; the
                // other field types go in as they are.
                if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::u16string>) {
                    object[std::string(field.name)] = text::Utf16ToUtf8(value);
                } else {
                    object[std::string(field.name)] = value;
                }
            },
            DecodeField(field, record.bytes));
    }
    if (raw) {
        object["raw"] = Hex(record.bytes);
    }
    return object;
}

Json Document(const StoredDatabase& database, bool raw) {
    Json imports = Json::array();
    for (const StoredImport& import : database.imports) {
        Json orders = Json::array();
        for (const StoredOrder& order : import.orders) {
            Json object = Fields(order.order, raw);
            // The key is present even without a customer, as a null, which DumpTree tests to print
            // "kunde none".
            object["kunde"] = order.customer ? Fields(*order.customer, raw) : Json();
            Json items = Json::array();
            for (const StoredRecord& item : order.items) {
                items.push_back(Fields(item, raw));
            }
            object["items"] = std::move(items);
            orders.push_back(std::move(object));
        }
        // Insertion order is kept, so the import's own fields come first and its batch id ends the
        // tree line.
        Json object = Fields(import.import, raw);
        object["batchId"] = import.batchId ? Json(*import.batchId) : Json();
        object["orders"] = std::move(orders);
        imports.push_back(std::move(object));
    }
    Json document = Json::object();
    document["version"] = database.version;
    document["imports"] = std::move(imports);
    return document;
}

// One tree line: the record's name, then name=value for each field (texts
// quoted as JSON strings, so that every character shows) and for a batch id;
// a null (no customer, no batch id) is left out.
void TreeLine(const Json& fields, const char* name, int depth, bool raw, std::string& out) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += name;
    for (const auto& [key, value] : fields.items()) {
        // Orders, items and the customer get lines of their own from DumpTree, and the raw bytes
        // are written below.
        if (key == "raw" || value.is_array() || value.is_object() || value.is_null()) {
            continue;
        }
        out += ' ';
        out += key;
        out += '=';
        // An indent of -1 keeps the value on one line; with replace, invalid UTF-8 becomes a
        // replacement character where the default would throw.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += '\n';
    if (raw) {
        out.append(static_cast<std::size_t>(depth) * 2 + 2, ' ');
        out += "raw ";
        // The key must exist, since fields is const and cannot gain it here: raw has to be the
        // same flag that built the document.
        out += fields["raw"].get<std::string>();
        out += '\n';
    }
}

}  // namespace

std::string DumpJson(const StoredDatabase& database, bool raw) {
    // A batch id that a damaged table gives as no UTF-8 must not end the dump.
    return Document(database, raw).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string DumpTree(const StoredDatabase& database, bool raw) {
    const Json document = Document(database, raw);
    std::string out = "version " + std::to_string(database.version) + "\n";
    for (const auto& import : document["imports"]) {
        TreeLine(import, "import", 0, raw, out);
        for (const auto& order : import["orders"]) {
            TreeLine(order, "order", 1, raw, out);
            if (order["kunde"].is_null()) {
                // Four spaces match what TreeLine writes at depth 2.
                out += "    kunde none\n";
            } else {
                TreeLine(order["kunde"], "kunde", 2, raw, out);
            }
            for (const auto& item : order["items"]) {
                TreeLine(item, "item", 2, raw, out);
            }
        }
    }
    return out;
}

}  // namespace tavlek::tool
