// Figure 5: the conversions of the order objects into records, and the day
// number and time word, each beside a memcpy of the bytes it produces.
#include <benchmark/benchmark.h>

#include <cstring>

#include "date_encoding.h"
#include "report.h"
#include "sample_batch.h"
#include "tavlek/records.h"

namespace bench {
namespace {

using namespace TavlekDBLink;

// Runs during static initialisation, so the rows exist before the table is built. Both names of a
// row must match the Name() strings at the end of the file exactly, because Evaluate finds the
// times by name; a mismatch leaves the row NOT MEASURED. The byte counts in the titles are plain
// text and don't follow a change of record size.
[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"5 item", "PelkoItem::ToTavlekRecord vs memcpy 208 B", "fig5/pelkoitem_to_record",
     "fig5/memcpy_pelkoitem", Statistic::PerIteration, std::nullopt},
    {"5 ordre", "PelkoOrdre::ToTavlekRecord vs memcpy 344 B", "fig5/pelkoordre_to_record",
     "fig5/memcpy_pelkoordre", Statistic::PerIteration, std::nullopt},
    {"5 kunde", "PelkoKunde::ToTavlekRecord vs memcpy 344 B", "fig5/pelkokunde_to_record",
     "fig5/memcpy_pelkokunde", Statistic::PerIteration, std::nullopt},
    {"5 date", "DatoOgTid_Fra_DateTime vs memcpy 4 B", "fig5/dato_og_tid",
     "fig5/memcpy_dato_og_tid", Statistic::PerIteration, std::nullopt},
});

template <typename Record>
void MemcpyRecord(benchmark::State& state) {
    Record source;
    std::memset(&source, 0x5a, sizeof source);
    Record target;
    for (auto _ : state) {
        // Keeps the compiler from treating source as unchanged and moving the copy out of the
        // loop; the same call on target keeps the copy from being dropped as unused.
        benchmark::DoNotOptimize(source);
        std::memcpy(&target, &source, sizeof target);
        benchmark::DoNotOptimize(target);
    }
}

// object() makes the object whose ToTavlekRecord is timed.
template <typename MakeObject>
void ConvertToRecord(benchmark::State& state, MakeObject object) {
    // Built once outside the loop, so that only the conversion is timed.
    const auto converted = object();
    for (auto _ : state) {
        benchmark::DoNotOptimize(converted);
        auto record = converted->ToTavlekRecord();
        benchmark::DoNotOptimize(record);
    }
}

// Two 16-bit fields, 4 bytes together, so MemcpyRecord<DatoOgTid> copies as much as one encoding
// writes.
struct DatoOgTid {
    std::uint16_t dato;
    std::int16_t tid;
};

void DateTimeEncoding(benchmark::State& state) {
    DateTime dt = MakeDateTime(2024, 11, 28, 14, 35, 12);
    DatoOgTid out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(dt);
        DatoOgTid_Fra_DateTime(dt, out.dato, out.tid);
        benchmark::DoNotOptimize(out);
    }
}

BENCHMARK_CAPTURE(ConvertToRecord, item, [] {
    return MakeSampleItem(1, 1);
})->Name("fig5/pelkoitem_to_record");
BENCHMARK(MemcpyRecord<pelkoitem>)->Name("fig5/memcpy_pelkoitem");
BENCHMARK_CAPTURE(ConvertToRecord, ordre, [] {
    return MakeSampleOrdre(1, true);
})->Name("fig5/pelkoordre_to_record");
BENCHMARK(MemcpyRecord<pelkoordre>)->Name("fig5/memcpy_pelkoordre");
// Returning by value copies the customer's pointer out of the temporary order, which is gone
// before the timing starts; withKunde must be true to have a customer to convert.
BENCHMARK_CAPTURE(ConvertToRecord, kunde, [] {
    return MakeSampleOrdre(1, true)->Kunde;
})->Name("fig5/pelkokunde_to_record");
BENCHMARK(MemcpyRecord<pelkokunde>)->Name("fig5/memcpy_pelkokunde");
BENCHMARK(DateTimeEncoding)->Name("fig5/dato_og_tid");
BENCHMARK(MemcpyRecord<DatoOgTid>)->Name("fig5/memcpy_dato_og_tid");

}  // namespace
}  // namespace bench
