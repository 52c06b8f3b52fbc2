#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "installer/installer.h"
#include "installer/messages.h"
#include "release/manifest.h"
#include "s3_test_server.h"
#include "signed_release_objects.h"
#include "test_certificates.h"
#include "test_files.h"

// Installing releases their publisher signed, from the S3 store and from a plain static origin
// (nginx), as a build with release keys does: what installs, and what is refused with the folder
// left as it was and nothing allowed to start.
namespace vexlora::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using File = testing::ReleaseFile;
using testing::from_utf8;
using testing::Publication;
using testing::installed_files;
using testing::pattern_bytes;
using testing::S3TestServer;
using testing::utf8;

enum class Where { store, origin, https_origin };

struct DiscardedProgress final : ProgressSink {
    void report(const ProgressPayload&) override {}
};

// The fixtures' keys (tests/release/fixtures): the build trusts the first and the second.
std::string key_text(const std::string& name) {
    std::ifstream in("tests/release/fixtures/" + name + ".pub");
    std::string text;
    std::getline(in, text);
    return text;
}

std::string failure_of(const std::expected<void, std::string>& outcome) {
    return outcome ? std::string() : outcome.error();
}

class SignedInstallTest : public ::testing::TestWithParam<Where> {
  public:
    static void SetUpTestSuite() {
        certificates_ = std::make_unique<testing::TestCertificates>();
        server_ = std::make_unique<S3TestServer>();
        origin_ = server_->start_origin(certificates_.get());
    }
    static void TearDownTestSuite() {
        server_.reset();
        certificates_.reset();
    }

    void SetUp() override {
        root_ = temp_.path();
        folder_ = utf8(root_ / "Vexlora");
        base_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::ranges::replace(base_, '/', '-');
        base_ += "/";
        static_cast<void>(server_->take_origin_log());
    }

    [[nodiscard]] bool from_origin() const { return GetParam() != Where::store; }

    void publish(const release::Manifest& manifest, Publication how = {}) {
        how.to_origin = from_origin();
        server_->put(testing::release_objects(base_, manifest, files_, how));
    }

    release::Manifest release_of(std::uint64_t serial, std::vector<File> files) {
        files_ = std::move(files);
        return testing::release_manifest(serial, files_);
    }

    InstallServices services(std::shared_ptr<LaunchGuard> guard) {
        StorageSettings settings{server_->proxy_endpoint(),
                                 "ru-1",
                                 S3TestServer::kAccessKeyId,
                                 S3TestServer::kSecretAccessKey,
                                 S3TestServer::kBucket,
                                 "APP_RELEASES/latest/",
                                 "path"};
        settings.manifest_key = base_ + manifest_name_;
        if (GetParam() == Where::origin) {
            settings.release_url =
                fmt::format("http://127.0.0.1:{}/{}{}", origin_.port, base_, manifest_name_);
        } else if (GetParam() == Where::https_origin) {
            // The test certificate names s3.localhost; its authority is trusted as a publisher's.
            settings.release_url = fmt::format("https://s3.localhost:{}/{}{}", origin_.tls_port,
                                               base_, manifest_name_);
            settings.ca_file = certificates_->authority();
        }
        InstallServices services{std::make_shared<DiscardedProgress>(), &runtime_, settings,
                                 out_.get(), err_.get()};
        services.register_app = false;
        services.release_public_keys = key_text("first") + ";" + key_text("second");
        services.state_folder = utf8(root_ / "state");
        services.launch_guard = std::move(guard);
        return services;
    }

    std::expected<std::string, std::string> install(
        std::shared_ptr<LaunchGuard> guard = std::make_shared<LaunchGuard>()) {
        const auto services = this->services(std::move(guard));
        auto task = runtime_.spawn([&] { return install_application(services, folder_); });
        auto outcome = task.join();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(std::unexpected("task failed"));
    }

    std::map<std::string, std::string> expected_files() const {
        std::map<std::string, std::string> files;
        for (const auto& file : files_) {
            files.emplace(file.path, pattern_bytes(file.seed, file.size));
        }
        return files;
    }

    [[nodiscard]] std::string app_path() const { return utf8(from_utf8(folder_) / "Vexlora.exe"); }

    static inline std::unique_ptr<testing::TestCertificates> certificates_;
    static inline std::unique_ptr<S3TestServer> server_;
    static inline S3TestServer::Origin origin_;
    tasks::Runtime runtime_;
    testing::TempFolder temp_;
    testing::MemoryFile out_;
    testing::MemoryFile err_;
    fs::path root_;
    std::string folder_;
    std::string base_;
    std::string manifest_name_ = "release.manifest";
    std::vector<File> files_;
};

TEST_P(SignedInstallTest, InstallsAndStartsWhatTheKeysSign) {
    publish(release_of(1, {{"Vexlora.exe", 3000, 1}, {"data/assets.pak", 300'000, 2},
                           {"data/empty.txt", 0, 3}}));
    const auto guard = std::make_shared<LaunchGuard>();
    const auto installed = install(guard);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, fmt::format(messages::kResult, 3, app_path()));
    EXPECT_EQ(installed_files(from_utf8(folder_)), expected_files());
    EXPECT_TRUE(guard->check(app_path()));
    // Only the program checked, and only while it keeps the release's bytes.
    EXPECT_EQ(failure_of(guard->check(utf8(from_utf8(folder_) / "data/empty.txt"))),
              fmt::format(messages::kProgramNotVerified, utf8(from_utf8(folder_) / "data/empty.txt")));
    std::fstream(from_utf8(app_path()), std::ios::in | std::ios::out | std::ios::binary).put('X');
    EXPECT_EQ(failure_of(guard->check(app_path())),
              fmt::format(messages::kProgramDiffersFromRelease, app_path()));

    // The changed program is fetched again; the rest is up to date by its recorded hash.
    static_cast<void>(server_->take_origin_log());
    const auto repaired = install();
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, fmt::format(messages::kResult, 1, app_path()));
    EXPECT_EQ(installed_files(from_utf8(folder_)), expected_files());

    // An unchanged release costs the origin one conditional request, answered 304.
    static_cast<void>(server_->take_origin_log());
    const auto unchanged = install();
    ASSERT_TRUE(unchanged) << unchanged.error();
    EXPECT_EQ(*unchanged, fmt::format(messages::kResult, 0, app_path()));
    if (from_origin()) {
        const auto requests = server_->take_origin_log();
        ASSERT_EQ(requests.size(), 1U) << ::testing::PrintToString(requests);
        // The request's If-None-Match is logged after the status.
        EXPECT_GT(requests[0].size(), ("GET /" + base_ + "release.manifest 304 ").size());
        EXPECT_TRUE(requests[0].starts_with("GET /" + base_ + "release.manifest 304 "))
            << requests[0];
    }

    // A kept copy changed where it is kept is not believed: the manifest is fetched whole.
    for (const auto& kept : fs::directory_iterator(root_ / "state" / "manifests")) {
        std::fstream(kept.path(), std::ios::in | std::ios::out | std::ios::binary | std::ios::ate)
                .seekp(-3, std::ios::end)
            << 'X';
    }
    const auto kept_changed = install();
    ASSERT_TRUE(kept_changed) << kept_changed.error();
    EXPECT_EQ(*kept_changed, fmt::format(messages::kResult, 0, app_path()));
    if (from_origin()) {
        const auto requests = server_->take_origin_log();
        ASSERT_EQ(requests.size(), 2U) << ::testing::PrintToString(requests);
        EXPECT_TRUE(requests[1].starts_with("GET /" + base_ + "release.manifest 200")) << requests[1];
    }

    // A body that breaks continues from where it broke with a range: an object a signed
    // manifest names is judged by its SHA-256, not by an ETag it is asked for with.
    if (!from_origin()) {
        fs::remove(from_utf8(folder_) / "data/assets.pak");
        // The object's key ends with its hash, not with the file's name.
        server_->set_faults(nlohmann::json::array(
            {{{"match", testing::release_manifest(1, files_).files[1].sha256},
              {"action", "cut"},
              {"after", 100'000},
              {"times", 1}}}));
        static_cast<void>(server_->take_stats());
        const auto continued = install();
        server_->set_faults(nlohmann::json::array());
        ASSERT_TRUE(continued) << continued.error();
        EXPECT_EQ(*continued, fmt::format(messages::kResult, 1, app_path()));
        EXPECT_EQ(installed_files(from_utf8(folder_)), expected_files());
        const auto headers = server_->take_stats().at("objectHeaders");
        const auto ranged = std::ranges::count_if(headers, [](const nlohmann::json& request) {
            return request.at("range").is_string() && request.at("ifMatch").is_null();
        });
        EXPECT_EQ(ranged, 1) << headers.dump();
    }

    // The next release, signed by the second key: only what changed is fetched.
    publish(release_of(2, {{"Vexlora.exe", 3000, 1}, {"data/assets.pak", 300'001, 4},
                           {"data/new.txt", 10, 5}}),
            {.signed_with = "second"});
    const auto rotated = install();
    ASSERT_TRUE(rotated) << rotated.error();
    EXPECT_EQ(*rotated, fmt::format(messages::kResult, 2, app_path()));
    EXPECT_EQ(installed_files(from_utf8(folder_)), expected_files());
}

TEST_P(SignedInstallTest, RefusesWhatTheKeysDoNotSign) {
    const std::vector<File> good = {{"Vexlora.exe", 2000, 1}, {"bin/core.dll", 70'000, 2}};
    // Of another length than the good release's manifest: nginx's ETag is the file's time, in
    // seconds, and its length, and the two are published within the same second.
    const std::vector<File> next = {{"Vexlora.exe", 21'000, 3}, {"bin/core.dll", 70'000, 2}};
    const struct {
        const char* name;
        std::function<void(SignedInstallTest&)> publish;
        std::string refusal;  // the start of the failure
    } cases[] = {
        {"an object with other bytes",
         [&](SignedInstallTest& t) {
             t.publish(t.release_of(6, next), {.tampered_object = "Vexlora.exe"});
         },
         fmt::format(messages::kFileFailed, 1,
                     fmt::format(messages::kFileDiffersFromRelease,
                                 utf8(from_utf8(folder_) / "Vexlora.exe")))},
        {"a manifest changed after signing",
         [&](SignedInstallTest& t) { t.publish(t.release_of(6, next), {.tampered_manifest = true}); },
         fmt::format(messages::kManifestBadSignature, "")},
        {"a manifest signed by another key",
         [&](SignedInstallTest& t) { t.publish(t.release_of(6, next), {.signed_with = "other"}); },
         fmt::format(messages::kManifestUnknownKey, "")},
        {"an expired manifest",
         [&](SignedInstallTest& t) {
             auto manifest = t.release_of(6, next);
             manifest.created = testing::seconds_now() - 24h * 60;
             manifest.expires = testing::seconds_now() - release::kClockSkew - 1min;
             t.publish(manifest);
         },
         fmt::format(messages::kManifestExpired, "")},
        {"an older release",
         [&](SignedInstallTest& t) { t.publish(t.release_of(4, next)); },
         fmt::format(messages::kManifestOlder, 4, 5)},
        {"an older release, the folder's record gone",
         [&](SignedInstallTest& t) {
             fs::remove(from_utf8(t.folder_) / ".vexlora-record");
             t.publish(t.release_of(4, next));
         },
         fmt::format(messages::kManifestOlder, 4, 5)},
        {"no manifest",
         [&](SignedInstallTest& t) { t.manifest_name_ = "missing.manifest"; },
         fmt::format(messages::kManifestMissing, "")},
    };
    const std::string base = base_;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        base_ = fmt::format("{}{}/", base, index);
        manifest_name_ = "release.manifest";
        fs::remove_all(from_utf8(folder_));
        publish(release_of(5, good));
        ASSERT_TRUE(install());
        const auto before = installed_files(from_utf8(folder_));

        c.publish(*this);
        const auto guard = std::make_shared<LaunchGuard>();
        const auto refused = install(guard);
        ASSERT_FALSE(refused) << *refused;
        EXPECT_TRUE(refused.error().starts_with(c.refusal.substr(0, c.refusal.rfind(':'))))
            << refused.error() << "\nexpected: " << c.refusal;
        EXPECT_EQ(installed_files(from_utf8(folder_)), before);
        EXPECT_FALSE(guard->check(app_path()));
    }
}

// A body longer than the signed release lists is refused at its answer's head: none of it is
// written, and it is not asked for again, so a hostile store cannot fill the disk through it.
TEST_P(SignedInstallTest, RefusesABodyOfAnotherLengthThanListedBeforeWritingIt) {
    publish(release_of(1, {{"Vexlora.exe", 2000, 1}, {"assets.pak", 4 << 20, 2}}),
            {.padded_object = "assets.pak"});
    static_cast<void>(server_->take_stats());
    static_cast<void>(server_->take_origin_log());

    const auto refused = install();
    ASSERT_FALSE(refused) << *refused;
    EXPECT_EQ(refused.error(),
              fmt::format(messages::kFileFailed, 2,
                          fmt::format(messages::kFileDiffersFromRelease,
                                      utf8(from_utf8(folder_) / "assets.pak"))));
    EXPECT_FALSE(fs::exists(from_utf8(folder_) / "assets.pak"));
    const auto padded = release_of(1, files_).files[1].object;
    if (from_origin()) {
        const auto log = server_->take_origin_log();
        EXPECT_EQ(std::ranges::count_if(log,
                                        [&](const std::string& line) {
                                            return line.find(padded) != std::string::npos;
                                        }),
                  1)
            << ::testing::PrintToString(log);
    } else {
        const auto stats = server_->take_stats();
        // The manifest, the program, and the padded object once.
        EXPECT_EQ(stats["objectRequests"], 3) << stats.dump();
        EXPECT_LT(stats["objectBytes"].get<std::uint64_t>(), std::uint64_t{4} << 20)
            << stats.dump();
    }
}

// Paths a signed manifest may carry but the installer would not install as named, or that name
// its own files: the whole release is refused, never a part of it installed.
TEST_P(SignedInstallTest, RefusesAManifestWithAPathItWouldNotInstallAsNamed) {
    const struct {
        std::string path;
        std::string refusal;
    } cases[] = {
        {".vexlora-record", fmt::format(messages::kManifestPathRefused, ".vexlora-record")},
        {"data/assets.pak.vexlora-tmp",
         fmt::format(messages::kManifestPathRefused, "data/assets.pak.vexlora-tmp")},
        {"C:/Windows/evil.dll", fmt::format(messages::kManifestPathRefused, "C:/Windows/evil.dll")},
        {"Vexlora.exe:stream", fmt::format(messages::kManifestPathRefused, "Vexlora.exe:stream")},
        {"bin/CON.dll", fmt::format(messages::kManifestPathRefused, "bin/CON.dll")},
        {"bin/core.dll.", fmt::format(messages::kManifestPathRefused, "bin/core.dll.")},
    };
    const std::string base = base_;
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.path);
        base_ = fmt::format("{}{}/", base, index);
        fs::remove_all(from_utf8(folder_));
        publish(release_of(1, {{"Vexlora.exe", 2000, 1}}));
        ASSERT_TRUE(install());
        const auto before = installed_files(from_utf8(folder_));

        publish(release_of(2, {{"Vexlora.exe", 2100, 2}, {c.path, 10, 3}}));
        const auto refused = install();
        ASSERT_FALSE(refused) << *refused;
        EXPECT_EQ(refused.error(), fmt::format(messages::kManifestUnsupported, c.refusal));
        EXPECT_EQ(installed_files(from_utf8(folder_)), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, SignedInstallTest,
                         ::testing::Values(Where::store, Where::origin, Where::https_origin),
                         [](const auto& info) {
                             return info.param == Where::store    ? "Store"
                                    : info.param == Where::origin ? "Origin"
                                                                  : "HttpsOrigin";
                         });

}  // namespace
}  // namespace vexlora::installer
