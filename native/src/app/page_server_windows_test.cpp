#include "shell/page_server_windows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "shell/context.h"

namespace vexlora::shell::detail::windows {
namespace {

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The program's resources, read back as the window reads them.
TEST(PageServerTest, ServesEveryPageFileWithItsTypeAndThePolicy) {
    const auto context = read_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    ASSERT_FALSE(context->content_security_policy.empty());
    const std::string policy = "Content-Security-Policy: " + context->content_security_policy;

    std::set<std::string> on_disk;
    for (const auto& entry : std::filesystem::directory_iterator(PAGE_DIR)) {
        on_disk.insert("/" + entry.path().filename().string());
    }
    std::set<std::string> embedded;
    for (const auto& [path, resource] : context->page_files) {
        embedded.insert(path);
    }
    EXPECT_EQ(embedded, on_disk) << "every page file is compiled in";

    const std::pair<const char*, const char*> types[] = {
        {"/index.html", "text/html"}, {"/main.js", "text/javascript"}, {"/styles.css", "text/css"}};
    for (const auto& [path, type] : types) {
        SCOPED_TRACE(path);
        const PageResponse page = page_response(*context, page_address(path + 1) + "?v=1#top");
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.headers, std::string("Content-Type: ") + type + "\r\n" + policy);
        EXPECT_EQ(page.body, file_bytes(std::filesystem::path(PAGE_DIR) / (path + 1)));
    }

    for (const std::string& url : {page_address("missing.html"), page_address(""),
                                  std::string("https://example.com/index.html")}) {
        SCOPED_TRACE(url);
        const PageResponse page = page_response(*context, url);
        EXPECT_EQ(page.status, 404);
        EXPECT_TRUE(page.body.empty());
        EXPECT_NE(page.headers.find(policy), std::string::npos);
    }
}

}  // namespace
}  // namespace vexlora::shell::detail::windows
