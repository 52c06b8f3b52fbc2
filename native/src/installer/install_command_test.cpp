#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/page_progress.h"
#include "installer/installer.h"
#include "recording_app.h"
#include "s3_test_server.h"
#include "storage/s3_client.h"
#include "test_files.h"

namespace vexlora::installer {
namespace {

namespace fs = std::filesystem;
using testing::MemoryFile;
using testing::read_file;

// The events every installation starts with.
const std::string kFirstStages[] = {
    R"({"percent":5,"message":"Инициализация S3 клиента..."})",
    R"({"percent":10,"message":"Подключение к облачному хранилищу..."})",
    R"({"percent":15,"message":"Получение списка файлов..."})",
};
using testing::S3TestServer;
using testing::TestObject;

struct InstallRun {
    std::expected<std::string, std::string> result;
    std::shared_ptr<testing::RecordingApp> app;
    std::string out;
    std::string err;
};

class InstallCommandTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<S3TestServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        root_ = temp_.path();
        folder_ = (root_ / "Vexlora").string();
        fs::create_directories(root_ / "profile" / "Desktop");
        setenv("USERPROFILE", (root_ / "profile").c_str(), 1);
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "/latest/";
        server_->set_faults(nlohmann::json::array());
        static_cast<void>(server_->take_stats());
    }

    StorageSettings settings(const std::string& endpoint) const {
        return {endpoint,
                "ru-1",
                S3TestServer::kAccessKeyId,
                S3TestServer::kSecretAccessKey,
                S3TestServer::kBucket,
                prefix_};
    }

    InstallRun install(const StorageSettings& storage, const std::string& folder) {
        InstallRun run{
            std::unexpected(std::string()), std::make_shared<testing::RecordingApp>(), {}, {}};
        MemoryFile out;
        MemoryFile err;
        // Events reach the recording handle as the window's, in the page's JSON.
        const InstallServices services{std::make_shared<app::PageProgress>(run.app), &runtime_,
                                       storage, out.get(), err.get()};
        // The command runs as a task of the runtime, as the window runs it.
        auto task = runtime_.spawn([&] { return install_application(services, folder); });
        auto outcome = task.join();
        EXPECT_TRUE(outcome.has_value());
        run.result = std::move(*outcome);
        run.out = out.text();
        run.err = err.text();
        return run;
    }
    InstallRun install() { return install(settings(server_->proxy_endpoint()), folder_); }

    std::vector<TestObject> seed(const std::vector<std::pair<std::string, std::size_t>>& files) {
        std::vector<TestObject> objects;
        std::uint32_t seed = 1;
        for (const auto& [name, size] : files) {
            objects.push_back({prefix_ + name, size, seed++, std::nullopt});
        }
        server_->put(objects);
        return objects;
    }

    void expect_installed(const std::vector<TestObject>& objects) {
        for (const auto& object : objects) {
            const fs::path file = fs::path(folder_) / object.key.substr(prefix_.size());
            ASSERT_TRUE(fs::exists(file)) << file;
            EXPECT_EQ(read_file(file), testing::pattern_bytes(object.seed, object.size)) << file;
        }
    }

    static std::vector<nlohmann::json> transfer_events(const InstallRun& run) {
        std::vector<nlohmann::json> transfers;
        for (const auto& payload : run.app->payloads()) {
            if (payload.contains("downloads")) {
                transfers.push_back(payload);
            }
        }
        return transfers;
    }

    static inline std::unique_ptr<S3TestServer> server_;
    tasks::Runtime runtime_;
    testing::TempFolder temp_;
    fs::path root_;
    std::string folder_;
    std::string prefix_;
};

TEST_F(InstallCommandTest, InstallsAReleaseThenFetchesNothingTheSecondTime) {
    const auto objects = seed({{"Vexlora.exe", 5000},
                               {"bin/run.dll", 700 * 1024},
                               {"bin/plugins/a.dll", 10},
                               {"Документы/Справка.txt", 333},
                               {"empty.dat", 0},
                               {"data/1.bin", 1},
                               {"data/2.bin", 2},
                               {"data/3.bin", 3}});
    // Slow transfers keep four of them running at the same time.
    server_->set_faults({{{"match", "data/1.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 300}},
                         {{"match", "data/2.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 300}},
                         {{"match", "data/3.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 300}},
                         {{"match", "a.dll"}, {"action", "stall"}, {"after", 0}, {"ms", 300}}});
    const InstallRun first = install();
    ASSERT_TRUE(first.result.has_value()) << first.result.error();
    EXPECT_EQ(*first.result, "Приложение успешно установлено!|8|" + folder_ + "/Vexlora.exe");
    expect_installed(objects);
    EXPECT_TRUE(fs::exists(root_ / "profile" / "Desktop" / "Vexlora.lnk"));
    // The program may be started; other files keep ordinary permissions.
    const auto executable = fs::status(fs::path(folder_) / "Vexlora.exe").permissions();
    EXPECT_NE(executable & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(executable & fs::perms::others_exec, fs::perms::none);
    EXPECT_EQ(fs::status(fs::path(folder_) / "bin/run.dll").permissions() & fs::perms::owner_exec,
              fs::perms::none);

    const auto payloads = first.app->payloads();
    ASSERT_GE(payloads.size(), 9u);
    std::vector<std::string> stage_heads(std::begin(kFirstStages), std::end(kFirstStages));
    stage_heads.insert(stage_heads.end(),
                       {R"({"percent":18,"message":"Найдено 8 файлов для синхронизации"})",
                        R"({"percent":20,"message":"Загрузка 8 файлов в 4 потока..."})"});
    const auto events = first.app->events();
    for (std::size_t i = 0; i < stage_heads.size(); ++i) {
        EXPECT_EQ(events[i].name, "progress-update");
        EXPECT_EQ(events[i].payload, stage_heads[i]);
    }
    EXPECT_EQ(events[events.size() - 2].payload,
              R"({"percent":95,"message":"Создание ярлыка..."})");
    EXPECT_EQ(events.back().payload, R"({"percent":100,"message":"Установка завершена!"})");

    // Transfer events: at most four rows, in slots 0 to 3, overall percentage never going back.
    const auto transfers = transfer_events(first);
    ASSERT_EQ(transfers.size(), events.size() - stage_heads.size() - 2);
    std::size_t most_rows = 0;
    int previous_percent = 30;
    for (const auto& transfer : transfers) {
        EXPECT_EQ(transfer.at("message"), "Загрузка файлов...");
        const auto& rows = transfer.at("downloads");
        most_rows = std::max(most_rows, rows.size());
        std::set<int> slots;
        for (const auto& row : rows) {
            const int slot = row.at("threadId");
            EXPECT_TRUE(slot >= 0 && slot <= 3) << slot;
            EXPECT_TRUE(slots.insert(slot).second) << "slot used twice: " << transfer.dump();
            EXPECT_EQ(row.at("status"), "downloading");
        }
        const int percent = transfer.at("percent");
        EXPECT_GE(percent, previous_percent);
        previous_percent = percent;
    }
    EXPECT_EQ(most_rows, 4u);
    EXPECT_EQ(transfers.back().dump(),
              R"({"downloads":[],"message":"Загрузка файлов...","percent":90})");

    // The server saw the same: never more than four downloads at once, on reused connections.
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectRequests"), 8);
    EXPECT_EQ(stats.at("maxInFlight"), 4);
    EXPECT_LE(stats.at("connections").get<int>(), 4);

    const InstallRun second = install();
    ASSERT_TRUE(second.result.has_value()) << second.result.error();
    EXPECT_EQ(*second.result, "Приложение успешно установлено!|0|" + folder_ + "/Vexlora.exe");
    EXPECT_EQ(second.app->percents(), (std::vector<int>{5, 10, 15, 18, 90, 95, 100}));
    EXPECT_EQ(second.app->events()[4].payload,
              R"({"percent":90,"message":"Все файлы актуальны!"})");
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
    EXPECT_TRUE(second.err.empty()) << second.err;
}

TEST_F(InstallCommandTest, RefetchesOnlyFilesWhoseSizeChanged) {
    const auto objects = seed({{"a.bin", 100}, {"b.bin", 200}, {"c.bin", 300}});
    ASSERT_TRUE(install().result.has_value());
    std::ofstream(fs::path(folder_) / "a.bin", std::ios::app) << "x";     // longer: fetched again
    std::ofstream(fs::path(folder_) / "b.bin") << std::string(200, 'z');  // same size: kept

    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|1|");
    EXPECT_EQ(read_file(fs::path(folder_) / "a.bin"), testing::pattern_bytes(objects[0].seed, 100));
    EXPECT_EQ(read_file(fs::path(folder_) / "b.bin"), std::string(200, 'z'));
    EXPECT_FALSE(fs::exists(root_ / "profile" / "Desktop" / "Vexlora.lnk"));
}

TEST_F(InstallCommandTest, NeverWritesOutsideTheInstallFolder) {
    // The test server keeps objects as files, so it cannot hold keys with "../" or "//"; those
    // are covered by the selection's own tests.
    seed({{"C:/x.dll", 4}, {"a\\..\\..\\x.dll", 4}, {"b/..\\..\\y.dll", 4}, {"ok.txt", 4}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|1|");
    // All four were listed; three were passed over.
    EXPECT_EQ(run.app->events()[3].payload,
              R"({"percent":18,"message":"Найдено 4 файлов для синхронизации"})");
    std::vector<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_regular_file()) {
            written.push_back(fs::relative(entry.path(), root_).string());
        }
    }
    EXPECT_EQ(written, std::vector<std::string>{"Vexlora/ok.txt"});
}

TEST_F(InstallCommandTest, ReportsTheFirstFailingFileAfterAllHaveEnded) {
    const auto objects = seed({{"f1.bin", 10},
                               {"f2.bin", 20},
                               {"f3.bin", 30},
                               {"f4.bin", 40},
                               {"f5.bin", 50},
                               {"f6.bin", 300 * 1024}});
    server_->set_faults(
        {{{"match", "f2.bin"}, {"action", "status"}, {"status", 403}, {"code", "AccessDenied"}},
         {{"match", "f5.bin"}, {"action", "status"}, {"status", 404}, {"code", "NoSuchKey"}},
         {{"match", "f6.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 400}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "Ошибка файла 2: Ошибка загрузки файла " + prefix_ + "f2.bin: service error");
    // The slow last file had finished before the failure was reported.
    expect_installed({objects[0], objects[2], objects[3], objects[5]});
    const auto percents = run.app->percents();
    EXPECT_EQ(percents.back(), 90);
    EXPECT_EQ(std::ranges::count(percents, 95), 0);
}

TEST_F(InstallCommandTest, ABrokenBodyKeepsWhatWasWrittenAndTheNextRunRepairsIt) {
    const auto objects = seed({{"big.bin", 700 * 1024}});
    server_->set_faults({{{"match", "big.bin"}, {"action", "cut"}, {"after", 400 * 1024}}});
    const InstallRun broken = install();
    ASSERT_FALSE(broken.result.has_value());
    EXPECT_EQ(broken.result.error(), "Ошибка файла 1: Ошибка чтения данных: streaming error");
    // Exactly the whole chunks that had arrived before the cut were written.
    const std::size_t whole_chunks = 400 * 1024 / storage::kChunkSize * storage::kChunkSize;
    const std::string partial = read_file(fs::path(folder_) / "big.bin");
    EXPECT_EQ(partial, testing::pattern_bytes(objects[0].seed, 700 * 1024).substr(0, whole_chunks));

    server_->set_faults(nlohmann::json::array());
    const InstallRun repaired = install();
    ASSERT_TRUE(repaired.result.has_value()) << repaired.result.error();
    EXPECT_EQ(*repaired.result, "Приложение успешно установлено!|1|");
    expect_installed(objects);
}

TEST_F(InstallCommandTest, ABodyWithoutLengthIsMeasuredAgainstTheListing) {
    constexpr std::size_t size = 600 * 1024;
    const auto objects = seed({{"nolength.bin", size}});
    server_->set_faults({{{"match", "nolength.bin"}, {"action", "nolength"}}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    std::vector<int> file_percents;
    for (const auto& transfer : transfer_events(run)) {
        for (const auto& row : transfer.at("downloads")) {
            file_percents.push_back(row.at("percent"));
        }
    }
    // Each whole chunk against the listed size, then the end.
    std::vector<int> expected = {0};
    for (std::size_t received = storage::kChunkSize; received < size;
         received += storage::kChunkSize) {
        expected.push_back(static_cast<int>(received * 100 / size));
    }
    expected.push_back(100);
    EXPECT_EQ(file_percents, expected);
}

TEST_F(InstallCommandTest, EndsEarlyWithTheStageWhereItFailed) {
    const std::string unwritable = (root_ / "file-not-folder").string();
    std::ofstream(unwritable) << "x";
    const struct {
        const char* name;
        StorageSettings storage;
        std::string folder;
        std::string error;
        std::vector<int> percents;
    } cases[] = {
        {"empty release",
         settings(server_->endpoint()),
         folder_,
         "Не найдены файлы для установки",
         {5, 10, 15}},
        {"wrong secret",
         {server_->endpoint(), "ru-1", S3TestServer::kAccessKeyId,
          "00000000000000000000000000000000", S3TestServer::kBucket, "any/"},
         folder_,
         "Ошибка получения списка файлов: service error",
         {5, 10, 15}},
        {"closed port",
         settings("http://s3.localhost:1"),
         folder_,
         "Ошибка получения списка файлов: dispatch failure",
         {5, 10, 15}},
        {"folder under a file",
         settings(server_->endpoint()),
         unwritable + "/Vexlora",
         "Не удалось создать папку установки: Not a directory (os error 20)",
         {5, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InstallRun run = install(c.storage, c.folder);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), c.error);
        EXPECT_EQ(run.app->percents(), c.percents);
        const auto events = run.app->events();
        for (std::size_t i = 0; i < events.size() && i < std::size(kFirstStages); ++i) {
            EXPECT_EQ(events[i].payload, kFirstStages[i]);
        }
    }
}

TEST_F(InstallCommandTest, RetriesPassingServerTroubleButNotRefusals) {
    const auto objects = seed({{"busy.bin", 10}, {"gateway.bin", 20}, {"denied.bin", 30}});
    server_->set_faults({{{"match", "busy.bin"},
                          {"action", "status"},
                          {"status", 503},
                          {"code", "SlowDown"},
                          {"times", 2}},
                         {{"match", "gateway.bin"}, {"action", "cut"}, {"after", 0}, {"times", 1}},
                         {{"match", "denied.bin"},
                          {"action", "status"},
                          {"status", 403},
                          {"code", "AccessDenied"}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "Ошибка файла 2: Ошибка загрузки файла " + prefix_ + "denied.bin: service error");
    expect_installed({objects[0], objects[1]});
    // busy: 2 refusals and a success; gateway: a broken answer and a success; denied: once.
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 3 + 2 + 1);
}

TEST_F(InstallCommandTest, ATruncatedListingWithoutATokenFails) {
    seed({{"a.bin", 1}, {"b.bin", 2}});
    server_->set_faults({{{"match", "/"}, {"action", "untokened"}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    // Going on would install part of the release and call it done.
    EXPECT_EQ(run.result.error(), "Ошибка получения списка файлов: response error");
    EXPECT_EQ(server_->take_stats().at("listRequests"), 1);
}

TEST_F(InstallCommandTest, AFullDiskFailsTheFileAndKeepsWhatFitted) {
    const fs::path small_disk = root_ / "small-disk";
    fs::create_directories(small_disk);
    if (::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root: " << std::strerror(errno);
    }
    seed({{"small.bin", 1000}, {"huge.bin", 3 * 1024 * 1024}});
    const InstallRun run =
        install(settings(server_->proxy_endpoint()), (small_disk / "Vexlora").string());
    ::umount(small_disk.c_str());
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "Ошибка файла 1: Ошибка записи файла: No space left on device (os error 28)");
}

TEST_F(InstallCommandTest, AShortcutFailureIsOnlyAWarning) {
    seed({{"Vexlora.exe", 10}});
    fs::remove_all(root_ / "profile" / "Desktop");
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|1|" + folder_ + "/Vexlora.exe");
    EXPECT_TRUE(run.err.starts_with("Предупреждение: не удалось создать ярлык: io:")) << run.err;
    EXPECT_TRUE(run.err.ends_with("(os error 2)\n")) << run.err;
}

TEST_F(InstallCommandTest, NeverShowsTheCredentials) {
    seed({{"Vexlora.exe", 10}, {"secret-looking.bin", 10}});
    server_->set_faults({{{"match", "secret-looking.bin"},
                          {"action", "status"},
                          {"status", 403},
                          {"code", "AccessDenied"}}});
    const InstallRun failed = install();
    const InstallRun wrong_secret =
        install({server_->endpoint(), "ru-1", S3TestServer::kAccessKeyId,
                 "11111111111111111111111111111111", S3TestServer::kBucket, prefix_},
                folder_);
    for (const InstallRun* run : {&failed, &wrong_secret}) {
        std::string everything =
            run->out + run->err + (run->result ? *run->result : run->result.error());
        for (const auto& event : run->app->events()) {
            everything += event.payload;
        }
        for (const char* secret : {S3TestServer::kAccessKeyId, S3TestServer::kSecretAccessKey,
                                   "11111111111111111111111111111111"}) {
            EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
        }
    }
}

}  // namespace
}  // namespace vexlora::installer
