// A second process for the engine tests. Commands (DIR is the data directory):
//   hold-id DIR USERID   takes the user id, prints the status, holds it until stdin ends
//   write DIR COUNT      begins, write-locks, creates COUNT import records, printing
//                        "locked <status>" and "written <status>"; then a line
//                        "commit" on stdin commits (printing its status), and the end
//                        of stdin leaves without committing
//   lock DIR             begins and write-locks, prints the status, commits
//   append DIR N         begins, write-locks (printing "locked <status>"), creates
//                        the import (5, 0, N) and commits, printing "committed <status>"
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tavlek/engine.h"
#include "tavlek/records.h"

namespace {

std::string ReadLine() {
    std::string line;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

void Say(const char* what, int32_t status) {
    std::printf("%s %d\n", what, static_cast<int>(status));
    std::fflush(stdout);
}

TASK* Open(const char* directory) {
    TASK* task = nullptr;
    d_opentaskA(&task);
    d_dbfpathA(directory, task);
    int32_t status = d_openA("ss", "s", task);
    if (status != S_OKAY) {
        Say("open", status);
        _exit(2);
    }
    return task;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    std::string command = argv[1];
    if (command == "hold-id" && argc == 4) {
        TASK* task = nullptr;
        d_opentaskA(&task);
        d_dbfpathA(argv[2], task);
        Say("checkid", d_checkidA(argv[3], task));
        ReadLine();
        d_closetaskA(task);
        return 0;
    }
    if (command == "write" && argc == 4) {
        TASK* task = Open(argv[2]);
        d_trbeginA("child", task);
        LOCK_REQUEST request{TavlekDBLink::PELKOIMPORT, 'w'};
        Say("locked", d_lockA(1, &request, task, 0));
        int count = std::atoi(argv[3]);
        int32_t status = S_OKAY;
        for (int i = 0; i < count && status == S_OKAY; ++i) {
            TavlekDBLink::pelkoimport record{};
            record.idkode = 7;
            record.type = static_cast<int16_t>(i / 10000);
            record.lopenr = static_cast<int16_t>(i % 10000);
            status = d_fillnewA(TavlekDBLink::PELKOIMPORT, &record, task, 0);
        }
        Say("written", status);
        if (ReadLine() == "commit") {
            Say("committed", d_trendA(task));
            d_closetaskA(task);
            return 0;
        }
        _exit(0);  // leaves without committing or closing
    }
    if (command == "append" && argc == 4) {
        TASK* task = Open(argv[2]);
        d_trbeginA("child", task);
        LOCK_REQUEST request{TavlekDBLink::PELKOIMPORT, 'w'};
        const int32_t locked = d_lockA(1, &request, task, 0);
        Say("locked", locked);
        if (locked == S_OKAY) {
            TavlekDBLink::pelkoimport record{};
            record.idkode = 5;
            record.lopenr = static_cast<int16_t>(std::atoi(argv[3]));
            Say("created", d_fillnewA(TavlekDBLink::PELKOIMPORT, &record, task, 0));
            Say("committed", d_trendA(task));
        }
        d_closetaskA(task);
        return 0;
    }
    if (command == "lock") {
        TASK* task = Open(argv[2]);
        d_trbeginA("child", task);
        LOCK_REQUEST request{TavlekDBLink::PELKOIMPORT, 'w'};
        Say("locked", d_lockA(1, &request, task, 0));
        d_trendA(task);
        d_closetaskA(task);
        return 0;
    }
    return 2;
}
