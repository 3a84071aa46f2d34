// Saver processes started together, as several order servers save at once
// (tavlek_pg_saver, pg_saver.cpp): each sets itself up and says "ready",
// starts saving when told, saves back to back for its time and prints the
// seconds of each save. The figures of many savers read what they printed.
//
// Not thread-safe.
#pragma once

#include <string>
#include <vector>

namespace bench {

// Runs one saver per entry, with the entry's arguments, started together;
// the seconds of each save, per saver. Raises std::runtime_error when a
// saver cannot start or fails.
std::vector<std::vector<double>> RunSaverProcesses(
    const std::vector<std::vector<std::string>>& arguments);

// The time per save of all the savers together: each saved back to back,
// so its own rate is its saves over its time, and their rates add up.
double TimePerSave(const std::vector<std::vector<double>>& saves);

}  // namespace bench
