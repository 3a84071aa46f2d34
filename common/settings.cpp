#include "tavlek/settings.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavlek/error.h"

namespace tavlek {
namespace {

// The whole number that the setting name holds, or nullopt when it is unset
// or empty. Raises ArgumentError ("name=value: " and rule) for a value that
// is not a whole number or that allowed refuses.
template <typename Integer, typename Allowed>
std::optional<Integer> WholeNumberSetting(const char* name, Allowed allowed,
                                          const std::string& rule) {
    const char* setting = std::getenv(name);
    if (setting == nullptr || *setting == '\0') {
        return std::nullopt;
    }
    const std::string_view text(setting);
    Integer value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !allowed(value)) {
        throw ArgumentError(std::string(name) + "=" + setting + ": " + rule);
    }
    return value;
}

// The setting name in milliseconds from lowest to longest, or fallback.
std::chrono::milliseconds MillisecondsSetting(const char* name, std::int64_t lowest,
                                              std::chrono::milliseconds longest,
                                              std::chrono::milliseconds fallback) {
    const auto value = WholeNumberSetting<std::int64_t>(
        name, [&](std::int64_t ms) { return ms >= lowest && ms <= longest.count(); },
        "not a whole number of milliseconds from " + std::to_string(lowest) + " to " +
            std::to_string(longest.count()));
    return value ? std::chrono::milliseconds(*value) : fallback;
}

}  // namespace

std::chrono::milliseconds LockTimeout() {
    return MillisecondsSetting("TAVLEK_LOCK_TIMEOUT_MS", 0, kLongestLockTimeout,
                               kDefaultLockTimeout);
}

std::chrono::milliseconds ServerTimeout() {
    return MillisecondsSetting("TAVLEK_SERVER_TIMEOUT_MS", 1, kLongestServerTimeout,
                               kDefaultServerTimeout);
}

std::uint64_t MaxBatchBytes() {
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max() - 1;
    const auto value = WholeNumberSetting<std::uint64_t>(
        "TAVLEK_MAX_BATCH_BYTES",
        [](std::uint64_t bytes) { return bytes >= 1 && bytes <= kLargest; },
        "not a whole number of bytes from 1 to " + std::to_string(kLargest));
    return value.value_or(kDefaultMaxBatchBytes);
}

}  // namespace tavlek
