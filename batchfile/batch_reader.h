// Reads one batch from its JSON text into the library's order objects and
// the batch map, checking every member against the format: unknown members,
// wrong JSON types, integers out of range, bad date-times and bad PostType
// values are bad input (BadBatch, naming the source and the member's path).
// A library error while building the map (a null KundeOrdreRef) passes on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace tavlek::batchfile {

// The text is not a batch of the format; the message names the source and
// the place.
class BadBatch : public Error {
  public:
    explicit BadBatch(const std::string& message) : Error(message) {}
};

struct Batch {
    TavlekDBLink::PelkoImport import;
    TavlekDBLink::PelkoOrdreMap orders;  // equal orders merged into one entry
    std::size_t lineCount = 0;
};

// sourceName names the input in messages (the file name, or "standard input").
Batch ReadBatch(std::string_view json, const std::string& sourceName);

}  // namespace tavlek::batchfile
