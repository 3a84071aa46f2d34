/*
 * Decides what a new database records about itself and what an open accepts. The format is parsed
 * first and then handed to CheckMeta, which reads the remaining rows through the backend's reader;
 * a read that fails passes its own status through unchanged.
 */
#include "storage_meta.h"

#include <climits>
#include <cstdlib>

#include "tavlek/engine.h"

namespace tavlek::engine {

std::vector<std::pair<std::string, std::string>> MetaRows(const Dictionary& dictionary,
                                                          int32_t format) {
    return {{"format", std::to_string(format)},
            {"dictionary", dictionary.name},
            {"definition", dictionary.Definition()}};
}

int32_t ParseMetaFormat(const std::string& text, bool present, int32_t* format) {
    char* end = nullptr;
    const long number = std::strtol(text.c_str(), &end, 10);
    // The end pointer must reach the terminator: "12" passes, while "12x" stops at the x and is
    // refused, as are "0" and "-3".
    if (!present || text.empty() || *end != '\0' || number <= 0 || number > INT32_MAX) {
        return S_DICTMISMATCH;
    }
    *format = static_cast<int32_t>(number);
    return S_OKAY;
}

int32_t ReadMetaFormat(const MetaReader& read, int32_t* format) {
    std::string text;
    bool present = false;
    const int32_t status = read("format", &text, &present);
    return status == S_OKAY ? ParseMetaFormat(text, present, format) : status;
}

int32_t CheckMeta(int32_t format, int32_t expectedFormat, const MetaReader& read,
                  const Dictionary& dictionary) {
    // Compared before the other rows are read, so a database differing in both format and
    // dictionary answers S_FORMAT.
    if (format != expectedFormat) {
        return S_FORMAT;
    }
    std::string name, definition;
    bool hasName = false, hasDefinition = false;
    int32_t status = read("dictionary", &name, &hasName);
    if (status == S_OKAY) {
        status = read("definition", &definition, &hasDefinition);
    }
    if (status != S_OKAY) {
        return status;
    }
    if (!hasName || name != dictionary.name || !hasDefinition ||
        definition != dictionary.Definition()) {
        return S_DICTMISMATCH;
    }
    return S_OKAY;
}

}  // namespace tavlek::engine
