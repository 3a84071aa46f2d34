#include "dump.h"

#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "tavlek/records.h"
#include "tavlek/text.h"

namespace tavlek::reading {
namespace {

using Json = nlohmann::ordered_json;
using TavlekDBLink::DecodeField;
using TavlekDBLink::FindRecordDescription;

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

// Gathers the output into pieces of about kPiece bytes, so that it is written
// as it is made without a write for every line.
class PieceWriter {
  public:
    explicit PieceWriter(const DumpOutput& out) : m_Out(out) {}

    std::string& text() { return m_Text; }
    void Pass() {
        if (m_Text.size() >= kPiece) {
            Flush();
        }
    }
    void Flush() {
        m_Out(m_Text);
        m_Text.clear();
    }

  private:
    static constexpr std::size_t kPiece = 64 * 1024;

    const DumpOutput& m_Out;
    std::string m_Text;
};

// One tree line: the record's name, then name=value for each field (texts
// quoted as JSON strings, so that every character shows) and for a batch id;
// a null (no customer, no batch id) is left out.
void TreeLine(const Json& fields, const char* name, int depth, bool raw, std::string& out) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += name;
    for (const auto& [key, value] : fields.items()) {
        if (key == "raw" || value.is_array() || value.is_object() || value.is_null()) {
            continue;
        }
        out += ' ';
        out += key;
        out += '=';
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += '\n';
    if (raw) {
        out.append(static_cast<std::size_t>(depth) * 2 + 2, ' ');
        out += "raw ";
        out += fields["raw"].get<std::string>();
        out += '\n';
    }
}

}  // namespace

Json RecordJson(const StoredRecord& record, bool raw) {
    Json object = Json::object();
    const auto* description = FindRecordDescription(record.type);
    for (const auto& field : description->fields) {
        std::visit(
            [&](const auto& value) {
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

Json ImportJson(const StoredImport& import, bool raw) {
    Json orders = Json::array();
    for (const StoredOrder& order : import.orders) {
        Json object = RecordJson(order.order, raw);
        object["kunde"] = order.customer ? RecordJson(*order.customer, raw) : Json();
        Json items = Json::array();
        for (const StoredRecord& item : order.items) {
            items.push_back(RecordJson(item, raw));
        }
        object["items"] = std::move(items);
        orders.push_back(std::move(object));
    }
    Json object = RecordJson(import.import, raw);
    object["batchId"] = import.batchId ? Json(*import.batchId) : Json();
    object["orders"] = std::move(orders);
    return object;
}

void DumpJson(const ReadOnlyDatabase& db, bool raw, const DumpOutput& out) {
    // The document as one indented dump would print it: each import is
    // printed alone and moved two levels in. A JSON text holds no raw line
    // break, so every line break of an import starts one of its lines.
    PieceWriter writer(out);
    std::string& text = writer.text();
    text = "{\n  \"version\": " + std::to_string(ReadVersion(db)) + ",\n  \"imports\": [";
    bool first = true;
    ForEachImport(db, [&](const StoredImport& import) {
        text += first ? "\n    " : ",\n    ";
        first = false;
        // A batch id that a damaged table gives as no UTF-8 must not end the dump.
        const std::string printed =
            ImportJson(import, raw).dump(2, ' ', false, Json::error_handler_t::replace);
        for (const char c : printed) {
            text += c;
            if (c == '\n') {
                text += "    ";
            }
        }
        writer.Pass();
    });
    text += first ? "]\n}\n" : "\n  ]\n}\n";
    writer.Flush();
}

void DumpTree(const ReadOnlyDatabase& db, bool raw, const DumpOutput& out) {
    PieceWriter writer(out);
    std::string& text = writer.text();
    text = "version " + std::to_string(ReadVersion(db)) + "\n";
    ForEachImport(db, [&](const StoredImport& stored) {
        const Json import = ImportJson(stored, raw);
        TreeLine(import, "import", 0, raw, text);
        for (const auto& order : import["orders"]) {
            TreeLine(order, "order", 1, raw, text);
            if (order["kunde"].is_null()) {
                text += "    kunde none\n";
            } else {
                TreeLine(order["kunde"], "kunde", 2, raw, text);
            }
            for (const auto& item : order["items"]) {
                TreeLine(item, "item", 2, raw, text);
            }
        }
        writer.Pass();
    });
    writer.Flush();
}

}  // namespace tavlek::reading
