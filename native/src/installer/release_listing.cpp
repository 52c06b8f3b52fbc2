#include "installer/release_listing.h"

#include <fmt/format.h>

#include <unordered_set>

#include "installer/messages.h"

namespace vexlora::installer {

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    struct Unit {
        std::int64_t nanoseconds;
        int fraction_digits;
        const char* suffix;
    };
    static constexpr Unit kUnits[] = {
        {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
    const std::int64_t total = std::max<std::int64_t>(0, elapsed.count());
    for (const auto& unit : kUnits) {
        if (total >= unit.nanoseconds || unit.nanoseconds == 1) {
            std::string text = std::to_string(total / unit.nanoseconds);
            if (const std::int64_t fraction = total % unit.nanoseconds; fraction != 0) {
                std::string digits = fmt::format("{:0{}}", fraction, unit.fraction_digits);
                digits.erase(digits.find_last_not_of('0') + 1);
                text += "." + digits;
            }
            return text + unit.suffix;
        }
    }
    return "0ns";
}

std::string store_failure_advice(const storage::Error& error, bool waited_out) {
    std::string advice;
    if (error.kind == storage::Error::Kind::service && error.http_status == 403) {
        advice = fmt::format("\n{}", messages::kAccessRefused);
    }
    if (waited_out) {
        advice += fmt::format("\n{}", messages::kCheckConnection);
    }
    return advice;
}

std::expected<std::vector<ReleaseEntry>, std::string> list_release(
    const storage::Client& client, const std::string& bucket, const std::string& release_prefix,
    std::FILE* out, std::int32_t max_pages) {
    fmt::print(out, fmt::runtime(messages::kTraceListing), release_prefix);
    std::fflush(out);
    const auto started = std::chrono::steady_clock::now();

    std::vector<ReleaseEntry> entries;
    storage::ListObjectsRequest request{bucket, release_prefix, 1000, std::nullopt};
    std::int32_t requests = 0;
    // A listing that goes on hands out a new token with each page. Stores differ in what else a
    // page holds: one may be empty, and some do not list in key order. A key listed twice is
    // the same object, installed once.
    std::unordered_set<std::string> tokens;
    std::unordered_set<std::string> keys;
    for (;;) {
        ++requests;
        const auto page = client.list_objects_v2(request);
        if (!page) {
            // A failure that may pass is returned only once the client's retry window is over.
            return std::unexpected(
                fmt::format(fmt::runtime(messages::kListingFailed), page.error().description()) +
                store_failure_advice(page.error(), page.error().transient()));
        }
        if (page->contents) {
            fmt::print(out, fmt::runtime(messages::kTracePage), requests, page->contents->size());
            for (const auto& object : *page->contents) {
                if (!object.key || object.key->ends_with('/') || !keys.insert(*object.key).second) {
                    continue;
                }
                entries.push_back({*object.key, object.size.value_or(0), object.etag.value_or(""),
                                   object.last_modified});
            }
        }
        if (!page->is_truncated.value_or(false)) {
            break;
        }
        // Asking again without a new token could list the same pages forever, and so could a
        // store that hands out new tokens without end; stopping would install part of the
        // release as if it were whole.
        if (!page->next_continuation_token ||
            !tokens.insert(*page->next_continuation_token).second || requests >= max_pages) {
            return std::unexpected(fmt::format(
                fmt::runtime(messages::kListingFailed),
                storage::Error{storage::Error::Kind::response, 0, {}, {}}.description()));
        }
        request.continuation_token = page->next_continuation_token;
        fmt::print(out, "{}", messages::kTraceMore);
    }

    const auto elapsed = std::chrono::steady_clock::now() - started;
    fmt::print(out, fmt::runtime(messages::kTraceDone), format_elapsed(elapsed), entries.size(),
               requests);
    std::fflush(out);
    return entries;
}

std::string version_tag(const ReleaseEntry& entry) {
    return entry.sha256.empty() ? entry.etag : "sha256:" + entry.sha256;
}

}  // namespace vexlora::installer
