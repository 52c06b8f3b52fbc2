#include <gtest/gtest.h>
#include <signal.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "hostile_folder_cases.h"
#include "installer/install_record.h"
#include "installer/messages.h"
#include "platform/file_system.h"
#include "polling.h"
#include "ports.h"
#include "refused_listing.h"
#include "s3_test_server.h"
#include "keyed_install_cases.h"
#include "spawned_program_posix.h"
#include "test_certificates.h"
#include "test_files.h"
#include "tinyproxy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vexlora::testing::installed_files;
using vexlora::testing::read_file;
using vexlora::testing::S3TestServer;

// What a silent run prints when the store refuses its signature.
const std::string kRefusedListing = std::string("Ошибка получения списка файлов: service error\n") +
                                    vexlora::installer::messages::kAccessRefused + "\n";

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

class SilentModeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<S3TestServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        endpoint_ = server_->endpoint();
        root_ = temp_.path();
        fs::create_directories(root_ / "profile" / "Desktop");
        prefix_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "/latest/";
    }

    // Runs the installer with our storage settings; the usual AWS variables point elsewhere and
    // must not matter.
    Finished run(const std::vector<std::string>& arguments,
                 const std::string& secret = S3TestServer::kSecretAccessKey,
                 bool on_a_terminal = false,
                 const std::vector<std::string>& extra_environment = {}) {
        return finish(start(arguments, secret, on_a_terminal, extra_environment));
    }

    struct Started {
        pid_t pid = -1;
        std::string out_path;
        std::string err_path;
    };

    // Starts the installer without waiting for it; its output goes to files of its own.
    Started start(const std::vector<std::string>& arguments,
                  const std::string& secret = S3TestServer::kSecretAccessKey,
                  bool on_a_terminal = false,
                  const std::vector<std::string>& extra_environment = {}) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        const std::vector<std::string> settings = {
            "VEXLORA_S3_ENDPOINT=" + endpoint_,
            "VEXLORA_S3_REGION=ru-1",
            "VEXLORA_S3_BUCKET=vexlorapp",
            "VEXLORA_S3_PREFIX=" + prefix_,
            std::string("VEXLORA_S3_ACCESS_KEY_ID=") + S3TestServer::kAccessKeyId,
            "VEXLORA_S3_SECRET_ACCESS_KEY=" + secret,
            "AWS_ACCESS_KEY_ID=AKIAOTHER",
            "AWS_SECRET_ACCESS_KEY=other-secret",
            "AWS_ENDPOINT_URL=http://127.0.0.1:9",
            "AWS_REGION=us-west-2",
            "USERPROFILE=" + (root_ / "profile").string(),
        };
        environment.insert(environment.end(), settings.begin(), settings.end());
        environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ++started_;
        Started started{-1, (root_ / ("stdout-" + std::to_string(started_))).string(),
                        (root_ / ("stderr-" + std::to_string(started_))).string()};
        started.pid = vexlora::testing::spawn_program(std::move(argv), std::move(environment),
                                                      started.out_path, started.err_path,
                                                      on_a_terminal);
        return started;
    }

    // Waits for a started installer to end.
    static Finished finish(const Started& started) {
        Finished finished;
        finished.status = vexlora::testing::wait_for_program(started.pid);
        finished.out = read_file(started.out_path);
        finished.err = read_file(started.err_path);
        return finished;
    }

    // The installer's work files in `folder`.
    static std::vector<fs::path> work_files(const fs::path& folder) {
        std::vector<fs::path> found;
        if (!fs::exists(folder)) {
            return found;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().string().ends_with(".vexlora-tmp")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    static inline std::unique_ptr<S3TestServer> server_;
    std::string program_ = VEXLORA_INSTALLER_PATH;
    int started_ = 0;
    vexlora::testing::TempFolder temp_;
    std::string endpoint_;
    fs::path root_;
    std::string prefix_;
};

TEST_F(SilentModeTest, InstallsPrintsTheResultAndRecordsEveryEvent) {
    server_->put({{prefix_ + "Vexlora.exe", 100, 1, std::nullopt},
                  {prefix_ + "lib/Библиотека.dll", 300 * 1024, 2, std::nullopt}});
    const std::string folder = (root_ / "Vexlora").string();
    const std::string events = (root_ / "events.jsonl").string();

    const Finished first = run({"--silent", "--dir", folder, "--events", events});
    EXPECT_EQ(first.status, 0) << first.err;
    const std::string result = "Приложение успешно установлено!|2|" + folder + "/Vexlora.exe\n";
    EXPECT_TRUE(first.out.ends_with(result)) << first.out;
    EXPECT_TRUE(first.out.starts_with("🔍 Получаем список файлов из S3 для: " + prefix_ + "\n"));
    EXPECT_NE(first.out.find("✅ Ярлык создан: "), std::string::npos);
    EXPECT_EQ(first.err, "");  // not a terminal: no progress display
    EXPECT_EQ(read_file(fs::path(folder) / "lib/Библиотека.dll"),
              vexlora::testing::pattern_bytes(2, 300 * 1024));

    const Finished second = run({"--silent", "--dir", folder, "--events", events});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(
        second.out.ends_with("Приложение успешно установлено!|0|" + folder + "/Vexlora.exe\n"));

    std::vector<int> percents;
    std::ifstream lines(events);
    for (std::string line; std::getline(lines, line);) {
        const auto payload = nlohmann::json::parse(line);
        percents.push_back(payload.at("percent"));
        if (percents.size() == 1) {
            EXPECT_EQ(line, R"({"percent":5,"message":"Инициализация S3 клиента..."})");
        }
    }
    ASSERT_GE(percents.size(), 14u);
    EXPECT_EQ(std::vector<int>(percents.begin(), percents.begin() + 5),
              (std::vector<int>{5, 10, 15, 18, 20}));
    // The second run, appended after the first.
    EXPECT_EQ(std::vector<int>(percents.end() - 7, percents.end()),
              (std::vector<int>{5, 10, 15, 18, 90, 95, 100}));
}

TEST_F(SilentModeTest, LoadsNoneOfTheWindowLibraries) {
    server_->put({{prefix_ + "Vexlora.exe", 100, 1, std::nullopt}});
    // The dynamic loader lists every object it loads, at start and later, in TRACE.PID.
    const fs::path trace = root_ / "trace";
    fs::create_directories(trace);
    const Finished finished =
        run({"--silent", "--dir", (root_ / "Vexlora").string()}, S3TestServer::kSecretAccessKey,
            false, {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (trace / "loader").string()});
    EXPECT_EQ(finished.status, 0) << finished.err;

    std::string loaded;
    for (const auto& entry : fs::directory_iterator(trace)) {
        loaded += read_file(entry.path());
    }
    EXPECT_NE(loaded.find("libcurl"), std::string::npos) << "no loader trace";
    for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3"}) {
        EXPECT_EQ(loaded.find(library), std::string::npos) << library;
    }
}

TEST_F(SilentModeTest, ShowsALiveLineOnATerminal) {
    server_->put(
        {{prefix_ + "one.bin", 10, 1, std::nullopt}, {prefix_ + "two.bin", 20, 2, std::nullopt}});
    const Finished finished =
        run({"--silent", "--dir", (root_ / "V").string()}, S3TestServer::kSecretAccessKey, true);
    EXPECT_EQ(finished.status, 0) << finished.out;
    // Each redraw returns to the start of the line and clears it; console lines are written in
    // its place, never after it.
    EXPECT_NE(finished.out.find("\r\x1b[K[ 20%] 0/2 файлов · "), std::string::npos) << finished.out;
    EXPECT_NE(finished.out.find("\r\x1b[K[100%] 2/2 файлов · "), std::string::npos) << finished.out;
    EXPECT_NE(finished.out.find("\r\x1b[K🔍 Получаем список файлов"), std::string::npos)
        << finished.out;
    EXPECT_NE(finished.out.find("Приложение успешно установлено!|2|"), std::string::npos);
}

TEST_F(SilentModeTest, AFailureGoesToStandardErrorWithoutTheCredentials) {
    server_->put({{prefix_ + "a.bin", 1, 1, std::nullopt}});
    const std::string wrong = "99999999999999999999999999999999";
    const std::string events = (root_ / "events.jsonl").string();
    const Finished failed =
        run({"--silent", "--dir", (root_ / "V").string(), "--events", events}, wrong);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, kRefusedListing);
    const std::string everything = failed.out + failed.err + read_file(events);
    for (const std::string& secret : {std::string(S3TestServer::kAccessKeyId), wrong}) {
        EXPECT_EQ(everything.find(secret), std::string::npos);
    }
}

TEST_F(SilentModeTest, AnswersUsageQuestionsAndErrors) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* output_part;
    } cases[] = {
        {{"--help"}, 0, "--silent"},
        {{"--version"}, 0, "1.0.0"},
        {{"--silent"}, 2, "--dir"},
        {{"--dir", "/tmp/x"}, 2, "--silent"},
        {{"--silent", "--dir"}, 2, "--dir"},
        {{"--silent", "--dir", "/tmp/x", "--automation"}, 2, "--automation"},
        {{"--frobnicate"}, 2, "frobnicate"},
    };
    for (const auto& c : cases) {
        const Finished finished = run(c.arguments);
        SCOPED_TRACE(c.arguments.front());
        EXPECT_EQ(finished.status, c.status) << finished.out << finished.err;
        EXPECT_NE((finished.out + finished.err).find(c.output_part), std::string::npos)
            << finished.out << finished.err;
    }
}

// The installer against a store that speaks TLS with a certificate of the tests' own authority,
// directly and through a real HTTP proxy.
class SecureSilentModeTest : public SilentModeTest {
  protected:
    static void SetUpTestSuite() {
        SilentModeTest::SetUpTestSuite();
        certificates_ = std::make_unique<vexlora::testing::TestCertificates>();
        secure_server_ = std::make_unique<S3TestServer>(certificates_.get());
    }
    static void TearDownTestSuite() {
        secure_server_.reset();
        certificates_.reset();
        SilentModeTest::TearDownTestSuite();
    }

    void SetUp() override {
        SilentModeTest::SetUp();
        endpoint_ = secure_server_->endpoint();
        folder_ = (root_ / "Vexlora").string();
        secure_server_->put({{prefix_ + "Vexlora.exe", 1000, 1, std::nullopt},
                             {prefix_ + "lib/data.bin", 200 * 1024, 2, std::nullopt}});
    }

    Finished install(std::vector<std::string> environment) {
        return run({"--silent", "--dir", folder_}, S3TestServer::kSecretAccessKey, false,
                   environment);
    }
    std::string trusting() const { return "VEXLORA_S3_CA_FILE=" + certificates_->authority(); }
    std::string endpoint_on(int port) const {
        return "https://s3.localhost:" + std::to_string(port);
    }

    void expect_installed(const Finished& finished) const {
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_TRUE(finished.out.ends_with("Приложение успешно установлено!|2|" + folder_ +
                                           "/Vexlora.exe\n"))
            << finished.out;
        EXPECT_EQ(finished.err, "");
        EXPECT_EQ(read_file(fs::path(folder_) / "lib/data.bin"),
                  vexlora::testing::pattern_bytes(2, 200 * 1024));
    }

    // A listing that got no answer: the user's message, the cause as a trace line before it, no
    // file written and no credential shown.
    void expect_refused(const Finished& finished, const std::string& cause) const {
        EXPECT_EQ(finished.status, 1);
        vexlora::testing::expect_refused_listing_output(finished.out, finished.err, cause);
        EXPECT_FALSE(fs::exists(fs::path(folder_) / "Vexlora.exe"));
    }

    static inline std::unique_ptr<vexlora::testing::TestCertificates> certificates_;
    static inline std::unique_ptr<S3TestServer> secure_server_;
    std::string folder_;
};

TEST_F(SecureSilentModeTest, InstallsTrustingTheAuthorityOfTheCaFile) {
    expect_installed(install({trusting()}));
}

TEST_F(SecureSilentModeTest, SettingsThatCannotBeUsedFailAtOnce) {
    const std::string missing = (root_ / "missing.pem").string();
    const std::string not_pem = (root_ / "not.pem").string();
    std::ofstream(not_pem) << "certificates\n";
    const struct {
        std::string setting;
        std::string message;
    } cases[] = {
        {"VEXLORA_S3_CA_FILE=" + missing,
         "Не удалось загрузить сертификаты из VEXLORA_S3_CA_FILE (" + missing +
             "): No such file or directory (os error 2)"},
        {"VEXLORA_S3_CA_FILE=" + not_pem,
         "Не удалось загрузить сертификаты из VEXLORA_S3_CA_FILE (" + not_pem +
             "): no PEM certificate in the file"},
        {"VEXLORA_S3_ADDRESSING=Path",
         "Неверное значение VEXLORA_S3_ADDRESSING: \"Path\" (допустимы virtual и path)"},
    };
    for (const auto& c : cases) {
        const Finished finished = install({c.setting});
        EXPECT_EQ(finished.status, 1);
        EXPECT_EQ(finished.err, c.message + "\n");
        EXPECT_FALSE(fs::exists(folder_)) << "nothing may happen before the settings hold";
    }
    EXPECT_EQ(secure_server_->take_stats().at("connections"), 0);
}

TEST_F(SecureSilentModeTest, RefusesPeersItCannotTrustAtOnceAndSaysWhy) {
    // OpenSSL set as permissively as it goes, so that the installer's own minimum is what turns
    // the old protocol away.
    const fs::path permissive = root_ / "openssl.cnf";
    std::ofstream(permissive) << "openssl_conf = defaults\n[defaults]\nssl_conf = ssl\n"
                                 "[ssl]\nsystem_default = system\n[system]\n"
                                 "MinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
    const struct {
        const char* name;
        std::string certificate;
        std::string max_version;
        bool trusting;
        std::string cause;
    } cases[] = {
        {"an authority that is not trusted", certificates_->certificate(), "", false,
         "SSL certificate problem: unable to get local issuer certificate"},
        {"a stranger's authority", certificates_->untrusted_certificate(), "", true,
         "SSL certificate problem: unable to get local issuer certificate"},
        {"another host name", certificates_->other_host_certificate(), "", true,
         "SSL: no alternative certificate subject name matches target host name "
         "'vexlorapp.s3.localhost'"},
        {"an expired certificate", certificates_->expired_certificate(), "", true,
         "SSL certificate problem: certificate has expired"},
        {"a certificate for client authentication only", certificates_->wrong_usage_certificate(),
         "", true, "SSL certificate problem: unsuitable certificate purpose"},
        {"TLS 1.1 at most", certificates_->certificate(), "TLSv1.1", true,
         "tlsv1 alert protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = secure_server_->start_front(c.certificate, c.max_version);
        endpoint_ = endpoint_on(port);
        std::vector<std::string> environment = {"OPENSSL_CONF=" + permissive.string()};
        if (c.trusting) {
            environment.push_back(trusting());
        }
        expect_refused(install(environment), c.cause);
        // One connection: a refusal is not worth another attempt.
        EXPECT_EQ(secure_server_->take_stats(port).at("connections"), 1);
    }
}

TEST_F(SecureSilentModeTest, GoesThroughAnHttpsProxyUnlessNoProxyNamesTheStore) {
    const vexlora::testing::Tinyproxy proxy;
    const std::string store =
        "vexlorapp.s3.localhost:" + endpoint_.substr(endpoint_.rfind(':') + 1);
    expect_installed(install({trusting(), "https_proxy=" + proxy.url()}));
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests().front(), "CONNECT " + store);

    fs::remove_all(folder_);
    const auto before = proxy.requests().size();
    expect_installed(install({trusting(), "https_proxy=" + proxy.url(), "no_proxy=s3.localhost"}));
    EXPECT_EQ(proxy.requests().size(), before);
}

TEST_F(SecureSilentModeTest, AuthenticatesToAProxyWithTheUserOfItsUrlAndStopsWhenRefused) {
    const vexlora::testing::Tinyproxy proxy("BasicAuth vexlora proxy-secret");
    expect_installed(install({trusting(), "https_proxy=" + proxy.url("vexlora:proxy-secret")}));

    fs::remove_all(folder_);
    const auto before = proxy.requests().size();
    expect_refused(install({trusting(), "https_proxy=" + proxy.url("vexlora:wrong")}),
                   "CONNECT tunnel failed, response 401");
    EXPECT_EQ(proxy.requests().size(), before + 1);

    // Without a tunnel the proxy's demand for credentials is the request's answer: a refusal all
    // the same, worded as the Windows program words it.
    server_->put({{prefix_ + "Vexlora.exe", 1000, 1, std::nullopt}});
    endpoint_ = server_->endpoint();
    expect_refused(install({"http_proxy=" + proxy.url()}), "proxy refused the request, response 407");
    EXPECT_EQ(proxy.requests().size(), before + 2);
}

}  // namespace

namespace {

// The old version of the program: it says which version it is.
constexpr const char* kOldProgram = "#!/bin/sh\necho old version\n";

TEST_F(SilentModeTest, AKilledUpdateKeepsTheOldProgramAndTheNextRunFetchesOnlyTheRest) {
    constexpr std::size_t size = 4 * 1024 * 1024;
    constexpr std::size_t held_at = 2 * 1024 * 1024;
    server_->put({{prefix_ + "Vexlora.exe", size, 9, std::nullopt}});
    const fs::path folder = root_ / "Vexlora";
    const fs::path program = folder / "Vexlora.exe";
    fs::create_directories(folder);
    std::ofstream(program) << kOldProgram;
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

    endpoint_ = server_->proxy_endpoint();
    server_->set_faults(
        {{{"match", "Vexlora.exe"}, {"action", "stall"}, {"after", held_at}, {"ms", 60000}}});
    const Started killed = start({"--silent", "--dir", folder.string()});
    ASSERT_GT(killed.pid, 0);
    const bool held = vexlora::testing::eventually([&] {
        const auto partial = work_files(folder);
        return std::ranges::any_of(partial, [](const fs::path& file) {
            return !file.filename().string().starts_with(".install") &&
                   fs::file_size(file) == held_at;
        });
    });
    kill(killed.pid, SIGKILL);
    static_cast<void>(finish(killed));
    ASSERT_TRUE(held) << "the download never reached the held part";

    // The program is still the old one, whole, and still starts.
    EXPECT_EQ(read_file(program), kOldProgram);
    const std::string said = (root_ / "said").string();
    EXPECT_EQ(std::system((program.string() + " > " + said).c_str()), 0);
    EXPECT_EQ(read_file(said), "old version\n");

    server_->set_faults(nlohmann::json::array());
    static_cast<void>(server_->take_stats());
    const Finished repaired = run({"--silent", "--dir", folder.string()});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    EXPECT_EQ(read_file(program), vexlora::testing::pattern_bytes(9, size));
    EXPECT_TRUE(work_files(folder).empty());
    const auto stats = server_->take_stats();
    EXPECT_EQ(stats.at("objectBytes"), size - held_at);
    ASSERT_EQ(stats.at("objectHeaders").size(), 1u);
    EXPECT_EQ(stats.at("objectHeaders")[0].at("range"), "bytes=" + std::to_string(held_at) + "-");
    EXPECT_TRUE(stats.at("objectHeaders")[0].at("ifMatch").get<std::string>().starts_with('"'));
}

// Where an update from one release to the next can stop.
enum class FailurePoint {
    listing_fails,
    object_always_corrupt,
    killed_while_downloading,
    killed_while_committing,
    move_refused,
};

struct UpdateFailure {
    const char* name;
    FailurePoint point;
    int status;  // of the run that fails; -1 when it is killed
};

// An update that fails at any point leaves the folder holding the old release or the new one,
// byte for byte, never a mix; and the next run completes it, fetching only what had not arrived.
TEST_F(SilentModeTest, AnUpdateThatFailsAnywhereLeavesOneWholeReleaseAndTheNextRunCompletesIt) {
    using vexlora::testing::installed_files;
    using vexlora::testing::pattern_bytes;
    using Files = std::map<std::string, std::string>;
    constexpr std::size_t table_size = 2 * 1024 * 1024;
    constexpr std::size_t held_at = 1024 * 1024;
    const std::vector<vexlora::testing::TestObject> old_release = {
        {"Vexlora.exe", 4000, 1, std::nullopt},
        {"data/table.bin", table_size, 2, std::nullopt},
        {"lib/core.dll", 300 * 1024, 3, std::nullopt},
        {"old.txt", 100, 4, std::nullopt}};
    const std::vector<vexlora::testing::TestObject> new_release = {
        {"Vexlora.exe", 4001, 11, std::nullopt},
        {"data/table.bin", table_size + 1, 12, std::nullopt},
        {"lib/core.dll", 300 * 1024 + 1, 13, std::nullopt},
        {"new.txt", 50, 14, std::nullopt}};
    const auto publish = [&](const std::vector<vexlora::testing::TestObject>& release,
                             const std::string& prefix) {
        Files files;
        std::vector<vexlora::testing::TestObject> objects;
        for (const auto& object : release) {
            objects.push_back({prefix + object.key, object.size, object.seed, std::nullopt});
            files.emplace(object.key, pattern_bytes(object.seed, object.size));
        }
        server_->put(objects);
        return files;
    };
    const std::string test_prefix = prefix_;
    const Files old_files = publish(old_release, test_prefix + "old/");
    const Files new_files = publish(new_release, test_prefix + "new/");
    std::size_t new_bytes = 0;
    for (const auto& [name, bytes] : new_files) {
        new_bytes += bytes.size();
    }

    const UpdateFailure failures[] = {
        {"listing_fails", FailurePoint::listing_fails, 1},
        {"object_always_corrupt", FailurePoint::object_always_corrupt, 1},
        {"killed_while_downloading", FailurePoint::killed_while_downloading, -1},
        {"killed_while_committing", FailurePoint::killed_while_committing, -1},
        {"move_refused", FailurePoint::move_refused, 1},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        const fs::path folder = root_ / failure.name;
        // Given with a trailing separator once: the journal's paths must not depend on the form.
        const std::string dir =
            folder.string() + (failure.point == FailurePoint::killed_while_committing ? "/" : "");
        const fs::path gate = root_ / (std::string(failure.name) + ".gate");
        const std::string journal = (folder / ".commit.vexlora-tmp").string();
        endpoint_ = server_->endpoint();
        prefix_ = test_prefix + "old/";
        ASSERT_EQ(run({"--silent", "--dir", dir}).status, 0);
        ASSERT_EQ(installed_files(folder), old_files);

        prefix_ = test_prefix + "new/";
        endpoint_ = server_->proxy_endpoint();
        const auto at_gate = [&] {
            return fs::exists(journal) &&
                   read_file(folder / "Vexlora.exe") == new_files.at("Vexlora.exe");
        };
        std::vector<std::string> environment;
        switch (failure.point) {
            case FailurePoint::listing_fails:
                server_->set_faults({{{"match", "/"}, {"action", "status"}, {"status", 403},
                                      {"code", "AccessDenied"}}});
                break;
            case FailurePoint::object_always_corrupt:
                server_->set_faults(
                    {{{"match", "lib/core.dll"}, {"action", "corrupt"}, {"at", 1000}}});
                break;
            case FailurePoint::killed_while_downloading:
                server_->set_faults({{{"match", "data/table.bin"},
                                      {"action", "stall"},
                                      {"after", held_at},
                                      {"ms", 60000}}});
                break;
            case FailurePoint::killed_while_committing:
            case FailurePoint::move_refused:
                server_->set_faults(nlohmann::json::array());
                std::ofstream(gate) << "closed";
                environment.push_back("VEXLORA_TEST_COMMIT_GATE=" + gate.string());
                break;
        }
        const Started started =
            start({"--silent", "--dir", dir}, S3TestServer::kSecretAccessKey, false,
                  environment);
        ASSERT_GT(started.pid, 0);
        if (failure.point == FailurePoint::killed_while_downloading) {
            EXPECT_TRUE(vexlora::testing::eventually([&] {
                return std::ranges::any_of(work_files(folder), [&](const fs::path& file) {
                    return file.filename().string().starts_with("table.bin.") &&
                           fs::file_size(file) == held_at;
                });
            }));
            kill(started.pid, SIGKILL);
        } else if (failure.point == FailurePoint::killed_while_committing) {
            EXPECT_TRUE(vexlora::testing::eventually(at_gate));
            kill(started.pid, SIGKILL);
        } else if (failure.point == FailurePoint::move_refused) {
            // The last file's received body goes missing while the pass waits: its move fails.
            EXPECT_TRUE(vexlora::testing::eventually(at_gate));
            for (const auto& file : work_files(folder)) {
                if (file.filename().string().starts_with("new.txt.")) {
                    fs::remove(file);
                }
            }
            fs::remove(gate);
        }
        const Finished failed = finish(started);
        fs::remove(gate);
        if (failure.status >= 0) {
            EXPECT_EQ(failed.status, failure.status) << failed.err;
        }
        if (failure.point == FailurePoint::move_refused) {
            EXPECT_TRUE(failed.err.starts_with("Ошибка файла 4: Не удалось заменить файл " +
                                               (folder / "new.txt").string() + ": "))
                << failed.err;
        }

        // A commit that was cut off is finished or undone before anything is listed, so a run
        // that cannot even list already leaves one whole release.
        server_->set_faults({{{"match", "/"}, {"action", "status"}, {"status", 403},
                              {"code", "AccessDenied"}}});
        const Finished listing_refused = run({"--silent", "--dir", dir});
        EXPECT_EQ(listing_refused.status, 1);
        const Files left = installed_files(folder);
        EXPECT_TRUE(left == old_files || left == new_files);
        if (failure.point == FailurePoint::killed_while_committing) {
            EXPECT_EQ(left, new_files);  // every received file was there: finished
            EXPECT_TRUE(listing_refused.out.starts_with("♻️ Прерванная установка завершена"))
                << listing_refused.out;
        } else {
            EXPECT_EQ(left, old_files);
        }

        // What arrived before the failure, complete or not, is kept for the next run.
        std::size_t received = 0;
        for (const auto& [name, bytes] : new_files) {
            if (left.contains(name) && left.at(name) == bytes) {
                received += bytes.size();
                continue;
            }
            for (const auto& file : work_files(folder / fs::path(name).parent_path())) {
                const std::string work_name = file.filename().string();
                if (work_name.starts_with(fs::path(name).filename().string() + ".") &&
                    work_name.find(".old.") == std::string::npos) {
                    received += fs::file_size(file);
                }
            }
        }
        server_->set_faults(nlohmann::json::array());
        static_cast<void>(server_->take_stats());
        const Finished completed = run({"--silent", "--dir", dir});
        ASSERT_EQ(completed.status, 0) << completed.err;
        EXPECT_EQ(installed_files(folder), new_files);
        EXPECT_EQ(server_->take_stats().at("objectBytes"), new_bytes - received);
        EXPECT_TRUE(work_files(folder).empty());
    }
}

TEST_F(SilentModeTest, ASecondInstallerIntoTheSameFolderFailsAtOnce) {
    server_->put({{prefix_ + "slow.bin", 1000, 1, std::nullopt}});
    const fs::path folder = root_ / "Vexlora";
    endpoint_ = server_->proxy_endpoint();
    server_->set_faults(
        {{{"match", "slow.bin"}, {"action", "stall"}, {"after", 0}, {"ms", 60000}}});
    const Started first = start({"--silent", "--dir", folder.string()});
    ASSERT_GT(first.pid, 0);
    const bool locked =
        vexlora::testing::eventually([&] { return fs::exists(folder / ".install.vexlora-tmp"); });

    const Finished second = run({"--silent", "--dir", folder.string()});
    kill(first.pid, SIGKILL);
    static_cast<void>(finish(first));
    server_->set_faults(nlohmann::json::array());
    ASSERT_TRUE(locked);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "В эту папку уже идёт другая установка, дождитесь её окончания: " +
                              folder.string() + "\n");
}

// The program built with the fixtures' first and second release keys (keyed_install_cases.h).
class KeyedSilentModeTest : public SilentModeTest {
  protected:
    void SetUp() override {
        SilentModeTest::SetUp();
        program_ = VEXLORA_KEYED_INSTALLER_PATH;
    }

    vexlora::testing::KeyedInstallCases cases() {
        return {*server_, prefix_.substr(0, prefix_.size() - std::string_view("latest/").size()),
                prefix_,
                [this](const fs::path& folder, const std::string& manifest_key,
                       const std::vector<std::pair<std::string, std::string>>& variables) {
                    std::vector<std::string> environment = {
                        "XDG_STATE_HOME=" + (root_ / "state").string()};
                    // The first of a name counts: the case's variables go before the default.
                    for (const auto& [name, value] : variables) {
                        environment.push_back(name + "=" + value);
                    }
                    environment.push_back("VEXLORA_S3_MANIFEST_KEY=" + manifest_key);
                    const Finished finished = run({"--silent", "--dir", folder.string()},
                                                  S3TestServer::kSecretAccessKey, false,
                                                  environment);
                    return vexlora::testing::KeyedRunOutcome{finished.status, finished.out,
                                                             finished.err};
                }};
    }
};

TEST_F(KeyedSilentModeTest, InstallsTheSignedReleaseAndNeverTheListedOne) {
    cases().check_install(root_ / "Vexlora");
}

TEST_F(KeyedSilentModeTest, RefusesWhatTheBuiltInKeysDoNotSignAndLeavesTheFolder) {
    cases().check_refusals(root_ / "Vexlora");
}

}  // namespace

namespace {

using vexlora::testing::HostileFolderCase;

// A folder whose journal, record or links someone else made: the run touches nothing outside it.
class HostileFolderTest : public SilentModeTest,
                          public ::testing::WithParamInterface<HostileFolderCase> {};

TEST_P(HostileFolderTest, TouchesNothingOutsideTheFolder) {
    server_->put(vexlora::testing::hostile_release(prefix_));
    vexlora::testing::check_hostile_case(
        GetParam(), root_,
        {.run =
             [&](const std::vector<std::string>& arguments) {
                 const Finished finished = run(arguments);
                 return vexlora::testing::HostileRunOutcome{finished.status, finished.out,
                                                            finished.err};
             },
         .make_link = [](const fs::path& link,
                         const fs::path& target) { fs::create_symlink(target, link); }});
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFolderTest,
                         ::testing::ValuesIn(vexlora::testing::hostile_folder_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

// Whether the folder's record names exactly its installed files, each as it is: what lets an
// uninstall remove exactly the release's files.
::testing::AssertionResult record_matches(const fs::path& folder,
                                          const std::map<std::string, std::string>& files) {
    const auto record = vexlora::installer::parse_install_record(
        vexlora::installer::read_install_record_text(folder.string()));
    if (!record) {
        return ::testing::AssertionFailure() << "no usable record";
    }
    std::set<std::string> recorded;
    for (const auto& file : record->files) {
        const auto status = vexlora::platform::entry_status((folder / file.path).string());
        if (!status || status->size != file.size || status->modified != file.given) {
            return ::testing::AssertionFailure() << file.path << " is not as recorded";
        }
        recorded.insert(file.path);
    }
    std::set<std::string> installed;
    for (const auto& [path, bytes] : files) {
        installed.insert(path);
    }
    if (recorded != installed) {
        return ::testing::AssertionFailure() << recorded.size() << " recorded, " << installed.size()
                                             << " installed";
    }
    return ::testing::AssertionSuccess();
}

// Updates killed at random moments, in the downloads and in the commit, each followed by a normal
// run: the folder ends as the release, byte for byte, the user's file stays, and the record
// matches the files after every run, so that the uninstall removes exactly the release's files.
TEST_F(SilentModeTest, KillsAtRandomMomentsLeaveAFolderTheNextRunMakesWholeWithATrueRecord) {
    constexpr int kReleaseFiles = 120;
    constexpr int kKills = 30;
    const auto release = [&](char name) {
        std::vector<vexlora::testing::TestObject> objects;
        for (int index = 0; index < kReleaseFiles; ++index) {
            // A third of the files differ between the releases (in size too: objects put within
            // a second of each other are told apart by size); some are in only one of them.
            const bool changed = index % 3 == 0 && name == 'b';
            const int number = name == 'b' && index % 20 == 0 ? index + 1000 : index;
            objects.push_back({prefix_ + name + "/" + "dir" + std::to_string(number % 7) + "/f" +
                                   std::to_string(number) + ".bin",
                               1000 + static_cast<std::size_t>(number) * 37 % 8000 + changed,
                               static_cast<std::uint32_t>(number * 2 + changed),
                               std::nullopt});
        }
        server_->put(objects);
        std::map<std::string, std::string> files;
        for (const auto& object : objects) {
            files.emplace(object.key.substr(prefix_.size() + 2),
                          vexlora::testing::pattern_bytes(object.seed, object.size));
        }
        return files;
    };
    const std::map<std::string, std::map<std::string, std::string>> releases = {
        {"a", release('a')}, {"b", release('b')}};
    const std::string base_prefix = prefix_;
    const fs::path folder = root_ / "Vexlora";
    const auto install = [&](const std::string& name) {
        prefix_ = base_prefix + name + "/";
        return start({"--silent", "--no-register", "--dir", folder.string()});
    };

    const auto started_at = std::chrono::steady_clock::now();
    ASSERT_EQ(finish(install("a")).status, 0);
    const auto full_run = std::chrono::steady_clock::now() - started_at;
    const fs::path user_file = folder / "mine" / "notes.txt";
    fs::create_directories(user_file.parent_path());
    std::ofstream(user_file) << "the user's notes";

    std::mt19937 random(std::random_device{}());
    int killed_running = 0;
    int killed_in_commit = 0;
    for (int kill_number = 0; kill_number < kKills; ++kill_number) {
        const std::string target = kill_number % 2 == 0 ? "b" : "a";
        SCOPED_TRACE("kill " + std::to_string(kill_number) + " into " + target);
        const Started started = install(target);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(
            0, std::chrono::duration_cast<std::chrono::microseconds>(full_run).count())(random)));
        ::kill(started.pid, SIGKILL);
        int status = 0;
        waitpid(started.pid, &status, 0);
        killed_running += WIFSIGNALED(status) ? 1 : 0;
        killed_in_commit += fs::exists(folder / ".commit.vexlora-tmp") ? 1 : 0;

        const Finished repaired = finish(install(target));
        ASSERT_EQ(repaired.status, 0) << repaired.err;
        auto files = vexlora::testing::installed_files(folder);
        EXPECT_EQ(files["mine/notes.txt"], "the user's notes");
        files.erase("mine/notes.txt");
        EXPECT_TRUE(files == releases.at(target));
        EXPECT_TRUE(record_matches(folder, files));
    }
    std::printf("%d kills of %d landed while the installer ran, %d of them in the commit\n",
                killed_running, kKills, killed_in_commit);
    EXPECT_GT(killed_running, 0);

    const Finished uninstalled = run({"--uninstall", "--silent", "--dir", folder.string()});
    ASSERT_EQ(uninstalled.status, 0) << uninstalled.err;
    EXPECT_EQ(vexlora::testing::installed_files(folder),
              (std::map<std::string, std::string>{{"mine/notes.txt", "the user's notes"}}));
}

// A record that cannot be written fails the run before any file moves: the folder keeps the old
// release and its true record, and the next run, once the record can be written, updates it.
TEST_F(SilentModeTest, ARecordThatCannotBeWrittenFailsTheRunBeforeAnythingMoves) {
    const fs::path folder = root_ / "Vexlora";
    server_->put({{prefix_ + "Vexlora.exe", 100, 1, std::nullopt},
                  {prefix_ + "lib/engine.dll", 200, 2, std::nullopt}});
    ASSERT_EQ(run({"--silent", "--no-register", "--dir", folder.string()}).status, 0);
    const auto old_files = vexlora::testing::installed_files(folder);
    // Where the new record is written first: a folder that is not the installer's to remove.
    fs::create_directories(folder / ".vexlora-record.vexlora-tmp" / "in-the-way");
    server_->put({{prefix_ + "lib/engine.dll", 201, 3, std::nullopt}});

    const Finished refused = run({"--silent", "--no-register", "--dir", folder.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Не удалось записать сведения об установке"), std::string::npos)
        << refused.err;
    EXPECT_EQ(vexlora::testing::installed_files(folder), old_files);
    EXPECT_TRUE(record_matches(folder, old_files));

    fs::remove_all(folder / ".vexlora-record.vexlora-tmp");
    ASSERT_EQ(run({"--silent", "--no-register", "--dir", folder.string()}).status, 0);
    const auto new_files = vexlora::testing::installed_files(folder);
    EXPECT_EQ(new_files.at("lib/engine.dll"), vexlora::testing::pattern_bytes(3, 201));
    EXPECT_TRUE(record_matches(folder, new_files));
}

}  // namespace
