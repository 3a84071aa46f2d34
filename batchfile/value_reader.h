// The reading of one JSON value of a batch against the format: the typed
// fields of the order objects, the member tables that name them and the
// record fields they are stored in, the messages for a value that does not
// fit, and the warnings for a text that its record field does not keep
// whole, which name the place in the batch through its input.
// batch_reader.cpp walks the batch with it.
//
// Not thread-safe: one reader per batch being read.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "batch_input.h"
#include "json_position.h"
#include "tavlek/error.h"
#include "tavlek/records.h"
#include "tavlek/text.h"

namespace tavlek::batchfile {

namespace ondemand = simdjson::ondemand;
using TavlekDBLink::DateTime;
using TavlekDBLink::Text;

// A member of an object whose value goes straight into one field.
template <typename Object>
using FieldPointer = std::variant<std::int32_t Object::*, std::int16_t Object::*, double Object::*,
                                  Text Object::*, DateTime Object::*>;

template <typename Object>
struct Member {
    std::string_view name;
    FieldPointer<Object> field;
    // The record field that holds the value as given, against which an
    // integer or a text is checked; null for a member stored otherwise (a
    // date-time as a day number, RabattFaktor times Pris) or never (Notat).
    const TavlekDBLink::FieldDescription* stored = nullptr;
};

// The field called name of recordType's record; one the schema lacks does not compile.
// Found by index: GCC with the sanitizers cannot compare a constant's
// address with null at compile time.
consteval const TavlekDBLink::FieldDescription* StoredField(std::int32_t recordType,
                                                            std::string_view name) {
    const std::size_t r = TavlekDBLink::RecordDescriptionIndex(recordType);
    if (r >= TavlekDBLink::kRecordTypes.size()) {
        throw "the schema has no such record type";
    }
    const TavlekDBLink::RecordDescription& record = TavlekDBLink::kRecordTypes[r];
    const std::size_t i = TavlekDBLink::FieldIndex(record, name);
    if (i >= record.fields.size()) {
        throw "the schema has no such field";
    }
    return &record.fields[i];
}

// The members of an object that are not plain fields, read by the caller.
template <std::size_t N>
using SpecialMembers = std::array<std::string_view, N>;
constexpr SpecialMembers<0> kNoSpecialMembers{};

// Whether c can begin a JSON number.
bool IsNumberStart(int c);
// Whether c is an ASCII letter, as JSON's literals begin.
bool IsLetter(int c);
// The JSON type of the value that token (its text) begins.
std::string TypeName(std::string_view token);
// Parses YYYY-MM-DDTHH:MM:SS with an optional fraction of any length (kept to
// the microsecond), no zone; nullopt when the text is not a real date-time.
std::optional<DateTime> ParseDateTime(std::string_view text);
// Whether text is stored whole and unchanged in a text field of width bytes
// for certain, without converting it: it is short and every character is
// one the code page holds.
bool SurelyStoredWhole(std::u16string_view text, std::size_t width);
// How the text stored (a field's bytes up to its NUL) differs from text, for
// a warning; empty when it does not.
std::string TextChange(std::u16string_view text, std::string_view stored);

// Reads the text of one value (an order, the import, a member name) with the
// parser and checks it against the format. Messages name places in the batch
// through the input, which still holds the text.
class ValueReader {
  public:
    explicit ValueReader(BatchInput& input) : m_Input(input) {}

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
        m_Input.Fail(OffsetOf(at), path, problem);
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

    // An integer that fits the object's field, and the record field it is
    // stored in when there is one: the library keeps the low 16 bits of a
    // wider value for hosts, but a batch file may not lose the rest.
    template <typename Integer>
    void Read(Integer& out, ondemand::value& value, const JsonPath& path,
              const TavlekDBLink::FieldDescription* stored) {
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
        const auto outOfRange = [&](const std::string& shown) {
            Fail(token.data(), path,
                 "integer " + shown + " is out of range (" + std::to_string(low) + " to " +
                     std::to_string(high) + ")");
        };
        if (tooLarge) {
            outOfRange(Quote(token));
        }
        Check(error, path);
        if (number < low || number > high) {
            outOfRange(std::to_string(number));
        }
        constexpr auto low16 = std::numeric_limits<std::int16_t>::min();
        constexpr auto high16 = std::numeric_limits<std::int16_t>::max();
        if (stored != nullptr && stored->type == TavlekDBLink::FieldType::Int16 &&
            (number < low16 || number > high16)) {
            Fail(token.data(), path,
                 std::to_string(number) + " does not fit the stored 16-bit field (" +
                     std::to_string(low16) + " to " + std::to_string(high16) + ")");
        }
        out = static_cast<Integer>(number);
    }

    void Read(double& out, ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        if (!IsNumberStart(token.front())) {
            Fail(token.data(), path, "expected a number, got " + TypeName(token));
        }
        if (value.get_double().get(out) != simdjson::SUCCESS) {
            Fail(token.data(), path,
                 "invalid JSON: the number " + Quote(token) +
                     " is malformed or too large for a double");
        }
    }

    void Read(Text& out, ondemand::value& value, const JsonPath& path) {
        const std::string_view token = Token(value, path);
        if (token == "null") {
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
                 "bad date-time " + Quote(string) +
                     " (expected YYYY-MM-DDTHH:MM:SS with an optional fraction, a real date "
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
            Fail(token.data(), path, "expected one character, got " + Quote(string));
        }
        const auto byte = text::EncodeWindows1252Exactly(wide);
        if (!byte) {
            Fail(token.data(), path,
                 "the character " + Quote(string) + " is not in the database code page");
        }
        return static_cast<signed char>(byte->front());
    }

    // Reads every member of an object: a member of the table into its field,
    // one of special to special(index in special, value, path). Any other
    // member, and a member given twice, is refused. A text that its record
    // field does not keep whole is a warning of the input.
    template <typename Object, std::size_t N, std::size_t S, typename Special>
    void ReadObject(ondemand::value& value, const JsonPath& path,
                    const std::array<Member<Object>, N>& members, Object& target,
                    const SpecialMembers<S>& special, Special readSpecial) {
        static_assert(N + S <= 32, "one bit per member");
        auto object = Require<ondemand::object>(value, path, '{', "an object");
        std::uint32_t seen = 0;
        std::vector<TextToCheck> texts;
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
                std::visit(
                    [&](auto pointer) {
                        auto& field = target.*pointer;
                        using Field = std::remove_reference_t<decltype(field)>;
                        if constexpr (std::is_integral_v<Field>) {
                            Read(field, member, memberPath, known->stored);
                        } else if constexpr (std::is_same_v<Field, Text>) {
                            const char* valueAt = Token(member, memberPath).data();
                            Read(field, member, memberPath);
                            if (known->stored != nullptr && field &&
                                !SurelyStoredWhole(*field, known->stored->width)) {
                                texts.push_back({known->stored, &*field, OffsetOf(valueAt),
                                                 memberPath.ToString()});
                            }
                        } else {
                            Read(field, member, memberPath);
                        }
                    },
                    known->field);
            } else {
                readSpecial(index - N, member, memberPath);
            }
        }
        if (!texts.empty()) {
            WarnOfChangedTexts(target, texts);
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
    // A text read into an object that its field may not keep whole.
    struct TextToCheck {
        const TavlekDBLink::FieldDescription* stored;
        const std::u16string* text;  // in the object
        std::uint64_t offset;        // of its value in the batch
        std::string path;
    };

    std::uint64_t OffsetOf(const char* at) const {
        return m_Offset + static_cast<std::uint64_t>(at - m_Text.data());
    }

    // Converts the object as the save will, and warns of each text whose
    // stored bytes differ from it. An object with a null text has no record:
    // the save refuses it.
    template <typename Object>
    void WarnOfChangedTexts(const Object& target, const std::vector<TextToCheck>& texts) {
        try {
            const auto record = target.ToTavlekRecord();
            for (const TextToCheck& text : texts) {
                const char* field = reinterpret_cast<const char*>(&record) + text.stored->offset;
                const std::string change = TextChange(
                    *text.text, std::string_view(field, ::strnlen(field, text.stored->width)));
                if (!change.empty()) {
                    m_Input.Warn(text.offset, text.path, change);
                }
            }
        } catch (const Error&) {
            // Nothing to warn of: the batch is not stored.
        }
    }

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

    BatchInput& m_Input;
    ondemand::parser m_Parser;
    ondemand::document m_Document;
    std::string m_Text;  // the value's text and the parser's padding
    std::size_t m_Length = 0;
    std::uint64_t m_Offset = 0;  // of m_Text[0] in the batch
};

}  // namespace tavlek::batchfile
