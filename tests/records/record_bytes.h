// Test helpers: a record's bytes and its fields, read through the record
// descriptions.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tavlek/records.h"

namespace records_test {

using namespace TavlekDBLink;

// Lets a test name a field of a record struct and get its bytes or its decoded value. The struct's
// type alone picks the RecordTypeOf overload, whose number leads FieldOf to the description and
// from there to the field's offset and width. A further record struct needs its own overload here
// before the templates accept it.
constexpr std::int32_t RecordTypeOf(const pelkoitem&) {
    return PELKOITEM;
}
constexpr std::int32_t RecordTypeOf(const pelkokunde&) {
    return PELKOKUNDE;
}
constexpr std::int32_t RecordTypeOf(const pelkoordre&) {
    return PELKOORDRE;
}
constexpr std::int32_t RecordTypeOf(const pelkoimport&) {
    return PELKOIMPORT;
}

template <typename Record>
std::span<const std::byte> BytesOf(const Record& record) {
    // The span views the record without copying it, so the record has to outlive it.
    return std::as_bytes(std::span(&record, 1));
}

template <typename Record>
const FieldDescription& FieldOf(const Record& record, std::string_view name) {
    const RecordDescription* description = FindRecordDescription(RecordTypeOf(record));
    for (const FieldDescription& field : description->fields) {
        if (field.name == name) {
            return field;
        }
    }
    // A misspelt name marks the test as failed but does not stop it, so a valid field is still
    // returned for the caller to use.
    ADD_FAILURE() << "no field " << name;
    return description->fields.front();
}

// The raw bytes of one field.
template <typename Record>
std::string RawField(const Record& record, std::string_view name) {
    const FieldDescription& field = FieldOf(record, name);
    // The full width is copied, including a terminating zero and whatever follows it.
    return std::string(reinterpret_cast<const char*>(&record) + field.offset, field.width);
}

template <typename Record>
FieldValue Decoded(const Record& record, std::string_view name) {
    return DecodeField(FieldOf(record, name), BytesOf(record));
}

}  // namespace records_test
