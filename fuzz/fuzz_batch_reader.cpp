// Fuzzes the tool's batch reader with arbitrary text. Whatever the input, the
// reader either gives a batch whose line count is the sum of its entries'
// lines, or raises an error of the library's hierarchy with a message; bad
// input (BadBatch) names the source. Any other exception escapes and counts
// as a crash. The first byte sets how many bytes the source hands over at a
// time (1 to 256, 0 for as many as asked), so that values split between reads
// are read too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "batch_reader.h"
#include "tavlek/error.h"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = data[0];
    std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string source = "fuzz.json";
    try {
        const tavlek::batchfile::Batch batch = tavlek::batchfile::ReadBatch(
            [&](char* buffer, std::size_t wanted) {
                const std::size_t n = std::min({wanted, json.size(), piece == 0 ? wanted : piece});
                std::memcpy(buffer, json.data(), n);
                json.remove_prefix(n);
                return n;
            },
            source);
        std::size_t lines = 0;
        for (const auto& entry : batch.orders) {
            Require(entry.Ordre != nullptr && entry.Items != nullptr,
                    "an entry has order and list");
            lines += entry.Items->size();
        }
        Require(lines == batch.lineCount, "lineCount is the number of lines");
    } catch (const tavlek::batchfile::BadBatch& error) {
        Require(std::string_view(error.what()).find(source) != std::string_view::npos,
                "bad input names its source");
    } catch (const tavlek::Error& error) {
        Require(*error.what() != '\0', "an error has a message");
    }
    return 0;
}
