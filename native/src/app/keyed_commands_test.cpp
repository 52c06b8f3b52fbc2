#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands.h"
#include "polling.h"
#include "recording_app.h"
#include "s3_test_server.h"
#include "scoped_variable_posix.h"
#include "signed_release_objects.h"
#include "test_files.h"

// The command router of a program built with the fixtures' first and second release keys: the
// page's Launch starts only the program that an installation of this process checked, and only
// while it keeps the bytes the signed release lists.
namespace vexlora::app {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseFile;
using testing::S3TestServer;
using testing::ScopedVariable;

// A program that leaves a file beside itself when it runs.
std::string marking_program(std::string_view mark) {
    return fmt::format("#!/bin/sh\ntouch \"$0.{}\"\n", mark);
}

class KeyedCommandsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<S3TestServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        root_ = temp_.path();
        fs::create_directories(root_ / "profile" / "Desktop");
        base_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/";
        const std::vector<std::pair<const char*, std::string>> settings = {
            {"VEXLORA_S3_ENDPOINT", server_->endpoint()},
            {"VEXLORA_S3_REGION", "ru-1"},
            {"VEXLORA_S3_BUCKET", S3TestServer::kBucket},
            {"VEXLORA_S3_ACCESS_KEY_ID", S3TestServer::kAccessKeyId},
            {"VEXLORA_S3_SECRET_ACCESS_KEY", S3TestServer::kSecretAccessKey},
            {"VEXLORA_S3_MANIFEST_KEY", base_ + "release.manifest"},
            // A listed release a build without keys would take.
            {"VEXLORA_S3_PREFIX", base_ + "latest/"},
            {"XDG_STATE_HOME", (root_ / "state").string()},
            {"USERPROFILE", (root_ / "profile").string()},
        };
        for (const auto& [name, value] : settings) {
            variables_.push_back(std::make_unique<ScopedVariable>(name, value));
        }
        server_->put({{base_ + "latest/Vexlora.exe", 0, 0, marking_program("listed")}});
    }

    void publish(const std::vector<ReleaseFile>& files, const testing::Publication& how = {}) {
        server_->put(testing::release_objects(base_, testing::release_manifest(1, files), files, how));
    }

    std::expected<std::string, std::string> install(const fs::path& folder) {
        return commands_.install(std::make_shared<testing::RecordingApp>(), folder.string());
    }

    static inline std::unique_ptr<S3TestServer> server_;
    testing::TempFolder temp_;
    fs::path root_;
    std::string base_;
    std::vector<std::unique_ptr<ScopedVariable>> variables_;
    tasks::Runtime runtime_;
    platform::RunLog log_{{"vexlora-installer"}};
    Commands commands_ =
        installer_commands([this]() -> tasks::Runtime& { return runtime_; }, log_);
};

TEST_F(KeyedCommandsTest, LaunchStartsOnlyTheCheckedProgramWhileItKeepsItsBytes) {
    publish({{"Vexlora.exe", 0, 0, marking_program("started")},
             {"tools/helper.sh", 0, 0, marking_program("started")}});
    const fs::path folder = root_ / "Vexlora";
    const auto installed = install(folder);
    ASSERT_TRUE(installed) << installed.error();
    const fs::path program = folder / "Vexlora.exe";
    EXPECT_EQ(*installed, "Приложение успешно установлено!|2|" + program.string());

    // A program the manifest lists beside the checked one, and one from no installation.
    const fs::path helper = folder / "tools/helper.sh";
    const fs::path stranger = root_ / "stranger.sh";
    std::ofstream(stranger) << marking_program("started");
    fs::permissions(stranger, fs::perms::owner_all);
    for (const fs::path& refused : {helper, stranger}) {
        const auto launched = commands_.launch(refused.string());
        ASSERT_FALSE(launched) << refused;
        EXPECT_EQ(launched.error(),
                  "Запуск отменён: программа " + refused.string() + " не из проверенного выпуска");
    }

    ASSERT_TRUE(commands_.launch(program.string()));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(program.string() + ".started"); }));

    // Changed after the installation, in a folder others may write: refused, and not started.
    std::ofstream(program, std::ios::app) << "touch \"$0.changed\"\n";
    const auto changed = commands_.launch(program.string());
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "Запуск отменён: содержимое файла " + program.string() +
                                   " не совпадает с подписанным выпуском");

    // The installation puts the release's bytes back, and Launch starts them again.
    ASSERT_TRUE(install(folder));
    fs::remove(program.string() + ".started");
    ASSERT_TRUE(commands_.launch(program.string()));
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(program.string() + ".started"); }));
    for (const std::string& never : {helper.string() + ".started", stranger.string() + ".started",
                                  program.string() + ".changed"}) {
        EXPECT_FALSE(fs::exists(never)) << never;
    }
}

TEST_F(KeyedCommandsTest, AProgramOfARefusedReleaseIsNeverStarted) {
    // Signed by a key the build does not have; the listed release is there, and not taken.
    publish({{"Vexlora.exe", 0, 0, marking_program("started")}}, {.signed_with = "other"});
    const fs::path folder = root_ / "Vexlora";
    const auto refused = install(folder);
    ASSERT_FALSE(refused) << *refused;
    EXPECT_TRUE(refused.error().starts_with(
        "Выпуск подписан неизвестным ключом, ничего не установлено: "))
        << refused.error();
    EXPECT_FALSE(fs::exists(folder / "Vexlora.exe"));

    // The same bytes put there by someone else.
    std::ofstream(folder / "Vexlora.exe") << marking_program("started");
    fs::permissions(folder / "Vexlora.exe", fs::perms::owner_all);
    const auto launched = commands_.launch((folder / "Vexlora.exe").string());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "Запуск отменён: программа " + (folder / "Vexlora.exe").string() +
                                    " не из проверенного выпуска");
}

}  // namespace
}  // namespace vexlora::app
