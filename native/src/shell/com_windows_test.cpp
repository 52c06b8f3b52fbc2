/*
 * Checks what a handler made by make_handler returns from Invoke when its callback returns
 * normally, throws a standard exception or throws something else.
 */
#include "shell/com_windows.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <WebView2.h>

namespace vexlora::shell::detail::windows {
namespace {

// The runtime calls the handlers from its own frames, which no C++ exception may cross.
TEST(ComHandlerTest, AnExceptionStopsAtTheHandlerAsEUnexpected) {
    int calls = 0;
    const auto invoke = [&calls](auto thrower) {
        const auto handler =
            make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                         IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                [&calls, thrower](HRESULT result, LPCWSTR) -> HRESULT {
                    ++calls;
                    thrower();
                    return result;
                });
        return handler->Invoke(S_FALSE, L"id");
    };
    // S_FALSE differs from the usual S_OK, so this shows that the callback's own result comes back
    // unchanged.
    EXPECT_EQ(invoke([] {}), S_FALSE);
    EXPECT_EQ(invoke([] { throw std::runtime_error("type_error"); }), E_UNEXPECTED);
    // An int does not derive from std::exception, so a catch limited to that type would miss it.
    EXPECT_EQ(invoke([] { throw 42; }), E_UNEXPECTED);
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vexlora::shell::detail::windows
