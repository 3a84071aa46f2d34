// Fuzzes the tool's batch reader with arbitrary text. Whatever the input, the
// reader either gives a batch whose line count is the sum of its entries'
// lines, or raises an error of the library's hierarchy with a message; bad
// input (BadBatch) names the source. Any other exception escapes and counts
// as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    const std::string_view json(reinterpret_cast<const char*>(data), size);
    const std::string source = "fuzz.json";
    try {
        const tavlek::batchfile::Batch batch = tavlek::batchfile::ReadBatch(json, source);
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
