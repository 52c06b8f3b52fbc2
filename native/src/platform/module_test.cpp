#include "platform/module.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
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

// From here on, this process's memory files fail as on a host with vm.memfd_noexec=2.
void refuse_memory_files() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_memfd_create, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        std::_Exit(1);
    }
    if (memfd_create("probe", MFD_CLOEXEC) >= 0 || errno != EACCES) {
        std::fputs("memory files are still allowed\n", stderr);
        std::_Exit(1);
    }
}

// Death tests run their body in a child process, whose memory files can be refused for good.
using LoadModuleImageDeathTest = ::testing::Test;

TEST_F(LoadModuleImageDeathTest, FallsBackToATemporaryFileWhereMemoryFilesAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto image = module_bytes();
    EXPECT_EXIT(
        {
            refuse_memory_files();
            auto address = load_module_image(image, "test", "module_test_answer");
            if (!address) {
                std::fputs(address.error().c_str(), stderr);
                std::_Exit(2);
            }
            std::_Exit(reinterpret_cast<int (*)()>(*address)());
        },
        ::testing::ExitedWithCode(42), "");
}

TEST_F(LoadModuleImageDeathTest, NamesEveryPlaceTriedWhenNoneWorks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto image = module_bytes();
    EXPECT_EXIT(
        {
            refuse_memory_files();
            unsetenv("XDG_RUNTIME_DIR");
            setenv("TMPDIR", "/nonexistent-folder", 1);
            auto address = load_module_image(image, "test", "module_test_answer");
            std::fputs(address ? "loaded" : address.error().c_str(), stderr);
            std::_Exit(address ? 0 : 3);
        },
        ::testing::ExitedWithCode(3),
        "^cannot load the test module: in memory: .*\\(os error 13\\); "
        "/nonexistent-folder: .*\\(os error 2\\)$");
}

}  // namespace
}  // namespace vexlora::platform
