#include "batch_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "batch_input.h"
#include "json_position.h"
#include "tavlek/error.h"
#include "tavlek/text.h"

namespace tavlek::batchfile {
namespace {

namespace ondemand = simdjson::ondemand;
using TavlekDBLink::DateTime;
using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoItem;
using TavlekDBLink::PelkoItemList;
using TavlekDBLink::PelkoKunde;
using TavlekDBLink::PelkoOrdre;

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

// The members of an object that are not plain fields, read by the caller.
template <std::size_t N>
using SpecialMembers = std::array<std::string_view, N>;
constexpr SpecialMembers<0> kNoSpecialMembers{};

bool IsNumberStart(int c) {
    return c == '-' || (c >= '0' && c <= '9');
}

// The JSON type of the value that token (its text) begins.
std::string TypeName(std::string_view token) {
    const int first = token.empty() ? -1 : static_cast<unsigned char>(token.front());
    switch (first) {
        case '{':
            return "an object";
        case '[':
            return "an array";
        case '"':
            return "a string";
        case 't':
        case 'f':
            return "a boolean";
        case 'n':
            return "null";
        default:
            break;
    }
    if (!IsNumberStart(first)) {
        return "another value";
    }
    const bool fraction = token.find_first_of(".eE") != std::string_view::npos;
    return fraction ? "a number with a fraction" : "an integer";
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

// Reads the text of one value (an order, the import, a member name) with the
// parser and checks it against the format. Messages name places in the batch
// through the input, which still holds the text.
class ValueReader {
  public:
    explicit ValueReader(const BatchInput& input) : m_Input(input) {}

    // Parses text, which begins at offset in the batch, as one JSON object
    // and hands it to read(object value); anything else is refused.
    template <typename Read>
    void ReadObjectText(std::string_view text, std::uint64_t offset, const JsonPath& path,
                        Read read) {
        Iterate(text, offset, path);
        ondemand::json_type type{};
        Check(m_Document.type().get(type), path);
        if (type != ondemand::json_type::object) {
            Fail(m_Text.data(), path, "expected an object, got " + TypeName(text));
        }
        ondemand::value value;
        Check(m_Document.get_value().get(value), path);
        read(value);
    }

    // The text of a JSON string, whose quoted form begins at offset.
    std::string ReadStringText(std::string_view text, std::uint64_t offset, const JsonPath& path) {
        Iterate(text, offset, path);
        std::string_view string;
        Check(m_Document.get_string().get(string), path);
        return std::string(string);
    }

    [[noreturn]] void Fail(const char* at, const JsonPath& path, const std::string& problem) const {
        m_Input.Fail(m_Offset + static_cast<std::uint64_t>(at - m_Text.data()), path, problem);
    }

    // A parser error raised where the parser stopped.
    void Check(simdjson::error_code error, const JsonPath& path) {
        if (error == simdjson::SUCCESS) {
            return;
        }
        const char* at = m_Text.data() + m_Length;
        if (const auto location = m_Document.current_location(); !location.error()) {
            at = location.value_unsafe();
        }
        Fail(at, path, std::string("invalid JSON: ") + simdjson::error_message(error));
    }

    template <typename Integer>
    void Read(Integer& out, ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        if (!IsNumberStart(token.front()) || TypeName(token) != "an integer") {
            Fail(token.data(), path, "expected an integer, got " + TypeName(token));
        }
        constexpr auto low = std::numeric_limits<Integer>::min();
        constexpr auto high = std::numeric_limits<Integer>::max();
        std::int64_t number = 0;
        const simdjson::error_code error = value.get_int64().get(number);
        // The token is an integer: one the parser cannot hold as int64 is out of range too.
        const bool tooLarge =
            error == simdjson::NUMBER_OUT_OF_RANGE || error == simdjson::INCORRECT_TYPE;
        if (tooLarge || (error == simdjson::SUCCESS && (number < low || number > high))) {
            Fail(token.data(), path,
                 "integer " + Shorten(token) + " is out of range (" + std::to_string(low) + " to " +
                     std::to_string(high) + ")");
        }
        Check(error, path);
        out = static_cast<Integer>(number);
    }

    void Read(double& out, ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        if (!IsNumberStart(token.front())) {
            Fail(token.data(), path, "expected a number, got " + TypeName(token));
        }
        if (value.get_double().get(out) != simdjson::SUCCESS) {
            Fail(token.data(), path,
                 "invalid JSON: the number " + Shorten(token) +
                     " is malformed or too large for a double");
        }
    }

    void Read(Text& out, ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        if (token.front() == 'n') {
            bool null = false;
            Check(value.is_null().get(null), path);
            out = std::nullopt;
            return;
        }
        Expect(token, path, '"', "a string or null");
        std::string_view string;
        Check(value.get_string().get(string), path);
        out = text::Utf8ToUtf16(string);
    }

    void Read(DateTime& out, ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        Expect(token, path, '"', "a date-time string");
        std::string_view string;
        Check(value.get_string().get(string), path);
        const auto parsed = ParseDateTime(string);
        if (!parsed) {
            Fail(token.data(), path,
                 "bad date-time \"" + Shorten(string) +
                     "\" (expected YYYY-MM-DDTHH:MM:SS with an optional fraction, a real date "
                     "in the years 1 to 9999)");
        }
        out = *parsed;
    }

    // One character that the database code page holds, as its byte.
    signed char ReadPostType(ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        Expect(token, path, '"', "a string of one character");
        std::string_view string;
        Check(value.get_string().get(string), path);
        const std::u16string wide = text::Utf8ToUtf16(string);
        const bool pair =
            wide.size() == 2 && text::IsHighSurrogate(wide[0]) && text::IsLowSurrogate(wide[1]);
        if (wide.size() != 1 && !pair) {
            Fail(token.data(), path, "expected one character, got \"" + Shorten(string) + "\"");
        }
        const auto byte = text::EncodeWindows1252Exactly(wide);
        if (!byte) {
            Fail(token.data(), path,
                 "the character \"" + std::string(string) + "\" is not in the database code page");
        }
        return static_cast<signed char>(byte->front());
    }

    // Reads every member of an object: a member of the table into its field,
    // one of special to special(index in special, value, path). Any other
    // member, and a member given twice, is refused.
    template <typename Object, std::size_t N, std::size_t S, typename Special>
    void ReadObject(ondemand::value& value, const JsonPath& path,
                    const std::array<Member<Object>, N>& members, Object& target,
                    const SpecialMembers<S>& special, Special readSpecial) {
        static_assert(N + S <= 32, "one bit per member");
        auto object = Require<ondemand::object>(value, path, '{', "an object");
        std::uint32_t seen = 0;
        for (auto result : object) {
            ondemand::field field;
            Check(std::move(result).get(field), path);
            // The key's place first: taking its text moves it out of the field.
            const char* at = reinterpret_cast<const char*>(field.key().raw()) - 1;
            std::string_view name;
            Check(field.unescaped_key().get(name), path);
            const JsonPath memberPath = path.Member(name);
            const auto known = std::find_if(members.begin(), members.end(),
                                            [&](const auto& m) { return m.name == name; });
            const auto other = std::find(special.begin(), special.end(), name);
            std::size_t index = 0;
            if (known != members.end()) {
                index = static_cast<std::size_t>(known - members.begin());
            } else if (other != special.end()) {
                index = N + static_cast<std::size_t>(other - special.begin());
            } else {
                Fail(at, memberPath, "unknown member");
            }
            if ((seen >> index & 1U) != 0) {
                Fail(at, memberPath, "member given twice in one object");
            }
            seen |= 1U << index;
            ondemand::value& member = field.value();
            if (index < N) {
                std::visit([&](auto pointer) { Read(target.*pointer, member, memberPath); },
                           known->field);
            } else {
                readSpecial(index - N, member, memberPath);
            }
        }
    }

    template <typename Object, std::size_t N>
    void ReadObject(ondemand::value& value, const JsonPath& path,
                    const std::array<Member<Object>, N>& members, Object& target) {
        ReadObject(value, path, members, target, kNoSpecialMembers,
                   [](std::size_t, ondemand::value&, const JsonPath&) {});
    }

    // The text of the value, from its first byte, without the white space after it.
    std::string_view Token(ondemand::value& value, const JsonPath& path) {
        std::string_view token = value.raw_json_token();
        while (!token.empty() && std::strchr(" \t\r\n", token.back()) != nullptr) {
            token.remove_suffix(1);
        }
        if (token.empty()) {
            Check(simdjson::TAPE_ERROR, path);
        }
        return token;
    }

    // Refuses a value whose token does not begin with first: what was expected, and its type.
    void Expect(std::string_view token, const JsonPath& path, char first, const char* expected) {
        if (token.front() != first) {
            Fail(token.data(), path,
                 std::string("expected ") + expected + ", got " + TypeName(token));
        }
    }

    // The object or array that value is; anything else is refused as not expected.
    template <typename Container>
    Container Require(ondemand::value& value, const JsonPath& path, char first,
                      const char* expected) {
        Expect(Token(value, path), path, first, expected);
        Container container;
        Check(value.get(container), path);
        return container;
    }

  private:
    void Iterate(std::string_view text, std::uint64_t offset, const JsonPath& path) {
        // The parser reads up to SIMDJSON_PADDING bytes past the text.
        m_Text.assign(text);
        m_Text.append(simdjson::SIMDJSON_PADDING, ' ');
        m_Length = text.size();
        m_Offset = offset;
        m_Document = ondemand::document();
        const simdjson::error_code error =
            m_Parser.iterate(m_Text.data(), m_Length, m_Text.size()).get(m_Document);
        if (error == simdjson::UTF8_ERROR) {
            Fail(m_Text.data() + FirstInvalidUtf8(text), path,
                 "invalid JSON: the text is not valid UTF-8");
        }
        if (error != simdjson::SUCCESS) {
            Fail(m_Text.data(), path,
                 std::string("invalid JSON: ") + simdjson::error_message(error));
        }
    }

    const BatchInput& m_Input;
    ondemand::parser m_Parser;
    ondemand::document m_Document;
    std::string m_Text;  // the value's text and the parser's padding
    std::size_t m_Length = 0;
    std::uint64_t m_Offset = 0;  // of m_Text[0] in the batch
};

// Reads one line into item, which holds the constructor's post type until
// the member gives the real one.
void ReadItem(ValueReader& reader, ondemand::value& value, const JsonPath& path, PelkoItem& item) {
    const char* at = reader.Token(value, path).data();
    bool postType = false;
    reader.ReadObject(value, path, kItemMembers, item, SpecialMembers<1>{"PostType"},
                      [&](std::size_t, ondemand::value& member, const JsonPath& memberPath) {
                          item.PostType = reader.ReadPostType(member, memberPath);
                          postType = true;
                      });
    if (!postType) {
        reader.Fail(at, path, "missing member PostType");
    }
}

// The lines of one order as the map holds them. They live side by side in
// one block that their pointers share: a line costs no allocation and no
// control block of its own, some 30 bytes less per line.
PelkoItemList ShareLines(std::vector<PelkoItem>&& lines) {
    auto block = std::make_shared<std::vector<PelkoItem>>(std::move(lines));
    block->shrink_to_fit();
    PelkoItemList list;
    list.reserve(block->size());
    for (PelkoItem& item : *block) {
        list.emplace_back(block, &item);
    }
    return list;
}

// Reads one order and adds it with its lines to the batch: the lines of an
// order equal to one read before go after that order's lines.
void ReadOrder(ValueReader& reader, ondemand::value& value, const JsonPath& path, Batch& batch) {
    auto order = std::make_shared<PelkoOrdre>();
    std::vector<PelkoItem> lines;
    reader.ReadObject(
        value, path, kOrderMembers, *order, SpecialMembers<2>{"Kunde", "Items"},
        [&](std::size_t special, ondemand::value& member, const JsonPath& memberPath) {
            if (special == 0) {
                if (reader.Token(member, memberPath).front() == 'n') {
                    bool null = false;
                    reader.Check(member.is_null().get(null), memberPath);
                    return;
                }
                auto customer = std::make_shared<PelkoKunde>();
                reader.ReadObject(member, memberPath, kCustomerMembers, *customer);
                order->Kunde = std::move(customer);
                return;
            }
            std::size_t index = 0;
            for (auto result :
                 reader.Require<ondemand::array>(member, memberPath, '[', "an array")) {
                const JsonPath itemPath = memberPath.Element(index++);
                ondemand::value element;
                reader.Check(std::move(result).get(element), itemPath);
                ReadItem(reader, element, itemPath, lines.emplace_back(PelkoItem::PT_VARE));
            }
        });
    batch.lineCount += lines.size();
    PelkoItemList shared = ShareLines(std::move(lines));
    PelkoItemList& entry = batch.orders.Items(std::move(order));
    if (entry.empty()) {
        entry.swap(shared);
    } else {
        entry.insert(entry.end(), shared.begin(), shared.end());
    }
}

}  // namespace

namespace {

// The orders array, whose '[' is at the cursor: each order is parsed and
// added to the batch as soon as its text is in, then let go.
void ReadOrders(BatchInput& input, ValueReader& reader, const JsonPath& path, Batch& batch) {
    input.Skip();
    input.SkipSpace();
    if (input.Peek() == ']') {
        input.Skip();
        return;
    }
    for (std::size_t index = 0;; ++index) {
        const JsonPath orderPath = path.Element(index);
        const std::uint64_t offset = input.Offset();
        reader.ReadObjectText(
            input.TakeValue(orderPath), offset, orderPath,
            [&](ondemand::value& order) { ReadOrder(reader, order, orderPath, batch); });
        input.Release();
        input.SkipSpace();
        if (input.TakeOneOf(",]", path) == ']') {
            return;
        }
        input.SkipSpace();
    }
}

// The JSON type of the value at the cursor, for a message; where no value
// begins, that is the fault.
std::string TypeAtCursor(BatchInput& input, const JsonPath& path) {
    const int c = input.Peek();
    if (IsNumberStart(c)) {
        return "a number";
    }
    const std::string name = TypeName(std::string(1, static_cast<char>(c)));
    if (name == "another value") {
        input.FailExpected("a value", path);
    }
    return name;
}

}  // namespace

Batch ReadBatch(const ReadSome& read, const std::string& sourceName, std::uint64_t maxBytes) {
    BatchInput input(read, maxBytes, sourceName);
    ValueReader reader(input);
    Batch batch;
    const JsonPath root;
    input.SkipSpace();
    if (input.Peek() != '{') {
        const std::uint64_t offset = input.Offset();
        input.Fail(offset, root, "the batch: expected an object, got " + TypeAtCursor(input, root));
    }
    input.Skip();
    input.SkipSpace();
    bool seenImport = false, seenOrders = false;
    if (input.Peek() == '}') {
        input.Skip();
    } else {
        for (;;) {
            const std::uint64_t nameOffset = input.Offset();
            if (input.Peek() != '"') {
                input.FailExpected("a member name", root);
            }
            const std::string name = reader.ReadStringText(input.TakeValue(root), nameOffset, root);
            const JsonPath path = root.Member(name);
            const bool import = name == "import";
            if (!import && name != "orders") {
                input.Fail(nameOffset, path, "unknown member");
            }
            bool& seen = import ? seenImport : seenOrders;
            if (seen) {
                input.Fail(nameOffset, path, "member given twice in one object");
            }
            seen = true;
            input.SkipSpace();
            input.TakeOneOf(":", path);
            input.SkipSpace();
            const std::uint64_t offset = input.Offset();
            if (import) {
                reader.ReadObjectText(
                    input.TakeValue(path), offset, path, [&](ondemand::value& value) {
                        reader.ReadObject(value, path, kImportMembers, batch.import);
                    });
            } else if (input.Peek() == '[') {
                ReadOrders(input, reader, path, batch);
            } else {
                input.Fail(offset, path, "expected an array, got " + TypeAtCursor(input, path));
            }
            input.Release();
            input.SkipSpace();
            if (input.TakeOneOf(",}", root) == '}') {
                break;
            }
            input.SkipSpace();
        }
    }
    input.SkipSpace();
    if (input.Peek() != BatchInput::kEnd) {
        input.Fail(input.Offset(), root, "invalid JSON: text after the end of the batch");
    }
    return batch;
}

Batch ReadBatch(std::string_view json, const std::string& sourceName, std::uint64_t maxBytes) {
    return ReadBatch(
        [&json](char* buffer, std::size_t size) {
            const std::size_t n = std::min(size, json.size());
            std::memcpy(buffer, json.data(), n);
            json.remove_prefix(n);
            return n;
        },
        sourceName, maxBytes);
}

}  // namespace tavlek::batchfile
