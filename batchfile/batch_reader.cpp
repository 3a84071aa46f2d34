#include "batch_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_position.h"
#include "tavlek/error.h"
#include "tavlek/text.h"

namespace tavlek::batchfile {
namespace {

using TavlekDBLink::DateTime;
using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoItem;
using TavlekDBLink::PelkoItemList;
using TavlekDBLink::PelkoKunde;
using TavlekDBLink::PelkoOrdre;
using Json = nlohmann::ordered_json;

// A member of an object whose value goes straight into one field.
template <typename Object>
using FieldPointer = std::variant<std::int32_t Object::*, std::int16_t Object::*, double Object::*,
                                  Text Object::*, DateTime Object::*>;

template <typename Object>
struct Member {
    std::string_view name;
    FieldPointer<Object> field;
};

const std::array<Member<PelkoImport>, 4> kImportMembers = {{
    {"IdKode", &PelkoImport::IdKode},
    {"Type", &PelkoImport::Type},
    {"Merknad", &PelkoImport::Merknad},
    {"DatoOgTid", &PelkoImport::DatoOgTid},
}};

const std::array<Member<PelkoOrdre>, 9> kOrderMembers = {{
    {"OrdreNr", &PelkoOrdre::OrdreNr},
    {"MedarbNr", &PelkoOrdre::MedarbNr},
    {"Type", &PelkoOrdre::Type},
    {"AutofaktDate", &PelkoOrdre::AutofaktDate},
    {"StartDate", &PelkoOrdre::StartDate},
    {"EndDate", &PelkoOrdre::EndDate},
    {"KundeOrdreRef", &PelkoOrdre::KundeOrdreRef},
    {"KundeBestillingsNr", &PelkoOrdre::KundeBestillingsNr},
    {"KundeProsjektNr", &PelkoOrdre::KundeProsjektNr},
}};

const std::array<Member<PelkoKunde>, 7> kCustomerMembers = {{
    {"KundeNr", &PelkoKunde::KundeNr},
    {"Navn", &PelkoKunde::Navn},
    {"Adresse1", &PelkoKunde::Adresse1},
    {"Adresse2", &PelkoKunde::Adresse2},
    {"PostNr", &PelkoKunde::PostNr},
    {"PostSted", &PelkoKunde::PostSted},
    {"OrgNr", &PelkoKunde::OrgNr},
}};

// PostType is read first, for the constructor.
const std::array<Member<PelkoItem>, 12> kItemMembers = {{
    {"MedarbNr", &PelkoItem::MedarbNr},
    {"VareNr", &PelkoItem::VareNr},
    {"PunktNr", &PelkoItem::PunktNr},
    {"LagerId", &PelkoItem::LagerId},
    {"Antall", &PelkoItem::Antall},
    {"KundeLinjeRef", &PelkoItem::KundeLinjeRef},
    {"Beskrivelse", &PelkoItem::Beskrivelse},
    {"Enhet", &PelkoItem::Enhet},
    {"Pris", &PelkoItem::Pris},
    {"RabattFaktor", &PelkoItem::RabattFaktor},
    {"Dato", &PelkoItem::Dato},
    {"Notat", &PelkoItem::Notat},
}};

std::string TypeName(const Json& value) {
    if (value.is_number_integer()) {
        return "an integer";
    }
    if (value.is_number_float()) {
        return "a number with a fraction";
    }
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        default:
            return "another value";
    }
}

// Parses YYYY-MM-DDTHH:MM:SS with an optional fraction of any length (kept to
// the microsecond), no zone; nullopt when the text is not a real date-time.
std::optional<DateTime> ParseDateTime(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t width, int& out) {
        if (at + width > text.size() || !std::all_of(text.begin() + at, text.begin() + at + width,
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        std::from_chars(text.data() + at, text.data() + at + width, out);
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(0, 4, year) || text.size() < 19 || text[4] != '-' || !number(5, 2, month) ||
        text[7] != '-' || !number(8, 2, day) || text[10] != 'T' || !number(11, 2, hour) ||
        text[13] != ':' || !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second)) {
        return std::nullopt;
    }
    int microsecond = 0;
    if (text.size() > 19) {
        const std::string_view fraction = text.substr(20);
        if (text[19] != '.' || fraction.empty() ||
            !std::all_of(fraction.begin(), fraction.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 6; ++i) {
            microsecond = microsecond * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
        }
    }
    try {
        return TavlekDBLink::MakeDateTime(year, static_cast<unsigned>(month),
                                          static_cast<unsigned>(day), hour, minute, second,
                                          microsecond);
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

class Reader {
  public:
    explicit Reader(const std::string& source) : m_Source(source) {}

    [[noreturn]] void Fail(const std::string& path, const std::string& problem) const {
        throw BadBatch(m_Source + ": " + path + ": " + problem);
    }

    template <typename Integer>
    void Read(Integer& out, const Json& value, const std::string& path) const {
        if (!value.is_number_integer()) {
            Fail(path, "expected an integer, got " + TypeName(value));
        }
        constexpr auto low = std::numeric_limits<Integer>::min();
        constexpr auto high = std::numeric_limits<Integer>::max();
        const bool fits =
            value.is_number_unsigned()
                ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)
                : value.get<std::int64_t>() >= low && value.get<std::int64_t>() <= high;
        if (!fits) {
            Fail(path, "integer " + value.dump() + " is out of range (" + std::to_string(low) +
                           " to " + std::to_string(high) + ")");
        }
        out = static_cast<Integer>(value.get<std::int64_t>());
    }

    void Read(double& out, const Json& value, const std::string& path) const {
        if (!value.is_number()) {
            Fail(path, "expected a number, got " + TypeName(value));
        }
        out = value.get<double>();
    }

    void Read(Text& out, const Json& value, const std::string& path) const {
        if (value.is_null()) {
            out = std::nullopt;
            return;
        }
        if (!value.is_string()) {
            Fail(path, "expected a string or null, got " + TypeName(value));
        }
        out = text::Utf8ToUtf16(value.get_ref<const std::string&>());
    }

    void Read(DateTime& out, const Json& value, const std::string& path) const {
        if (!value.is_string()) {
            Fail(path, "expected a date-time string, got " + TypeName(value));
        }
        const auto& text = value.get_ref<const std::string&>();
        const auto parsed = ParseDateTime(text);
        if (!parsed) {
            Fail(path, "bad date-time " + value.dump() +
                           " (expected YYYY-MM-DDTHH:MM:SS with an optional fraction, a real date "
                           "in the years 1 to 9999)");
        }
        out = *parsed;
    }

    // One character that the database code page holds, as its byte.
    signed char ReadPostType(const Json& value, const std::string& path) const {
        if (!value.is_string()) {
            Fail(path, "expected a string of one character, got " + TypeName(value));
        }
        const std::u16string wide = text::Utf8ToUtf16(value.get_ref<const std::string&>());
        const bool pair =
            wide.size() == 2 && text::IsHighSurrogate(wide[0]) && text::IsLowSurrogate(wide[1]);
        if (wide.size() != 1 && !pair) {
            Fail(path, "expected one character, got " + value.dump());
        }
        const auto byte = text::EncodeWindows1252Exactly(wide);
        if (!byte) {
            Fail(path, "the character " + value.dump() + " is not in the database code page");
        }
        return static_cast<signed char>(byte->front());
    }

    // Reads every member of an object through the table; a member that is not
    // in the table goes to special, which answers whether it knows it.
    template <typename Object, std::size_t N, typename Special>
    void ReadObject(const Json& value, const std::string& path,
                    const std::array<Member<Object>, N>& members, Object& target,
                    Special special) const {
        RequireObject(value, path);
        for (const auto& item : value.items()) {
            // Named references, not a structured binding: clang 14 (the fuzz
            // build's compiler) cannot capture bindings in the lambdas below.
            const std::string& name = item.key();
            const Json& member = item.value();
            const std::string memberPath = path.empty() ? name : path + "." + name;
            const auto known = std::find_if(members.begin(), members.end(),
                                            [&](const auto& m) { return m.name == name; });
            if (known != members.end()) {
                std::visit([&](auto field) { Read(target.*field, member, memberPath); },
                           known->field);
            } else if (!special(name, member, memberPath)) {
                Fail(memberPath, "unknown member");
            }
        }
    }

    void RequireObject(const Json& value, const std::string& path) const {
        if (!value.is_object()) {
            Fail(path.empty() ? "the batch" : path, "expected an object, got " + TypeName(value));
        }
    }

    void RequireArray(const Json& value, const std::string& path) const {
        if (!value.is_array()) {
            Fail(path, "expected an array, got " + TypeName(value));
        }
    }

  private:
    const std::string& m_Source;
};

constexpr auto kNoSpecialMembers = [](const std::string&, const Json&, const std::string&) {
    return false;
};

std::shared_ptr<PelkoItem> ReadItem(const Reader& reader, const Json& value,
                                    const std::string& path) {
    reader.RequireObject(value, path);
    const auto postType = value.find("PostType");
    if (postType == value.end()) {
        reader.Fail(path, "missing member PostType");
    }
    auto item = std::make_shared<PelkoItem>(
        static_cast<char>(reader.ReadPostType(*postType, path + ".PostType")));
    reader.ReadObject(value, path, kItemMembers, *item,
                      [](const std::string& name, const Json&, const std::string&) {
                          return name == "PostType";
                      });
    return item;
}

// One order and its lines, as the file gives them.
struct OrderInput {
    std::shared_ptr<PelkoOrdre> order;
    std::shared_ptr<PelkoItemList> items;
};

OrderInput ReadOrder(const Reader& reader, const Json& value, const std::string& path) {
    OrderInput input{std::make_shared<PelkoOrdre>(), std::make_shared<PelkoItemList>()};
    reader.ReadObject(
        value, path, kOrderMembers, *input.order,
        [&](const std::string& name, const Json& member, const std::string& memberPath) {
            if (name == "Kunde") {
                if (!member.is_null()) {
                    auto customer = std::make_shared<PelkoKunde>();
                    reader.ReadObject(member, memberPath, kCustomerMembers, *customer,
                                      kNoSpecialMembers);
                    input.order->Kunde = std::move(customer);
                }
                return true;
            }
            if (name == "Items") {
                reader.RequireArray(member, memberPath);
                for (std::size_t i = 0; i < member.size(); ++i) {
                    input.items->push_back(
                        ReadItem(reader, member[i], memberPath + "[" + std::to_string(i) + "]"));
                }
                return true;
            }
            return false;
        });
    return input;
}

// Parses the text; a syntax error or a member given twice is bad input. Each
// element of the batch's "orders" array goes to takeOrder as soon as it is
// parsed and is then dropped from the document, so that a large batch is
// never held as a whole document beside its orders.
Json Parse(std::string_view json, const std::string& sourceName,
           const std::function<void(const Json&)>& takeOrder) {
    std::vector<std::set<std::string>> openObjects;
    std::string duplicate;
    const auto throwDuplicate = [&] {
        throw BadBatch(sourceName + ": member \"" + duplicate + "\" given twice in one object");
    };
    std::string batchMember;  // the member of the batch object being parsed
    bool inOrders = false;
    const Json::parser_callback_t watchMembers = [&](int depth, Json::parse_event_t event,
                                                     Json& parsed) {
        if (inOrders && depth == 2 &&
            (event == Json::parse_event_t::object_end || event == Json::parse_event_t::array_end ||
             event == Json::parse_event_t::value)) {
            if (event == Json::parse_event_t::object_end) {
                openObjects.pop_back();
            }
            if (!duplicate.empty()) {
                throwDuplicate();
            }
            takeOrder(parsed);
            return false;
        }
        if (depth == 1 && event == Json::parse_event_t::key) {
            batchMember = parsed.get<std::string>();
        } else if (depth == 1 && event == Json::parse_event_t::array_start) {
            inOrders = batchMember == "orders";
        } else if (depth == 1 && event == Json::parse_event_t::array_end) {
            inOrders = false;
        }
        switch (event) {
            case Json::parse_event_t::object_start:
                openObjects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                openObjects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!openObjects.back().insert(parsed.get<std::string>()).second &&
                    duplicate.empty()) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        Json document = Json::parse(json, watchMembers);
        if (!duplicate.empty()) {
            throwDuplicate();
        }
        return document;
    } catch (const Json::parse_error& error) {
        const JsonPosition at = PositionOfByte(json, error.byte);
        throw BadBatch(sourceName + ":" + std::to_string(at.line) + ":" +
                       std::to_string(at.column) +
                       ": invalid JSON: " + ParseErrorReason(error.what()));
    } catch (const Json::out_of_range& error) {
        // A number too large for a double, such as 1e999: valid syntax that
        // the parser cannot hold, and no position to name.
        throw BadBatch(sourceName + ": invalid JSON: " + ParseErrorReason(error.what()));
    }
}

}  // namespace

Batch ReadBatch(std::string_view json, const std::string& sourceName) {
    const Reader reader(sourceName);
    std::vector<OrderInput> inputs;
    const Json document = Parse(json, sourceName, [&](const Json& order) {
        inputs.push_back(ReadOrder(reader, order, "orders[" + std::to_string(inputs.size()) + "]"));
    });
    Batch batch;
    reader.ReadObject(document, "", std::array<Member<Batch>, 0>{}, batch,
                      [&](const std::string& name, const Json& member, const std::string& path) {
                          if (name == "import") {
                              reader.ReadObject(member, path, kImportMembers, batch.import,
                                                kNoSpecialMembers);
                              return true;
                          }
                          if (name == "orders") {
                              // Its elements were read while parsing.
                              reader.RequireArray(member, path);
                              return true;
                          }
                          return false;
                      });

    // Equal orders share one entry: the first is its key, and the lines of all
    // of them follow in file order. Entries keep the lists they were added with.
    std::vector<std::shared_ptr<PelkoItemList>> entryLists;
    for (OrderInput& input : inputs) {
        batch.lineCount += input.items->size();
        if (batch.orders.Add(input.order, input.items)) {
            entryLists.push_back(input.items);
            continue;
        }
        const auto* entry = batch.orders.Find(*input.order);
        PelkoItemList& lines =
            *entryLists[static_cast<std::size_t>(entry - &*batch.orders.begin())];
        lines.insert(lines.end(), input.items->begin(), input.items->end());
    }
    return batch;
}

}  // namespace tavlek::batchfile
