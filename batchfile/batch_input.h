// The batch text as it arrives, held from the first byte not yet let go to
// the last byte read: the reader takes the text of one value at a time (an
// order, the import) and then lets it go, so that a batch is never held whole.
// Counts what it reads against the batch limit, knows the line and column
// of every byte it holds, and gathers the warnings of the reader. Not
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "batch_reader.h"
#include "json_position.h"

namespace tavlek::batchfile {

class BatchInput {
  public:
    static constexpr int kEnd = -1;

    // read, maxBytes and sourceName as for ReadBatch; they must outlive the input.
    BatchInput(const ReadSome& read, std::uint64_t maxBytes, const std::string& sourceName);

    // The byte at the cursor, reading on when needed; kEnd after the last one.
    int Peek();
    // Moves the cursor past the byte that Peek gave.
    void Skip() { ++m_Cursor; }
    // At the very start of the batch, skips a UTF-8 byte-order mark (as some
    // editors write one); lines and columns count from the byte after it.
    void SkipByteOrderMark();
    // Moves the cursor past JSON white space.
    void SkipSpace();
    // The text of the JSON value that begins at the cursor, found by its
    // brackets and strings alone (the parser checks the rest); the cursor moves
    // past it. Raises BadBatch at a bracket that closes nothing or the wrong
    // one, a control character inside a string, the end of the input inside
    // the value, and where no value begins. The text stays valid until the
    // next call that reads.
    std::string_view TakeValue(const JsonPath& path);
    // Moves the cursor past the byte at it when that is one of choices and
    // gives it; otherwise raises BadBatch naming what was expected.
    char TakeOneOf(std::string_view choices, const JsonPath& path);
    // Raises BadBatch: expected was wanted at the cursor, and is not there.
    [[noreturn]] void FailExpected(const std::string& expected, const JsonPath& path);
    // Lets go of the text before the cursor.
    void Release();

    // The offset in the batch of the byte at the cursor.
    std::uint64_t Offset() const { return m_HeldFrom + m_Cursor; }
    // The line and column of the byte at offset, which must still be held.
    JsonPosition PositionOf(std::uint64_t offset) const;
    // Raises BadBatch naming the source, the place of the byte at offset
    // (still held), the path unless it is the batch itself, and the problem.
    [[noreturn]] void Fail(std::uint64_t offset, const JsonPath& path,
                           const std::string& problem) const;
    // Adds a warning that names the source, the place of the byte at offset
    // (still held), the path and the problem. Warnings come in the order of
    // their offsets but for a few, which keeps the counting of places linear.
    void Warn(std::uint64_t offset, const std::string& path, const std::string& problem);
    // The warnings added so far, in the order they came.
    std::vector<std::string> TakeWarnings() { return std::move(m_Warnings); }

  private:
    // Reads on; false at the end of the input.
    bool ReadMore();
    // The byte at index of m_Held, reading on when needed; kEnd past the last one.
    int At(std::size_t index);
    // The index of the first byte from index on that is one of stops,
    // reading on when needed; m_HeldSize at the end of the input.
    std::size_t NextStop(std::size_t index, const std::array<bool, 256>& stops);
    // The index just past the string whose opening quote is at index.
    std::size_t StringEnd(std::size_t index, const JsonPath& path);
    // "source:line:column: " for the byte at offset.
    std::string Place(std::uint64_t offset) const;

    const ReadSome& m_Read;
    const std::uint64_t m_MaxBytes;
    const std::string& m_Source;
    std::string m_Held;            // the bytes held, from offset m_HeldFrom, and room to read into
    std::size_t m_HeldSize = 0;    // how many bytes of m_Held are held
    std::uint64_t m_HeldFrom = 0;  // offset of m_Held[0] in the batch
    JsonPosition m_HeldPosition;   // and its line and column
    std::size_t m_Cursor = 0;      // index in m_Held
    bool m_AtEnd = false;
    std::vector<std::string> m_Warnings;
    // The last place counted, from which the next one counts on when it
    // follows in the text still held.
    mutable std::uint64_t m_CountedOffset = 0;
    mutable JsonPosition m_CountedPosition;
};

}  // namespace tavlek::batchfile
