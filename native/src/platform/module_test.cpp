#include "platform/module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"

namespace vexlora::platform {
namespace {

std::vector<unsigned char> module_bytes() {
    const std::string text = testing::read_file(MODULE_TEST_MODULE_PATH);
    return {text.begin(), text.end()};
}

TEST(LoadModuleImage, RunsAnExportedFunctionFromTheImage) {
    const auto image = module_bytes();
    ASSERT_GT(image.size(), 0u);
    auto address = load_module_image(image, "test", "module_test_answer");
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(reinterpret_cast<int (*)()>(*address)(), 42);
}

TEST(LoadModuleImage, ExplainsWhatWentWrong) {
    const auto image = module_bytes();
    const std::vector<unsigned char> not_a_module = {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h'};
    struct Case {
        const char* what;
        const std::vector<unsigned char>& image;
        const char* symbol;
        std::string expected_start;
    };
    const Case cases[] = {
        {"missing symbol", image, "no_such_function",
         "cannot load the test module: no symbol no_such_function"},
        {"not a module", not_a_module, "module_test_answer", "cannot load the test module: "},
        {"empty image", {}, "module_test_answer", "cannot load the test module: "},
    };
    for (const auto& c : cases) {
        auto address = load_module_image(c.image, "test", c.symbol);
        ASSERT_FALSE(address) << c.what;
        EXPECT_EQ(address.error().rfind(c.expected_start, 0), 0u)
            << c.what << ": " << address.error();
        EXPECT_GT(address.error().size(), std::string("cannot load the test module: ").size())
            << c.what;
    }
}

}  // namespace
}  // namespace vexlora::platform
