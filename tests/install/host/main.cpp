// Logs one line to the file named by the first argument.
#include <exception>
#include <iostream>
#include <memory>

#include "tavlek/logging.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: logging_host LOGFILE\n";
        return 2;
    }
    try {
        Logging::Logger logger;
        logger.AddLogWriter(std::make_shared<Logging::FileWriter>(argv[1]),
                            Logging::Logger::LogLevelNotice);
        logger.Write(u"Tavlek: the installed library logs.", Logging::Logger::LogLevelError);
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    return 0;
}
