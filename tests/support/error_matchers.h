#pragma once

#include <gmock/gmock.h>

#include <type_traits>

#include "platform/system_error.h"

// Matchers for failures returned as values (std::expected), after the manner of
// EXPECT_SYSTEM_ERROR: a test names the kind of error and the system's code, not only "it failed".
namespace vexlora::testing {

namespace detail {

template <typename Error>
const platform::SystemError& system_error_of(const Error& error) {
    if constexpr (std::is_same_v<Error, platform::SystemError>) {
        return error;
    } else {
        return error.cause;
    }
}

}  // namespace detail

// The result failed with an error of `kind`.
MATCHER_P(FailedWithKind, kind, "failed with an error of the given kind") {
    if (arg.has_value()) {
        *result_listener << "which succeeded";
        return false;
    }
    *result_listener << "which failed with \"" << arg.error().text() << "\"";
    return arg.error().kind == kind;
}

// The result failed with the operating-system error `code`, whose text is the system's message
// for it and " (os error N)".
MATCHER_P(FailedWithSystemCode, code, "failed with the given system error") {
    if (arg.has_value()) {
        *result_listener << "which succeeded";
        return false;
    }
    const auto& cause = detail::system_error_of(arg.error());
    *result_listener << "which failed with \"" << arg.error().text() << "\" from " << cause.call;
    return cause.code == code && arg.error().text().ends_with(platform::system_error_text(code));
}

}  // namespace vexlora::testing

// `result` failed with an error of `kind` caused by the operating-system error `code`.
#define EXPECT_SYSTEM_ERROR(result, kind, code)                                      \
    EXPECT_THAT((result), ::testing::AllOf(::vexlora::testing::FailedWithKind(kind), \
                                           ::vexlora::testing::FailedWithSystemCode(code)))

// `result` failed with the operating-system error `code`; for errors that are system errors and
// nothing else.
#define EXPECT_SYSTEM_ERROR_CODE(result, code) \
    EXPECT_THAT((result), ::vexlora::testing::FailedWithSystemCode(code))
