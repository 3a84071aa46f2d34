// Reads one batch from its JSON text into the library's order objects and
// the batch map, checking every member against the format: unknown members,
// members given twice, wrong JSON types, integers out of range, bad
// date-times, bad PostType values and integers that their record field
// cannot hold are bad input (BadBatch, naming the source, the line and
// column, and the member's path). A batch may begin with a UTF-8 byte-order
// mark. A text that its record field does not keep whole (cut to the field,
// or with characters the code page lacks) is a warning. The text is read
// piece by piece and each order goes into the map as soon as it is read, so
// that the batch is never held whole beside its orders; time is linear in
// its length. A library error while building the map (a null KundeOrdreRef)
// passes on, and so does an error raised by the source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlek/error.h"
#include "tavlek/records.h"
#include "tavlek/settings.h"

namespace tavlek::batchfile {

// The text is not a batch of the format, or larger than the limit; the
// message names the source and the place. The place and the member's path
// are kept apart too, for a host that shows them in fields of their own.
class BadBatch : public Error {
  public:
    explicit BadBatch(const std::string& message) : Error(message) {}
    BadBatch(const std::string& message, std::size_t line, std::size_t column, std::string path)
        : Error(message), m_Line(line), m_Column(column), m_Path(std::move(path)) {}

    // The line and column (from 1) of the fault; 0 where it has no place
    // (a batch larger than the limit).
    std::size_t line() const noexcept { return m_Line; }
    std::size_t column() const noexcept { return m_Column; }
    // The member's path ("orders[0].Items[1].Pris"); empty for the batch itself.
    const std::string& path() const noexcept { return m_Path; }

    // The batch from sourceName is larger than maxBytes.
    static BadBatch TooLarge(const std::string& sourceName, std::uint64_t maxBytes) {
        return BadBatch(sourceName + ": the batch is larger than the limit of " +
                        std::to_string(maxBytes) + " bytes");
    }

  private:
    std::size_t m_Line = 0;
    std::size_t m_Column = 0;
    std::string m_Path;
};

struct Batch {
    std::string batchId;  // the member "batchId"; empty when the batch has none
    TavlekDBLink::PelkoImport import;
    TavlekDBLink::PelkoOrdreMap orders;  // equal orders merged into one entry
    std::size_t lineCount = 0;
    // One line per text that is not stored whole, naming its place and path.
    std::vector<std::string> warnings;
};

// Where the text comes from: fills up to size bytes at buffer and says how
// many it filled, 0 at the end of the text.
using ReadSome = std::function<std::size_t(char* buffer, std::size_t size)>;

// sourceName names the input in messages (the file name, or "standard
// input"). A text longer than maxBytes is refused (BadBatch) as soon as
// more than maxBytes have been read.
Batch ReadBatch(const ReadSome& read, const std::string& sourceName,
                std::uint64_t maxBytes = kDefaultMaxBatchBytes);
Batch ReadBatch(std::string_view json, const std::string& sourceName,
                std::uint64_t maxBytes = kDefaultMaxBatchBytes);

}  // namespace tavlek::batchfile
