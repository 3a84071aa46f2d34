// One saver of figures 18 and 19 (pg_distance_bench.cpp,
// contention_bench.cpp), a process of its own as an order server is: it
// saves the small batch (10 x (1 + 10)) again and again for a time, through
// the facade on a database directory, through the engine's calls under a
// user id of its own (engine_saver.h: many savers on one embedded
// directory), or by hand with libpq in one round trip, and prints how long
// each save took.
//
//   tavlek_pg_saver facade DIR SECONDS
//   tavlek_pg_saver engine DIR USERID SECONDS
//   tavlek_pg_saver libpq CONNINFO SCHEMA SECONDS
//
// Once it is set up (the database open, one save made) it prints "ready" and
// waits for a line on its standard input, so that every saver starts at
// once; then it saves until SECONDS have passed, and prints the seconds of
// each save, one a line, then "end". Exit 0, 1 with the reason on standard
// error, 2 for bad use.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "encoded_batch.h"
#include "engine_saver.h"
#include "facade_database.h"
#include "pg_hand_written_store.h"
#include "sample_batch.h"
#include "tavlek/dblink.h"
#include "turns.h"

namespace {

int Run(const std::function<void()>& save, double seconds) {
    save();
    std::cout << "ready" << std::endl;
    std::string go;
    if (!std::getline(std::cin, go)) {
        return 1;
    }
    std::vector<double> times;
    times.reserve(4096);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        times.push_back(bench::SecondsOf(save));
    }
    for (const double time : times) {
        std::printf("%.9f\n", time);
    }
    std::printf("end\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const bool facade = args.size() == 3 && args[0] == "facade";
    const bool engine = args.size() == 4 && args[0] == "engine";
    const bool libpq = args.size() == 4 && args[0] == "libpq";
    if (!facade && !engine && !libpq) {
        std::fprintf(stderr,
                     "usage: %s facade DIR SECONDS\n"
                     "       %s engine DIR USERID SECONDS\n"
                     "       %s libpq CONNINFO SCHEMA SECONDS\n",
                     argv[0], argv[0], argv[0]);
        return 2;
    }
    try {
        const double seconds = std::stod(std::string(args.back()));
        const TavlekDBLink::PelkoOrdreMap batch =
            bench::MakeSampleBatch(1, bench::kSmallOrders, bench::kLinesPerOrder);
        const TavlekDBLink::PelkoImport import = bench::MakeSampleImport(1, 5);
        if (facade) {
            const bench::FacadeDatabase database{std::filesystem::path(args[1])};
            return Run([&] { TavlekDBLink::Tavlek::SaveToDb(batch, import); }, seconds);
        }
        if (engine) {
            bench::EngineSaver saver{std::filesystem::path(args[1]), std::string(args[2])};
            bench::EncodedBatch encoded;
            return Run(
                [&] {
                    bench::EncodeBatch(batch, import, &encoded);
                    saver.Save(encoded);
                },
                seconds);
        }
        bench::PgHandWrittenStore store{std::string(args[1]), std::string(args[2])};
        return Run([&] { store.SavePipelined(batch, import); }, seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
}
