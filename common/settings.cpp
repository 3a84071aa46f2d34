#include "tavlek/settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "tavlek/error.h"

namespace tavlek {

std::chrono::milliseconds LockTimeout() {
    constexpr char kName[] = "TAVLEK_LOCK_TIMEOUT_MS";
    const char* setting = std::getenv(kName);
    if (setting == nullptr || *setting == '\0') {
        return kDefaultLockTimeout;
    }
    const std::string_view text(setting);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > kLongestLockTimeout.count()) {
        throw ArgumentError(std::string(kName) + "=" + setting +
                            ": not a whole number of milliseconds from 0 to " +
                            std::to_string(kLongestLockTimeout.count()));
    }
    return std::chrono::milliseconds(value);
}

}  // namespace tavlek
