#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "app/page_progress.h"
#include "content_check_cases.h"
#include "installer/download.h"
#include "installer/installer.h"
#include "installer/messages.h"
#include "installer/work_files.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "polling.h"
#include "recording_app.h"
#include "s3_test_server.h"
#include "storage/crypto.h"
#include "storage/s3_client.h"
#include "test_certificates.h"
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
    static void SetUpTestSuite() { plain_server_ = std::make_unique<S3TestServer>(); }
    static void TearDownTestSuite() { plain_server_.reset(); }

    void SetUp() override {
        server_ = plain_server_.get();
        prepare();
    }

    void prepare() {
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
                prefix_,
                addressing_,
                ca_file_};
    }

    // The store waited for a short while only, so that a test of giving up stays short.
    static StorageSettings impatient(StorageSettings storage,
                                     std::chrono::milliseconds wait = std::chrono::seconds(2)) {
        storage.store_wait = wait;
        return storage;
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

    // The installer's work files left in the install folder.
    std::vector<std::string> work_files() const {
        std::vector<std::string> found;
        if (!fs::exists(folder_)) {
            return found;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
            if (entry.path().string().ends_with(".vexlora-tmp")) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }
    void expect_no_work_files() const { EXPECT_EQ(work_files(), std::vector<std::string>{}); }

    // Objects that arrived whole in a run that failed: no installed file is replaced before every
    // file has arrived, so each waits in its partial file for the next run.
    void expect_received_not_installed(const std::vector<TestObject>& objects) const {
        for (const auto& object : objects) {
            const fs::path file = fs::path(folder_) / object.key.substr(prefix_.size());
            EXPECT_FALSE(fs::exists(file)) << file;
            EXPECT_EQ(std::ranges::count_if(work_files(),
                                            [&](const std::string& path) {
                                                return path.starts_with(file.string() + ".") &&
                                                       read_file(path) ==
                                                           testing::pattern_bytes(object.seed,
                                                                                  object.size);
                                            }),
                      1)
                << file;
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

    static inline std::unique_ptr<S3TestServer> plain_server_;
    S3TestServer* server_ = nullptr;
    std::string addressing_ = "virtual";
    std::string ca_file_;
    tasks::Runtime runtime_;
    testing::TempFolder temp_;
    fs::path root_;
    std::string folder_;
    std::string prefix_;
};

// How the installer reaches the store.
struct Transport {
    const char* name;
    bool tls;
    const char* addressing;
};

// The main install paths over plain HTTP and over HTTPS in both addressing modes.
class InstallTransportTest : public InstallCommandTest,
                             public ::testing::WithParamInterface<Transport> {
  protected:
    static void SetUpTestSuite() {
        InstallCommandTest::SetUpTestSuite();
        certificates_ = std::make_unique<testing::TestCertificates>();
        secure_server_ = std::make_unique<S3TestServer>(certificates_.get());
    }
    static void TearDownTestSuite() {
        secure_server_.reset();
        certificates_.reset();
        InstallCommandTest::TearDownTestSuite();
    }

    void SetUp() override {
        server_ = GetParam().tls ? secure_server_.get() : plain_server_.get();
        addressing_ = GetParam().addressing;
        ca_file_ = GetParam().tls ? certificates_->authority() : "";
        prepare();
    }

    static inline std::unique_ptr<testing::TestCertificates> certificates_;
    static inline std::unique_ptr<S3TestServer> secure_server_;
};

INSTANTIATE_TEST_SUITE_P(Transports, InstallTransportTest,
                         ::testing::Values(Transport{"http", false, "virtual"},
                                           Transport{"https", true, "virtual"},
                                           Transport{"https_path", true, "path"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(InstallTransportTest, InstallsAReleaseThenFetchesNothingTheSecondTime) {
    const auto objects = seed({{"Vexlora.exe", 5000},
                               {"bin/run.dll", 700 * 1024},
                               {"bin/plugins/a.dll", 10},
                               {"Документы/Справка.txt", 333},
                               {"empty.dat", 0},
                               {"data/1.bin", 1},
                               {"data/2.bin", 2},
                               {"data/3.bin", 3}});
    // Four held transfers wait for each other (up to five seconds), so four run at the same time
    // however slowly the connections come up.
    nlohmann::json held = nlohmann::json::array();
    for (const char* name : {"data/1.bin", "data/2.bin", "data/3.bin", "a.dll"}) {
        held.push_back(
            {{"match", name}, {"action", "stall"}, {"after", 0}, {"ms", 5000}, {"inFlight", 4}});
    }
    server_->set_faults(held);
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
    EXPECT_EQ(
        events.back().payload,
        R"({"percent":100,"message":"Установка завершена!","shortcutCreated":true,"shortcutAttempted":true})");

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
    // Each file's row starts at 0 % and shows 100 % before it goes, an empty file's too.
    std::map<std::string, std::vector<int>> file_percents;
    for (const auto& transfer : transfers) {
        for (const auto& row : transfer.at("downloads")) {
            file_percents[row.at("fileName")].push_back(row.at("percent"));
        }
    }
    ASSERT_EQ(file_percents.size(), objects.size());
    for (const auto& [file, percents] : file_percents) {
        EXPECT_EQ(percents.front(), 0) << file;
        EXPECT_EQ(percents.back(), 100) << file;
    }
    for (const int percent : file_percents.at("empty.dat")) {
        EXPECT_TRUE(percent == 0 || percent == 100) << percent;
    }
    // The run's bytes: received so far and the sum of the listed sizes, never going back.
    const double total_mb = (5000.0 + 700 * 1024 + 10 + 333 + 0 + 1 + 2 + 3) / (1024 * 1024);
    double previous_mb = 0.0;
    for (const auto& transfer : transfers) {
        EXPECT_EQ(transfer.at("totalMB").get<double>(), total_mb);
        EXPECT_GE(transfer.at("downloadedMB").get<double>(), previous_mb);
        previous_mb = transfer.at("downloadedMB").get<double>();
    }
    EXPECT_EQ(transfers.back().at("downloadedMB").get<double>(), total_mb);
    EXPECT_EQ(transfers.back().at("downloads"), nlohmann::json::array());
    EXPECT_EQ(transfers.back().at("percent"), 90);
    expect_no_work_files();

    // The server saw the same: never more than four downloads at once, on reused connections.
    // Over TLS only the first connection shakes hands in full; the others resume its session.
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectRequests"), 8);
    EXPECT_EQ(stats.at("maxInFlight"), 4);
    const int connections = stats.at("connections");
    EXPECT_LE(connections, 4);
    EXPECT_EQ(stats.at("fullHandshakes"), GetParam().tls ? 1 : 0);
    EXPECT_EQ(stats.at("resumedHandshakes"), GetParam().tls ? connections - 1 : 0);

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
    EXPECT_EQ(
        run.app->events().back().payload,
        R"({"percent":100,"message":"Установка завершена!","shortcutCreated":false,"shortcutAttempted":false})");
}

// Installed files carry their objects' modification times, so an object republished with the
// same size is fetched, and a folder whose files are newer than their objects (as the installer
// left them before it set times, or as the user changed them since) is not fetched again.
TEST_F(InstallCommandTest, FetchesASameSizeUpdateAndNothingElse) {
    const auto objects = seed({{"Vexlora.exe", 4096}, {"lib/core.dll", 4096}, {"ver.txt", 8}});
    ASSERT_TRUE(install().result.has_value());
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
        if (entry.is_regular_file()) {
            fs::last_write_time(entry.path(), now);
        }
    }
    static_cast<void>(server_->take_stats());
    ASSERT_TRUE(install().result.has_value());
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);

    server_->put({{prefix_ + "lib/core.dll", 4096, 99, std::nullopt}});
    const std::string republished = "2031-05-04T03:02:01.250Z";
    server_->set_faults({{{"match", "/"},
                          {"action", "relist"},
                          {"key", "lib/core.dll"},
                          {"lastModified", republished}}});
    const InstallRun updated = install();
    ASSERT_TRUE(updated.result.has_value()) << updated.result.error();
    const auto stats = server_->take_stats();
    ASSERT_EQ(stats.at("objectHeaders").size(), 1u);
    EXPECT_TRUE(stats.at("objectHeaders")[0].at("key").get<std::string>().ends_with(
        prefix_ + "lib/core.dll"));
    const fs::path core = fs::path(folder_) / "lib" / "core.dll";
    EXPECT_EQ(read_file(core), testing::pattern_bytes(99, 4096));
    // 2031-05-04T03:02:01.250Z, which the next run compares with.
    const auto expected_time = std::chrono::sys_days{std::chrono::year{2031} / 5 / 4} +
                               std::chrono::milliseconds(10'921'250);
    const auto installed = platform::entry_status(core.string());
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed->modified, expected_time);
    ASSERT_TRUE(install().result.has_value());
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
}

// A publisher copies the same release into place again: every object is newer, none has other
// bytes. With a record the files are known unchanged, even when their ETags are not MD5s (a
// multipart upload's); without one (a folder installed by an earlier version) their MD5 ETags are
// checked against the files. Nothing is fetched either way, and each file is given its object's
// new time, so that the next run need not check again.
TEST_F(InstallCommandTest, ARepublishOfIdenticalBytesFetchesNothingWithOrWithoutARecord) {
    const auto objects = seed({{"Vexlora.exe", 300 * 1024}, {"lib/core.dll", 70 * 1024}});
    const auto republished_time = std::chrono::sys_days{std::chrono::year{2031} / 5 / 4} +
                                  std::chrono::milliseconds(10'921'250);
    const struct {
        const char* name;
        bool with_record;
        std::optional<std::string> listed_etag;  // instead of the objects' MD5s
    } cases[] = {
        {"with a record, multipart ETags", true, "\"0123456789abcdef0123456789abcdef-2\""},
        {"without a record, MD5 ETags", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder_ = (root_ / (c.with_record ? "recorded" : "unrecorded")).string();
        nlohmann::json listing = {{"match", "/"}, {"action", "relist"}, {"key", ""}};
        if (c.listed_etag) {
            listing["etag"] = *c.listed_etag;
        }
        server_->set_faults(nlohmann::json::array({listing}));
        const InstallRun first = install();
        ASSERT_TRUE(first.result.has_value()) << first.result.error();
        const fs::path record = fs::path(folder_) / ".vexlora-record";
        ASSERT_TRUE(fs::exists(record));
        if (!c.with_record) {
            fs::remove(record);
        }

        listing["lastModified"] = "2031-05-04T03:02:01.250Z";
        server_->set_faults(nlohmann::json::array({listing}));
        static_cast<void>(server_->take_stats());
        const InstallRun run = install();
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(*run.result,
                  "Приложение успешно установлено!|0|" + folder_ + "/Vexlora.exe");
        EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
        expect_installed(objects);
        for (const auto& object : objects) {
            const auto status = platform::entry_status(
                (fs::path(folder_) / object.key.substr(prefix_.size())).string());
            ASSERT_TRUE(status.has_value());
            EXPECT_EQ(status->modified, republished_time) << object.key;
        }
        EXPECT_TRUE(fs::exists(record));
        expect_no_work_files();
    }
}

// A release that drops files: those the record shows as installed and unchanged go, with the
// folders that leaves empty; the user's own files, and a dropped file the user changed, stay.
TEST_F(InstallCommandTest, RemovesWhatTheReleaseDroppedAndKeepsWhatTheUserMadeOrChanged) {
    seed({{"Vexlora.exe", 1000},
          {"old/gone.txt", 10},
          {"old/deeper/gone.bin", 20},
          {"edited.txt", 30},
          {"shared/stays.txt", 5},
          {"shared/dropped.txt", 6},
          {"plugins/p.dll", 40}});
    ASSERT_TRUE(install().result.has_value());
    const fs::path folder(folder_);
    std::ofstream(folder / "own.txt") << "the user's";
    std::ofstream(folder / "plugins" / "user.cfg") << "the user's too";
    std::ofstream(folder / "edited.txt") << "changed by the user";

    prefix_ = prefix_ + "next/";
    seed({{"Vexlora.exe", 1001}, {"shared/stays.txt", 5}, {"new.txt", 7}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|2|" + folder_ + "/Vexlora.exe");
    EXPECT_NE(run.out.find("Удалено файлов, которых больше нет в выпуске: 4\n"),
              std::string::npos)
        << run.out;
    const auto files = testing::installed_files(folder);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Vexlora.exe", "edited.txt", "new.txt", "own.txt",
                                               "plugins/user.cfg", "shared/stays.txt"}));
    EXPECT_EQ(files.at("edited.txt"), "changed by the user");
    EXPECT_FALSE(fs::exists(folder / "old"));
    expect_no_work_files();

    // The changed file left the record with the release that dropped it: never touched again.
    const InstallRun again = install();
    ASSERT_TRUE(again.result.has_value()) << again.result.error();
    EXPECT_EQ(again.out.find("Удалено"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(folder / "edited.txt"), "changed by the user");
}

// A run that changes nothing leaves the record as it is, not written again; one that installs a
// file again records its new time. A file the user changed keeps its earlier line either way.
TEST_F(InstallCommandTest, TheRecordIsWrittenOnlyWhenTheRunChangedTheFolder) {
    seed({{"Vexlora.exe", 1000}, {"data.bin", 20}});
    const struct {
        const char* name;
        std::function<void(const fs::path& folder)> change;
        bool rewritten;
    } cases[] = {
        {"nothing changed", [](const fs::path&) {}, false},
        {"a file edited in place, same size",
         [](const fs::path& folder) { std::ofstream(folder / "data.bin") << "twenty bytes again!!"; },
         false},
        // Fetched again, it gets its object's time once more: its line is as it was.
        {"a file deleted", [](const fs::path& folder) { fs::remove(folder / "data.bin"); }, false},
        // Last: the release keeps the file for the rows after it.
        {"a file added to the release", [&](const fs::path&) { seed({{"new/added.txt", 7}}); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        folder_ = (root_ / c.name).string();
        ASSERT_TRUE(install().result.has_value());
        const fs::path record = fs::path(folder_) / ".vexlora-record";
        const std::string before = read_file(record);
        const auto long_ago = fs::last_write_time(record) - std::chrono::hours(24 * 365);
        fs::last_write_time(record, long_ago);
        c.change(folder_);

        const InstallRun run = install();
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(fs::last_write_time(record) != long_ago, c.rewritten);
        EXPECT_EQ(read_file(record) != before, c.rewritten) << read_file(record);
    }
}

// A record that is not wholly one of ours (cut short, damaged, or of another format) is no error:
// the run goes on without it, removes nothing it cannot vouch for, and leaves a good record.
TEST_F(InstallCommandTest, ARecordThatCannotBeTrustedIsReplacedAndRemovesNothing) {
    const std::string release = prefix_;
    const struct {
        const char* name;
        std::string (*damage)(const std::string& good);
    } damages[] = {
        {"cut short", [](const std::string& good) { return good.substr(0, good.size() - 3); }},
        {"a damaged line", [](const std::string& good) { return good + "12\tnot a time\n"; }},
        {"another format",
         [](const std::string& good) { return "vexlora install record 2" + good.substr(24); }},
    };
    seed({{"a.txt", 10}, {"b.txt", 20}});
    prefix_ = release + "next/";
    seed({{"a.txt", 10}});
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        folder_ = (root_ / damage.name).string();
        prefix_ = release;
        ASSERT_TRUE(install().result.has_value());
        const fs::path record = fs::path(folder_) / ".vexlora-record";
        const std::string good = read_file(record);
        ASSERT_TRUE(good.starts_with("vexlora install record 1\n")) << good;
        std::ofstream(record, std::ios::binary) << damage.damage(good);

        prefix_ = release + "next/";
        const InstallRun run = install();
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(run.out.find("Удалено"), std::string::npos) << run.out;
        EXPECT_TRUE(fs::exists(fs::path(folder_) / "b.txt"));
        const std::string rewritten = read_file(record);
        EXPECT_TRUE(rewritten.starts_with("vexlora install record 1\n")) << rewritten;
        EXPECT_NE(rewritten.find("\ta.txt\n"), std::string::npos) << rewritten;
        EXPECT_EQ(rewritten.find("b.txt"), std::string::npos) << rewritten;
    }
}

// Every download is checked against the object's checksum or MD5 ETag while it streams; bytes
// that fail are fetched once more from the start (the row going back to 0 % first), and when they
// fail again the file fails, naming its key and the checks, and the installed copy stays as it
// was.
TEST_F(InstallCommandTest, InstallsOnlyTheBytesThatWerePublished) {
    int number = 0;
    for (const auto& c : testing::content_check_cases()) {
        SCOPED_TRACE(c.name);
        prefix_ = "Checked" + std::to_string(number++) + "/latest/";
        fs::remove_all(folder_);
        const auto objects = seed({{"engine.dll", testing::kCheckedObjectSize}});
        fs::create_directories(folder_);
        std::ofstream(fs::path(folder_) / "engine.dll", std::ios::binary) << "the old version";
        nlohmann::json rule = c.fault;
        rule["match"] = "engine.dll";
        server_->set_faults(nlohmann::json::array({rule}));
        static_cast<void>(server_->take_stats());

        const InstallRun run = install();
        const std::string key = prefix_ + "engine.dll";
        if (c.failed_checks.empty()) {
            ASSERT_TRUE(run.result.has_value()) << run.result.error();
            expect_installed(objects);
        } else {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error(), "Ошибка файла 1: содержимое файла " + key +
                                              " не совпадает с опубликованным (" + c.failed_checks +
                                              ")");
            EXPECT_EQ(read_file(fs::path(folder_) / "engine.dll"), "the old version");
        }
        const std::string overruled =
            fmt::format(fmt::runtime(messages::kChecksumOverruledWarning), "CRC64NVME", key);
        EXPECT_EQ(run.err, c.checksum_overruled ? overruled : "");
        expect_no_work_files();
        const auto stats = server_->take_stats();
        EXPECT_EQ(stats.at("objectRequests"), c.object_requests);
        for (const auto& request : stats.at("objectHeaders")) {
            EXPECT_EQ(request.at("checksumMode"), "ENABLED");
            EXPECT_TRUE(request.at("range").is_null());
        }
        // A file fetched again shows 0 % before the new body's first bytes.
        std::vector<std::pair<int, double>> row;
        for (const auto& transfer : transfer_events(run)) {
            for (const auto& download : transfer.at("downloads")) {
                row.emplace_back(download.at("percent"), download.at("downloadedMB"));
            }
        }
        int restarts = 0;
        for (std::size_t i = 1; i < row.size(); ++i) {
            if (row[i].first < row[i - 1].first) {
                ++restarts;
                EXPECT_EQ(row[i], std::make_pair(0, 0.0)) << i;
            }
        }
        EXPECT_EQ(restarts, c.object_requests - 1);
    }
}

// A partial file whose bytes are not the object's (of another origin under the same name) is
// continued, found wrong by its check and fetched again whole, never spliced.
TEST_F(InstallCommandTest, AContinuedFileThatIsNotTheObjectsStartsOver) {
    constexpr std::size_t size = testing::kCheckedObjectSize;
    const std::string content = testing::pattern_bytes(5, size);
    auto md5 = storage::crypto::Hasher::start(storage::crypto::HashAlgorithm::md5);
    ASSERT_TRUE(md5);
    md5->update(content);
    const std::string etag = "\"" + storage::crypto::to_hex(*std::move(*md5).finish()) + "\"";
    for (const std::size_t kept : {size / 2, size}) {
        SCOPED_TRACE(kept);
        prefix_ = "Spliced" + std::to_string(kept) + "/latest/";
        fs::remove_all(folder_);
        server_->put({{prefix_ + "data.pak", size, 5, std::nullopt}});
        const std::string target = (fs::path(folder_) / "data.pak").string();
        fs::create_directories(folder_);
        std::ofstream(partial_file_path(target, etag, size), std::ios::binary)
            << std::string(kept, 'x');
        static_cast<void>(server_->take_stats());

        const InstallRun run = install();
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(read_file(target), content);
        expect_no_work_files();
        const auto stats = server_->take_stats();
        const auto& requests = stats.at("objectHeaders");
        ASSERT_EQ(requests.size(), kept < size ? 2u : 1u);
        if (kept < size) {
            EXPECT_EQ(requests[0].at("range"), "bytes=" + std::to_string(kept) + "-");
        }
        EXPECT_TRUE(requests.back().at("range").is_null());
        EXPECT_EQ(stats.at("objectBytes"), size + size - kept);
    }
}

// Keys that would lead outside the folder or that Windows cannot hold are passed over on every
// platform, each named in a warning with the reason; the result counts only what was installed.
TEST_F(InstallCommandTest, NeverWritesOutsideTheInstallFolderAndSaysWhatItPassedOver) {
    // The test server keeps objects as files, so it cannot hold keys with "../" or "//"; those
    // are covered by the selection's own tests.
    const struct {
        const char* name;  // after the prefix
        std::string reason;
    } passed_over[] = {
        {"C:/x.dll", "путь ведёт за пределы папки установки"},
        {"a\\..\\..\\x.dll", "путь ведёт за пределы папки установки"},
        {"b/..\\..\\y.dll", "путь ведёт за пределы папки установки"},
        {"Con.txt", "имя «Con.txt» Windows оставляет за устройством"},
        {"dir./f.txt", "имя «dir.» оканчивается точкой или пробелом, Windows его не сохранит"},
        {"what?.txt", "имя «what?.txt» содержит символ, недопустимый в Windows (?)"},
        {"tab\t.txt", "имя «tab?.txt» содержит символ, недопустимый в Windows (U+0009)"},
        {"x.vexlora-tmp", "имя совпадает с рабочими файлами установщика (.vexlora-tmp)"},
    };
    std::vector<std::pair<std::string, std::size_t>> files = {{"ok.txt", 4}};
    std::set<std::string> warnings;
    for (const auto& key : passed_over) {
        files.emplace_back(key.name, 4);
        std::string shown = prefix_ + key.name;
        std::ranges::replace(shown, '\t', '?');
        warnings.insert("Предупреждение: ключ " + shown + " пропущен: " + key.reason);
    }
    seed(files);
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|1|");
    // All were listed; all but one were passed over, each with a line of its own.
    EXPECT_EQ(run.app->events()[3].payload,
              R"({"percent":18,"message":"Найдено 9 файлов для синхронизации"})");
    std::set<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
        EXPECT_TRUE(lines.insert(line).second) << line;
    }
    EXPECT_EQ(lines, warnings);
    std::set<std::string> written;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
        if (entry.is_regular_file()) {
            written.insert(fs::relative(entry.path(), root_).string());
        }
    }
    EXPECT_EQ(written, (std::set<std::string>{"Vexlora/.vexlora-record", "Vexlora/ok.txt"}));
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
    EXPECT_EQ(run.result.error(), "Ошибка файла 2: Ошибка загрузки файла " + prefix_ +
                                      "f2.bin: service error\n" + messages::kAccessRefused);
    // The slow last file had arrived before the failure was reported.
    expect_received_not_installed({objects[0], objects[2], objects[3], objects[5]});
    const auto percents = run.app->percents();
    EXPECT_EQ(percents.back(), 90);
    EXPECT_EQ(std::ranges::count(percents, 95), 0);
}

TEST_F(InstallCommandTest, ACutBodyContinuesInTheSameRunWithoutGoingBack) {
    constexpr std::size_t size = 700 * 1024;
    constexpr std::size_t cut = 400 * 1024;
    const auto objects = seed({{"big.bin", size}});
    server_->set_faults({{{"match", "big.bin"}, {"action", "cut"}, {"after", cut}, {"times", 1}}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    expect_no_work_files();

    // Every byte that arrived before the cut was kept; the rest came in a second request from
    // there on, for the same version of the object.
    const std::size_t kept = cut;
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size);
    const auto& requests = stats.at("objectHeaders");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].at("range").is_null());
    EXPECT_TRUE(requests[0].at("ifMatch").is_null());
    EXPECT_EQ(requests[1].at("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_TRUE(requests[1].at("ifMatch").get<std::string>().starts_with('"'));

    int previous_percent = 0;
    double previous_mb = 0.0;
    for (const auto& transfer : transfer_events(run)) {
        for (const auto& row : transfer.at("downloads")) {
            EXPECT_GE(row.at("percent").get<int>(), previous_percent) << transfer.dump();
            previous_percent = row.at("percent");
        }
        EXPECT_GE(transfer.at("downloadedMB").get<double>(), previous_mb) << transfer.dump();
        previous_mb = transfer.at("downloadedMB");
    }
    EXPECT_EQ(previous_percent, 100);
}

TEST_F(InstallCommandTest, ABodyThatKeepsBreakingKeepsTheOldFileAndTheNextRunContinuesIt) {
    constexpr std::size_t size = 3 * 1024 * 1024;
    const auto objects = seed({{"engine.dll", size}});
    const fs::path target = fs::path(folder_) / "engine.dll";
    fs::create_directories(folder_);
    std::ofstream(target, std::ios::binary) << "the old version";

    // The first answer breaks after one chunk and a half, all of which is kept; every later one
    // breaks before its first byte, until the run stops waiting.
    server_->set_faults(
        {{{"match", "engine.dll"}, {"action", "cut"}, {"after", storage::kChunkSize * 3 / 2},
          {"times", 1}},
         {{"match", "engine.dll"}, {"action", "cut"}, {"after", 0}}});
    const InstallRun broken = install(impatient(settings(server_->proxy_endpoint())), folder_);
    ASSERT_FALSE(broken.result.has_value());
    // The last answer broke before its body began.
    EXPECT_EQ(broken.result.error(), "Ошибка файла 1: Ошибка загрузки файла " + prefix_ +
                                         "engine.dll: dispatch failure\n" +
                                         messages::kCheckConnection);
    EXPECT_EQ(read_file(target), "the old version");
    const std::size_t kept = storage::kChunkSize * 3 / 2;
    const auto attempts = server_->take_stats().at("objectHeaders");
    ASSERT_GE(attempts.size(), 3u) << attempts.dump();
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_EQ(attempts[i].at("range"), "bytes=" + std::to_string(kept) + "-");
    }

    server_->set_faults(nlohmann::json::array());
    const InstallRun repaired = install();
    ASSERT_TRUE(repaired.result.has_value()) << repaired.result.error();
    expect_installed(objects);
    expect_no_work_files();
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size - kept);
    EXPECT_EQ(stats.at("objectHeaders")[0].at("range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_FALSE(stats.at("objectHeaders")[0].at("ifMatch").is_null());
    // The page is told from the first event that part of the file is there already.
    const auto first = transfer_events(repaired).front();
    EXPECT_EQ(first.at("downloadedMB").get<double>(), static_cast<double>(kept) / (1024 * 1024));
    EXPECT_EQ(first.at("downloads")[0].at("percent"), kept * 100 / size);
}

// The Range headers of the object requests for `key` that asked for a range, as [first, last]
// byte pairs, in the order of their first bytes; every one asked for the listed version by
// If-Match.
std::vector<std::pair<std::uint64_t, std::uint64_t>> asked_ranges(const nlohmann::json& stats,
                                                                   const std::string& key) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const auto& request : stats.at("objectHeaders")) {
        const auto range = request.at("range");
        if (!request.at("key").get<std::string>().ends_with(key) || !range.is_string()) {
            continue;
        }
        EXPECT_TRUE(request.at("ifMatch").is_string()) << request.dump();
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        EXPECT_EQ(std::sscanf(range.get<std::string>().c_str(), "bytes=%lu-%lu", &first, &last), 2)
            << range;
        ranges.emplace_back(first, last);
    }
    std::ranges::sort(ranges);
    return ranges;
}

// A file from the cutoff on comes in parts, four at a time at most and never more than four
// transfers in all; a part whose body breaks is continued on its own from where it broke.
TEST_F(InstallCommandTest, ALargeFileComesInPartsAndABrokenPartContinuesOnItsOwn) {
    constexpr std::size_t size = 6 * 1024 * 1024 + 1000;
    constexpr std::size_t cut = 100 * 1024;
    const auto objects = seed({{"data.pak", size}, {"small.txt", 5000}});
    // The first four requests for the large file wait until four downloads run at once; the
    // fifth breaks.
    server_->set_faults(
        {{{"match", "data.pak"}, {"action", "stall"}, {"after", 1024}, {"ms", 10000},
          {"inFlight", 4}, {"times", 4}},
         {{"match", "data.pak"}, {"action", "cut"}, {"after", cut}, {"times", 1}}});
    auto storage = settings(server_->proxy_endpoint());
    storage.parts_from_mib = "1";
    const InstallRun run = install(storage, folder_);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    expect_no_work_files();

    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size + 5000);  // no byte twice
    EXPECT_EQ(stats.at("maxInFlight"), 4);
    // The parts tile the file; one was asked for again from where its body broke to its end.
    const auto ranges = asked_ranges(stats, "data.pak");
    ASSERT_GT(ranges.size(), 5u);
    EXPECT_EQ(ranges.size() + 1, stats.at("objectRequests"));  // each but small.txt's a range
    std::uint64_t next = 0;
    int continued = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].first, next);
        next = ranges[i].second + 1;
        if (i + 1 < ranges.size() && ranges[i + 1].first < next) {
            ++i;
            EXPECT_EQ(ranges[i].first, ranges[i - 1].first + cut);
            EXPECT_EQ(ranges[i].second, ranges[i - 1].second);
            ++continued;
        }
    }
    EXPECT_EQ(next, size);
    EXPECT_EQ(continued, 1);

    // One row for the large file, in the slot of the transfer that started it, with the bytes of
    // all its parts; the other transfers' slots show no row meanwhile.
    std::set<int> slots;
    double previous_mb = 0.0;
    int rows_shown = 0;
    for (const auto& transfer : transfer_events(run)) {
        for (const auto& row : transfer.at("downloads")) {
            if (row.at("fileName") == "data.pak") {
                slots.insert(row.at("threadId").get<int>());
                EXPECT_GE(row.at("downloadedMB").get<double>(), previous_mb);
                previous_mb = row.at("downloadedMB");
                ++rows_shown;
            }
        }
    }
    EXPECT_EQ(slots.size(), 1u);
    EXPECT_GT(rows_shown, 0);
    EXPECT_EQ(previous_mb, static_cast<double>(size) / (1024 * 1024));
}

// Parts kept from an earlier run are checked with the rest: one wrong byte in them has the file
// fetched again from its first byte, in one stream. A store that answers a Range with the whole
// object gets the file in one stream too.
TEST_F(InstallCommandTest, PartsThatFailTheCheckOrAStoreWithoutRangesFetchTheFileInOneStream) {
    constexpr std::size_t size = 3 * 1024 * 1024;
    auto storage = settings(server_->proxy_endpoint());
    storage.parts_from_mib = "1";
    const struct {
        const char* name;
        bool wrong_kept_byte;
    } cases[] = {{"a wrong byte in a kept part", true}, {"a store without ranges", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefix_ = std::string(c.wrong_kept_byte ? "WrongByte" : "NoRanges") + "/latest/";
        storage.release_prefix = prefix_;
        fs::remove_all(folder_);
        const auto objects = seed({{"data.pak", size}});
        if (c.wrong_kept_byte) {
            // A first run gets four parts, then is refused the rest; its parts stay.
            server_->set_faults(
                {{{"match", "data.pak"}, {"action", "stall"}, {"after", 0}, {"ms", 0}, {"times", 4}},
                 {{"match", "data.pak"}, {"action", "status"}, {"status", 403},
                  {"code", "AccessDenied"}}});
            const InstallRun refused = install(storage, folder_);
            ASSERT_FALSE(refused.result.has_value());
            const auto kept = work_files();
            ASSERT_EQ(kept.size(), 2u);  // the partial file and its parts' work file
            const std::string partial =
                kept[0].find(".parts.") == std::string::npos ? kept[0] : kept[1];
            std::fstream file(partial, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(10);
            file.put(static_cast<char>(testing::pattern_bytes(objects[0].seed, 11)[10] ^ 1));
            file.close();
            static_cast<void>(server_->take_stats());
            server_->set_faults(nlohmann::json::array());
        } else {
            server_->set_faults({{{"match", "data.pak"}, {"action", "ignorerange"}}});
        }
        const InstallRun run = install(storage, folder_);
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        expect_installed(objects);
        expect_no_work_files();
        const auto stats = server_->take_stats();
        const auto& requests = stats.at("objectHeaders");
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.back().at("range").is_null()) << requests.back().dump();
        if (c.wrong_kept_byte) {
            // The parts not kept, then the whole file once more.
            std::uint64_t missing = 0;
            for (const auto& [first, last] : asked_ranges(stats, "data.pak")) {
                missing += last - first + 1;
            }
            EXPECT_GT(missing, 0u);
            EXPECT_LT(missing, size);
            EXPECT_EQ(stats.at("objectBytes"), missing + size);
        }
    }
}

// A run that fails while a part is arriving keeps what the part holds: the next asks that part
// only for the rest.
TEST_F(InstallCommandTest, TheNextRunContinuesAPartWhereTheFailedRunLeftIt) {
    constexpr std::size_t size = 20 * 1024 * 1024;
    constexpr std::size_t cut = 1536 * 1024;
    const auto objects = seed({{"data.pak", size}});
    auto storage = settings(server_->proxy_endpoint());
    storage.parts_from_mib = "16";
    server_->set_faults(
        {{{"match", "data.pak"}, {"action", "cut"}, {"after", cut}, {"times", 1}},
         {{"match", "data.pak"}, {"action", "status"}, {"status", 403}, {"code", "AccessDenied"}}});
    ASSERT_FALSE(install(storage, folder_).result.has_value());
    server_->set_faults(nlohmann::json::array());
    static_cast<void>(server_->take_stats());
    const InstallRun run = install(storage, folder_);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    expect_no_work_files();
    EXPECT_EQ(server_->take_stats().at("objectBytes"), size - cut);
}

// A file that the record shows as installed from an object with another MD5 ETag holds other
// bytes: it is fetched without being read first.
TEST_F(InstallCommandTest, AFileTheRecordShowsAsAnotherVersionIsNotReadBeforeItIsFetched) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    seed({{"data.pak", size}});
    ASSERT_TRUE(install().result.has_value());
    server_->put({{prefix_ + "data.pak", size, 77, std::nullopt}});
    static_cast<void>(server_->take_stats());
    server_->set_faults({{{"match", "/"},
                          {"action", "relist"},
                          {"key", "data.pak"},
                          {"lastModified", "2031-05-04T03:02:01.250Z"}}});
    // The bytes this process reads from files (sockets are not counted).
    const auto bytes_read = [] {
        std::ifstream io("/proc/self/io");
        std::string name;
        std::uint64_t value = 0;
        while (io >> name >> value) {
            if (name == "rchar:") {
                return value;
            }
        }
        return std::uint64_t{0};
    };
    const std::uint64_t before = bytes_read();
    const InstallRun run = install();
    const std::uint64_t read = bytes_read() - before;
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(read_file(fs::path(folder_) / "data.pak"), testing::pattern_bytes(77, size));
    EXPECT_EQ(server_->take_stats().at("objectBytes"), size);
    EXPECT_LT(read, size / 4);
}

// A body that falls silent keeps what arrived, even less than a chunk, and is continued from
// there; one that keeps falling silent, bringing a byte now and then, ends its file once the
// store has been waited for long enough, and so does an answer that never begins.
TEST_F(InstallCommandTest, ASilentBodyIsContinuedAndEndsWhenItStaysSilent) {
    // Long enough for curl to tell a silence after a burst of bytes (its speed is an average);
    // short where no burst comes first.
    constexpr auto kLongWait = std::chrono::seconds(8);
    constexpr auto kShortWait = std::chrono::seconds(5);
    const std::string kGiveUp = std::string("\n") + messages::kCheckConnection;
    const struct {
        const char* name;
        std::size_t size;
        std::size_t silent_after;  // bytes of each answer before it falls silent
        std::optional<int> times;  // answers that fall silent; all when unset
        std::optional<std::string> error;  // nothing when the run succeeds
        // The Range of each request after the first; when the run fails, the requests go on
        // in the same way until it gives up.
        std::vector<std::size_t> continued_from;
        std::chrono::seconds wait;
    } cases[] = {
        {"once, before a whole chunk arrived", 300'000, 50'000, 1, std::nullopt, {50'000},
         kLongWait},
        {"halfway, every time", 100'000, 50'000, std::nullopt, std::nullopt, {50'000}, kLongWait},
        // One byte keeps curl's average speed (over several seconds) below its limit at once.
        {"after each byte", 100'000, 1, std::nullopt,
         "Ошибка файла 1: Ошибка чтения данных: streaming error" + kGiveUp, {1}, kShortWait},
        // No response head at all: none of the requests is a continuation.
        {"before the answer, every time", 100'000, 0, std::nullopt,
         "Ошибка файла 1: Ошибка загрузки файла Silent-before the answer, every "
         "time/latest/engine.dll: request has timed out" + kGiveUp,
         {0}, kShortWait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        prefix_ = std::string("Silent-") + c.name + "/latest/";
        const auto objects = seed({{"engine.dll", c.size}});
        const fs::path target = fs::path(folder_) / "engine.dll";
        fs::create_directories(folder_);
        std::ofstream(target, std::ios::binary) << "the old version";
        nlohmann::json rule = {{"match", "engine.dll"},
                               {"action", "stall"},
                               {"after", c.silent_after},
                               {"ms", 15000}};
        if (c.times) {
            rule["times"] = *c.times;
        }
        server_->set_faults(nlohmann::json::array({rule}));
        static_cast<void>(server_->take_stats());
        StorageSettings quick = impatient(settings(server_->proxy_endpoint()), c.wait);
        quick.idle_timeout = std::chrono::milliseconds(500);

        const auto started = std::chrono::steady_clock::now();
        const InstallRun run = install(quick, folder_);
        const auto took = std::chrono::steady_clock::now() - started;
        const auto stats = server_->take_stats();
        const auto& requests = stats.at("objectHeaders");
        if (c.error) {
            ASSERT_GT(requests.size(), c.continued_from.size()) << requests.dump();
        } else {
            ASSERT_EQ(requests.size(), c.continued_from.size() + 1) << requests.dump();
        }
        EXPECT_TRUE(requests[0].at("range").is_null());
        for (std::size_t i = 1; i < requests.size(); ++i) {
            const std::size_t from = i <= c.continued_from.size() ? c.continued_from[i - 1]
                                                                  : i * c.silent_after;
            const auto& range = requests[i].at("range");
            if (from == 0) {
                EXPECT_TRUE(range.is_null()) << range;
            } else {
                EXPECT_EQ(range, "bytes=" + std::to_string(from) + "-");
            }
        }
        if (!c.error) {
            ASSERT_TRUE(run.result.has_value()) << run.result.error();
            expect_installed(objects);
            // Nothing that arrived was asked for again.
            EXPECT_EQ(stats.at("objectBytes"), c.size);
            expect_no_work_files();
        } else {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error(), *c.error);
            EXPECT_EQ(read_file(target), "the old version");
            // It gave up about when its wait was over: not at once, not after the silence ended.
            EXPECT_GE(took, c.wait);
            EXPECT_LT(took, c.wait + std::chrono::seconds(6));
        }
    }
}

// The network goes away in the middle of a large file and comes back ten seconds later: the file
// waits for it, the page is told every second meanwhile how long it will still wait, and the
// file goes on from where it stopped, no byte served twice.
TEST_F(InstallCommandTest, ANetworkDropIsWaitedThroughAndFetchesOnlyWhatIsMissing) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    constexpr std::size_t before_drop = 1024 * 1024;
    constexpr int wait_seconds = 30;
    const auto objects = seed({{"big.bin", size}});
    server_->set_faults({{{"match", "big.bin"},
                          {"action", "drop"},
                          {"after", before_drop},
                          {"ms", 10'000},
                          {"times", 1}}});
    const InstallRun run = install(
        impatient(settings(server_->proxy_endpoint()), std::chrono::seconds(wait_seconds)),
        folder_);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    expect_no_work_files();

    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size);
    const auto& requests = stats.at("objectHeaders");
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    EXPECT_EQ(requests[1].at("range"), "bytes=" + std::to_string(before_drop) + "-");

    // From five seconds of silence on, until the bytes came back: at least one event a second,
    // counting down.
    std::vector<int> seconds_left;
    for (const auto& transfer : transfer_events(run)) {
        if (transfer.contains("retrySecondsLeft")) {
            seconds_left.push_back(transfer.at("retrySecondsLeft"));
            EXPECT_EQ(transfer.at("downloadedMB").get<double>(),
                      static_cast<double>(before_drop) / (1024 * 1024))
                << transfer.dump();
        }
    }
    const auto shown = ::testing::PrintToString(seconds_left);
    ASSERT_GE(seconds_left.size(), 4u) << shown;
    EXPECT_TRUE(std::ranges::is_sorted(seconds_left, std::greater<>())) << shown;
    EXPECT_LE(seconds_left.front(), wait_seconds - 5) << shown;
    // The bytes came back before the wait was over (retries back off, so some seconds after the
    // outage ended).
    EXPECT_GT(seconds_left.back(), 0) << shown;
    EXPECT_FALSE(transfer_events(run).back().contains("retrySecondsLeft"));
}

// A drop that lasts longer than the store is waited for fails the run with what to do; what
// arrived stays, and the next run fetches only the rest.
TEST_F(InstallCommandTest, ADropLongerThanTheWaitFailsSayingWhatToDoAndKeepsWhatArrived) {
    constexpr std::size_t size = 1024 * 1024;
    constexpr std::size_t before_drop = 256 * 1024;
    constexpr auto outage = std::chrono::milliseconds(6'000);
    const auto objects = seed({{"big.bin", size}});
    server_->set_faults({{{"match", "big.bin"},
                          {"action", "drop"},
                          {"after", before_drop},
                          {"ms", outage.count()},
                          {"times", 1}}});
    const auto started = std::chrono::steady_clock::now();
    const InstallRun failed = install(impatient(settings(server_->proxy_endpoint())), folder_);
    ASSERT_FALSE(failed.result.has_value());
    EXPECT_EQ(failed.result.error(), "Ошибка файла 1: Ошибка загрузки файла " + prefix_ +
                                         "big.bin: dispatch failure\n" +
                                         messages::kCheckConnection);
    EXPECT_LT(std::chrono::steady_clock::now() - started, outage);

    // The store is back once the outage is over.
    std::this_thread::sleep_until(started + outage + std::chrono::milliseconds(500));
    static_cast<void>(server_->take_stats());
    const InstallRun again = install();
    ASSERT_TRUE(again.result.has_value()) << again.result.error();
    expect_installed(objects);
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size - before_drop);
    EXPECT_EQ(stats.at("objectHeaders")[0].at("range"),
              "bytes=" + std::to_string(before_drop) + "-");
}

// A store that refuses connections is tried again, with backoff, until it is waited for no more.
TEST_F(InstallCommandTest, ARefusedConnectionIsRetriedUntilTheWaitIsOver) {
    const auto objects = seed({{"a.bin", 1000}});
    const struct {
        const char* name;
        std::chrono::milliseconds outage;
        std::chrono::milliseconds wait;
        std::optional<std::string> error;  // nothing when the run succeeds
    } cases[] = {
        {"shorter than the wait", std::chrono::milliseconds(2'500), std::chrono::seconds(15),
         std::nullopt},
        {"longer than the wait", std::chrono::milliseconds(5'000), std::chrono::seconds(2),
         std::string("Ошибка получения списка файлов: dispatch failure\n") +
             messages::kCheckConnection},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        const auto started = std::chrono::steady_clock::now();
        server_->start_outage(static_cast<int>(c.outage.count()));
        const InstallRun run = install(impatient(settings(server_->proxy_endpoint()), c.wait),
                                       folder_);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.error) {
            ASSERT_FALSE(run.result.has_value());
            EXPECT_EQ(run.result.error(), *c.error);
            EXPECT_GE(took, c.wait);
            EXPECT_LT(took, c.outage);
            // The cause is told once, when the run gives up.
            EXPECT_TRUE(run.err.starts_with("⚠️ Нет ответа хранилища: ")) << run.err;
            EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
            std::this_thread::sleep_until(started + c.outage + std::chrono::milliseconds(500));
        } else {
            ASSERT_TRUE(run.result.has_value()) << run.result.error();
            expect_installed(objects);
            EXPECT_GE(took, c.outage - std::chrono::milliseconds(500));
            EXPECT_EQ(run.err, "");
        }
    }
}

// On a slow link the rows move while bytes arrive, not only at each whole chunk.
TEST_F(InstallCommandTest, ARowReportsAsItsBytesArriveOnASlowLink) {
    constexpr std::size_t size = 100 * 1000;  // less than one chunk: 2.5 s at 40 kB/s
    const auto objects = seed({{"slow.bin", size}});
    server_->set_faults({{{"match", "slow.bin"}, {"action", "slow"}, {"bytesPerSecond", 40'000}}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    std::set<int> shown;
    for (const auto& transfer : transfer_events(run)) {
        for (const auto& row : transfer.at("downloads")) {
            const int percent = row.at("percent");
            if (percent > 0 && percent < 100) {
                shown.insert(percent);
            }
        }
    }
    // Every quarter of a second: about ten figures between 0 and 100.
    EXPECT_GE(shown.size(), 4u) << ::testing::PrintToString(shown);
}

TEST_F(InstallCommandTest, AServerIgnoringRangesRestartsTheFileCleanly) {
    constexpr std::size_t size = 700 * 1024;
    const auto objects = seed({{"big.bin", size}});
    server_->set_faults(
        {{{"match", "big.bin"}, {"action", "cut"}, {"after", 400 * 1024}, {"times", 1}},
         {{"match", "big.bin"}, {"action", "ignorerange"}}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    expect_installed(objects);
    expect_no_work_files();
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectRequests"), 2);
    EXPECT_EQ(stats.at("objectBytes"), 400 * 1024 + size);
    // The restart is the one time the row goes back.
    int drops = 0;
    int previous_percent = 0;
    for (const auto& transfer : transfer_events(run)) {
        for (const auto& row : transfer.at("downloads")) {
            drops += row.at("percent").get<int>() < previous_percent ? 1 : 0;
            previous_percent = row.at("percent");
        }
    }
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(previous_percent, 100);
}

// A store that ignores If-Match answers a continuation with another version's bytes; they are
// never appended to this version's.
TEST_F(InstallCommandTest, AContinuationOfAnotherVersionIsNeverAppended) {
    constexpr std::size_t size = 700 * 1024;
    seed({{"big.bin", size}});
    server_->set_faults(
        {{{"match", "big.bin"}, {"action", "cut"}, {"after", 400 * 1024}, {"times", 1}},
         {{"match", "big.bin"}, {"action", "ignoreifmatch"}, {"etag", "\"another-version\""}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "Ошибка файла 1: Ошибка загрузки файла " + prefix_ +
                                      "big.bin: файл изменился в хранилище во время загрузки, "
                                      "запустите установку ещё раз");
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "big.bin"));
    const auto stats = server_->take_stats();
    ASSERT_EQ(stats.at("objectRequests"), 2);
    EXPECT_EQ(stats.at("objectHeaders")[1].at("range"),
              "bytes=" + std::to_string(400 * 1024) + "-");
    // What the partial file holds is still only the first answer's bytes.
    for (const auto& partial : work_files()) {
        if (!partial.ends_with(".install.vexlora-tmp")) {
            EXPECT_EQ(fs::file_size(partial), 400u * 1024) << partial;
        }
    }
}

// An empty object sent without Content-Length is an empty file, not a body cut short.
TEST_F(InstallCommandTest, AnEmptyObjectWithoutLengthInstalls) {
    const auto objects = seed({{"empty.dat", 0}, {"other.dat", 5}});
    server_->set_faults({{{"match", "empty.dat"}, {"action", "nolength"}}});
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|2|");
    expect_installed(objects);
}

TEST_F(InstallCommandTest, AReplacedObjectDiscardsItsPartialBody) {
    constexpr std::size_t size = 3 * 1024 * 1024;
    for (const std::size_t new_size : {size, size + 1000}) {
        SCOPED_TRACE(new_size);
        fs::remove_all(folder_);
        prefix_ = "Replaced" + std::to_string(new_size) + "/latest/";
        seed({{"data.pak", size}});
        server_->set_faults({{{"match", "data.pak"},
                              {"action", "cut"},
                              {"after", storage::kChunkSize * 3 / 2},
                              {"times", 1}},
                             {{"match", "data.pak"}, {"action", "cut"}, {"after", 0}}});
        ASSERT_FALSE(install(impatient(settings(server_->proxy_endpoint())), folder_)
                         .result.has_value());
        EXPECT_EQ(work_files().size(), 1u);

        server_->put({{prefix_ + "data.pak", new_size, 77, std::nullopt}});
        server_->set_faults(nlohmann::json::array());
        static_cast<void>(server_->take_stats());
        const InstallRun run = install();
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(read_file(fs::path(folder_) / "data.pak"), testing::pattern_bytes(77, new_size));
        expect_no_work_files();
        const auto stats = server_->take_stats();
        EXPECT_EQ(stats.at("objectBytes"), new_size);
        EXPECT_TRUE(stats.at("objectHeaders")[0].at("range").is_null());
    }
}

TEST_F(InstallCommandTest, AnObjectChangedDuringTheRunFailsTheFileClearly) {
    const auto objects = seed({{"old.bin", 10}, {"moving.bin", 600 * 1024}});
    // The listing names a version the store no longer has; the first answer breaks.
    server_->set_faults(
        {{{"match", "/"}, {"action", "relist"}, {"key", "moving.bin"}, {"etag", "\"0000\""}},
         {{"match", "moving.bin"}, {"action", "cut"}, {"after", 300 * 1024}, {"times", 1}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "Ошибка файла 1: Ошибка загрузки файла " + prefix_ +
                  "moving.bin: файл изменился в хранилище во время загрузки, запустите "
                  "установку ещё раз");
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "moving.bin"));
    expect_received_not_installed({objects[0]});
}

// Keys that name a file by another spelling of its path are fetched by the key as listed and
// installed at the path the folder's inventory finds, so the next run fetches nothing.
TEST_F(InstallCommandTest, KeysWithOtherSpellingsOfAPathAreInstalledOnce) {
    const struct {
        const char* name;
        std::string listed_as;  // the key as the listing shows it, after the prefix
        bool stored_as_listed;  // else the store holds sub/fine.txt and only lists it otherwise
    } cases[] = {
        {"dot segment", "sub/./fine.txt", false},
        {"empty segment", "sub//fine.txt", false},
        {"backslash", "sub\\fine.txt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        prefix_ = std::string("Spelling-") + c.name + "/latest/";
        seed({{c.stored_as_listed ? c.listed_as : "sub/fine.txt", 100}, {"plain.txt", 10}});
        server_->set_faults(nlohmann::json::array());
        if (!c.stored_as_listed) {
            server_->set_faults({{{"match", "/"},
                                  {"action", "relist"},
                                  {"key", "sub/fine.txt"},
                                  {"as", prefix_ + c.listed_as}}});
        }
        static_cast<void>(server_->take_stats());
        const InstallRun first = install();
        ASSERT_TRUE(first.result.has_value()) << first.result.error();
        EXPECT_EQ(*first.result, "Приложение успешно установлено!|2|");
        EXPECT_EQ(read_file(fs::path(folder_) / "sub" / "fine.txt"),
                  testing::pattern_bytes(1, 100));
        std::set<std::string> keys;
        const auto requests = server_->take_stats().at("objectHeaders");
        for (const auto& request : requests) {
            keys.insert(request.at("key").get<std::string>());
        }
        EXPECT_TRUE(keys.contains("/" + prefix_ + c.listed_as)) << nlohmann::json(keys).dump();

        const InstallRun second = install();
        ASSERT_TRUE(second.result.has_value()) << second.result.error();
        EXPECT_EQ(*second.result, "Приложение успешно установлено!|0|");
        EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
    }
}

TEST_F(InstallCommandTest, TenInstallationsAtOnceAllAnswer) {
    constexpr int kCalls = 10;
    seed({{"a.bin", 1000}, {"b.bin", 2000}, {"c.bin", 3000}});
    // Each call waits on its downloads long enough that all ten are waiting at once.
    server_->set_faults({{{"match", "a.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 200}}});
    const StorageSettings storage = settings(server_->proxy_endpoint());
    std::atomic<int> answered{0};
    std::vector<tasks::JoinHandle<std::expected<std::string, std::string>>> calls;
    std::vector<std::shared_ptr<testing::RecordingApp>> apps;
    for (int call = 0; call < kCalls; ++call) {
        apps.push_back(std::make_shared<testing::RecordingApp>());
        const std::string folder = (root_ / ("Vexlora-" + std::to_string(call))).string();
        calls.push_back(runtime_.spawn([this, storage, folder, app = apps.back(), &answered] {
            const InstallServices services{std::make_shared<app::PageProgress>(app), &runtime_,
                                           storage, stdout, stderr};
            auto result = install_application(services, folder);
            ++answered;
            return result;
        }));
    }
    ASSERT_LT(kCalls, static_cast<int>(runtime_.worker_count()) + 3);
    if (!testing::eventually([&] { return answered == kCalls; })) {
        // The runtime's workers are stuck for good and could never be shut down.
        ADD_FAILURE() << answered << " of " << kCalls << " installations answered";
        std::fflush(stdout);
        std::_Exit(1);
    }
    for (const auto& outcome : tasks::join_all(calls)) {
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->value_or(outcome->error()), "Приложение успешно установлено!|3|");
    }
}

TEST_F(InstallCommandTest, AFolderThatCannotBeMadeEndsTheRunOnlyAfterTheStartedDownloads) {
    const auto objects = seed({{"a-first.bin", 200 * 1024}, {"blocked/second.bin", 10}});
    fs::create_directories(folder_);
    std::ofstream(fs::path(folder_) / "blocked") << "a file where a folder should be";
    server_->set_faults(
        {{{"match", "a-first.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 300}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "Не удалось создать директорию " + folder_ + "/blocked: File exists (os error 17)");
    // The started download had ended, and had said so, before the answer came.
    const auto events_at_answer = run.app->events().size();
    const auto transfers = transfer_events(run);
    ASSERT_FALSE(transfers.empty());
    EXPECT_EQ(transfers.back().at("downloads"), nlohmann::json::array());
    expect_received_not_installed({objects[0]});
    EXPECT_EQ(run.app->events().size(), events_at_answer);
}

TEST_F(InstallCommandTest, ABodyLongerThanListedNeverShowsMoreThanAHundredPercent) {
    constexpr std::size_t size = 600 * 1024;
    seed({{"grown.bin", size}});
    // The listing says a third of what comes, and the answer carries no length.
    server_->set_faults(
        {{{"match", "/"}, {"action", "relist"}, {"key", "grown.bin"}, {"size", size / 3}},
         {{"match", "grown.bin"}, {"action", "nolength"}}});
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "Ошибка файла 1: Ошибка чтения данных: данных больше ожидаемых " +
                                      std::to_string(size / 3) + " байт");
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "grown.bin"));
    for (const auto& transfer : transfer_events(run)) {
        for (const auto& row : transfer.at("downloads")) {
            EXPECT_LE(row.at("percent").get<int>(), 100) << transfer.dump();
        }
    }
}

TEST_F(InstallCommandTest, ASecondInstallationIntoTheSameFolderFailsAtOnce) {
    seed({{"a.bin", 10}});
    fs::create_directories(folder_);
    const auto held = platform::FileLock::try_acquire(lock_file_path(folder_));
    ASSERT_TRUE(held.has_value() && held->has_value());
    const InstallRun run = install();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(),
              "В эту папку уже идёт другая установка, дождитесь её окончания: " + folder_);
    EXPECT_EQ(run.app->percents(), (std::vector<int>{5, 10}));
    EXPECT_EQ(server_->take_stats().at("listRequests"), 0);
    EXPECT_FALSE(fs::exists(fs::path(folder_) / "a.bin"));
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
         std::string("Ошибка получения списка файлов: service error\n") + messages::kAccessRefused,
         {5, 10, 15}},
        {"closed port",
         impatient(settings("http://s3.localhost:1")),
         folder_,
         std::string("Ошибка получения списка файлов: dispatch failure\n") +
             messages::kCheckConnection,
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

TEST_P(InstallTransportTest, RetriesPassingServerTroubleButNotRefusals) {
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
    EXPECT_EQ(run.result.error(), "Ошибка файла 2: Ошибка загрузки файла " + prefix_ +
                                      "denied.bin: service error\n" + messages::kAccessRefused);
    expect_received_not_installed({objects[0], objects[1]});
    // busy: 2 refusals and a success; gateway: a broken answer and a success; denied: once.
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 3 + 2 + 1);
}

TEST_F(InstallCommandTest, AListingThatWouldNeverEndFails) {
    seed({{"a.bin", 1}, {"b.bin", 2}});
    const struct {
        const char* name;
        nlohmann::json rule;
        int requests;
    } cases[] = {
        {"truncated without a token", {{"match", "/"}, {"action", "untokened"}}, 1},
        {"the same token again",
         {{"match", "/"}, {"action", "retoken"}, {"token", "again"}, {"times", 5}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->set_faults(nlohmann::json::array({c.rule}));
        static_cast<void>(server_->take_stats());
        const InstallRun run = install();
        ASSERT_FALSE(run.result.has_value());
        // Going on would install part of the release and call it done.
        EXPECT_EQ(run.result.error(), "Ошибка получения списка файлов: response error");
        EXPECT_EQ(server_->take_stats().at("listRequests"), c.requests);
        EXPECT_FALSE(fs::exists(fs::path(folder_) / "a.bin"));
    }
}

// A listing page may hold no key, and pages need not come in key order: what counts is that
// each truncated page hands out a new token.
TEST_F(InstallCommandTest, FollowsListingsAsStoresSendThem) {
    const struct {
        const char* name;
        nlohmann::json pages;
    } cases[] = {
        {"an empty page between two", {{"a.bin"}, nlohmann::json::array(), {"b.bin"}}},
        {"keys out of order", {{"b.bin"}, {"a.bin"}}},
        // The same object, not two keys for one file.
        {"a key listed again", {{"a.bin"}, {"a.bin", "b.bin"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prefix_ = std::string("Pages-") + c.name + "/latest/";
        fs::remove_all(folder_);
        const auto objects = seed({{"a.bin", 10}, {"b.bin", 20}});
        server_->set_faults({{{"match", "/"}, {"action", "pages"}, {"pages", c.pages}}});
        static_cast<void>(server_->take_stats());
        const InstallRun run = install();
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(*run.result, "Приложение успешно установлено!|2|");
        expect_installed(objects);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(server_->take_stats().at("listRequests"), c.pages.size());
    }
}

// A volume too small for the downloads fails the run before anything is fetched, naming what is
// needed and what is free, instead of filling the disk with partial files.
TEST_F(InstallCommandTest, AFullDiskFailsBeforeDownloadingWithBothFigures) {
    const fs::path small_disk = root_ / "small-disk";
    fs::create_directories(small_disk);
    if (::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root: " << std::strerror(errno);
    }
    seed({{"small.bin", 1000}, {"huge.bin", 3 * 1024 * 1024}});
    static_cast<void>(server_->take_stats());
    const std::string folder = (small_disk / "Vexlora").string();
    const InstallRun run = install(settings(server_->proxy_endpoint()), folder);
    const bool nothing_written = std::ranges::none_of(
        fs::directory_iterator(small_disk / "Vexlora"),
        [](const auto& entry) { return entry.path().filename().string().starts_with("huge"); });
    ::umount(small_disk.c_str());
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "Недостаточно места на диске для установки в " + folder +
                                      ": нужно 3.1 МБ, свободно 1.0 МБ");
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 0);
    EXPECT_TRUE(nothing_written);
}

// A folder the user may only read needs no lock while it is up to date; it fails only when a
// file must be written there.
TEST_F(InstallCommandTest, AnUpToDateFolderTheUserMayOnlyReadNeedsNoLock) {
    const fs::path volume = root_ / "volume";
    fs::create_directories(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "mounting a file system needs root: " << std::strerror(errno);
    }
    struct Unmount {
        const fs::path& at;
        ~Unmount() { ::umount(at.c_str()); }
    } unmount{volume};
    const std::string folder = (volume / "Vexlora").string();
    seed({{"Vexlora.exe", 10}, {"data.bin", 20}});
    ASSERT_TRUE(install(settings(server_->proxy_endpoint()), folder).result.has_value());
    ASSERT_EQ(::mount("tmpfs", volume.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    const InstallRun current = install(settings(server_->proxy_endpoint()), folder);
    ASSERT_TRUE(current.result.has_value()) << current.result.error();
    EXPECT_EQ(*current.result, "Приложение успешно установлено!|0|" + folder + "/Vexlora.exe");
    EXPECT_TRUE(current.err.empty()) << current.err;

    server_->put({{prefix_ + "data.bin", 21, 9, std::nullopt}});
    const InstallRun update = install(settings(server_->proxy_endpoint()), folder);
    ASSERT_FALSE(update.result.has_value());
    EXPECT_EQ(update.result.error(),
              "Не удалось заблокировать папку установки: Read-only file system (os error 30)");
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 2);
}

TEST_F(InstallCommandTest, AShortcutFailureIsOnlyAWarning) {
    seed({{"Vexlora.exe", 10}});
    fs::remove_all(root_ / "profile" / "Desktop");
    const InstallRun run = install();
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(*run.result, "Приложение успешно установлено!|1|" + folder_ + "/Vexlora.exe");
    EXPECT_TRUE(run.err.starts_with("Предупреждение: не удалось создать ярлык: io:")) << run.err;
    EXPECT_TRUE(run.err.ends_with("(os error 2)\n")) << run.err;
    // The success screen must not claim a shortcut that is not there.
    EXPECT_EQ(
        run.app->events().back().payload,
        R"({"percent":100,"message":"Установка завершена!","shortcutCreated":false,"shortcutAttempted":true})");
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
