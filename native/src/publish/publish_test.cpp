#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "installer/installer.h"
#include "polling.h"
#include "release/manifest.h"
#include "release/signing.h"
#include "s3_test_server.h"
#include "spawned_program_posix.h"
#include "storage/crypto.h"
#include "storage/s3_client.h"
#include "tasks/runtime.h"
#include "test_files.h"

extern char** environ;

namespace vexlora::publish {
namespace {

namespace fs = std::filesystem;
using testing::S3TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

using Files = std::map<std::string, std::string>;

std::string sha256_hex(std::string_view bytes) {
    return storage::crypto::to_hex(storage::crypto::sha256(bytes));
}

class Collector final : public storage::ObjectReceiver {
  public:
    bool on_start(const storage::ObjectHead&) override { return true; }
    bool on_chunk(std::string_view bytes) override {
        body.append(bytes);
        return true;
    }
    std::string body;
};

// The tool end to end against the S3 test server, through its recording proxy. Each test keeps
// to a folder of the bucket of its own.
class PublishToolTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<S3TestServer>();
        keys_ = *release::generate_key_pair();
        other_keys_ = *release::generate_key_pair();
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        root_ = temp_.path();
        folder_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        key_file_ = write_key("key.pem", keys_.private_pem);
        server_->set_faults(nlohmann::json::array());
        static_cast<void>(server_->take_stats());
    }

    std::string write_key(const std::string& name, const std::string& pem) {
        const fs::path path = root_ / name;
        std::ofstream(path) << pem;
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path.string();
    }

    std::string manifest_key() const { return folder_ + "/APP_RELEASES/release.manifest"; }
    std::string objects_prefix() const { return folder_ + "/APP_RELEASES/objects/"; }
    std::string latest_prefix() const { return folder_ + "/latest/"; }

    // A release folder with these files.
    fs::path release(const std::string& name, const Files& files) {
        const fs::path folder = root_ / name;
        for (const auto& [path, bytes] : files) {
            fs::create_directories((folder / path).parent_path());
            std::ofstream(folder / path, std::ios::binary) << bytes;
        }
        return folder;
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra) const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (!std::string_view(*entry).starts_with("VEXLORA_")) {
                environment.emplace_back(*entry);
            }
        }
        const std::vector<std::string> settings = {
            "VEXLORA_S3_ENDPOINT=" + server_->proxy_endpoint(),
            "VEXLORA_S3_REGION=ru-1",
            "VEXLORA_S3_BUCKET=vexlorapp",
            "VEXLORA_S3_PREFIX=" + latest_prefix(),
            "VEXLORA_S3_MANIFEST_KEY=" + manifest_key(),
            std::string("VEXLORA_S3_ACCESS_KEY_ID=") + S3TestServer::kAccessKeyId,
            std::string("VEXLORA_S3_SECRET_ACCESS_KEY=") + S3TestServer::kSecretAccessKey,
        };
        environment.insert(environment.end(), settings.begin(), settings.end());
        environment.insert(environment.end(), extra.begin(), extra.end());
        return environment;
    }

    // Starts `program` with the store's settings; its output goes to files of its own.
    pid_t start(const char* program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& extra_environment = {}, bool on_a_terminal = false) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ++runs_;
        return testing::spawn_program(std::move(argv), environment(extra_environment),
                                      output(runs_, "out"), output(runs_, "err"), on_a_terminal);
    }

    Finished finish(pid_t pid) {
        Finished finished;
        finished.status = testing::wait_for_program(pid);
        finished.out = testing::read_file(output(runs_, "out"));
        finished.err = testing::read_file(output(runs_, "err"));
        return finished;
    }

    Finished tool(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extra_environment = {}) {
        return finish(start(VEXLORA_PUBLISH_PATH, arguments, extra_environment));
    }

    // Publishes the folder as `version` and expects it to work.
    void publish(const fs::path& folder, const std::string& version,
                 std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"publish", folder.string(), "--version", version,
                                              "--key-file", key_file_};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const Finished published = tool(arguments);
        ASSERT_EQ(published.status, 0) << published.err;
    }

    std::string output(int run, const char* stream) const {
        return (root_ / (std::string(stream) + "-" + std::to_string(run))).string();
    }

    storage::Client client() const {
        storage::ClientConfig config;
        config.endpoint_url = server_->endpoint();
        config.region = "ru-1";
        config.credentials =
            storage::Credentials{S3TestServer::kAccessKeyId, S3TestServer::kSecretAccessKey};
        return storage::Client(config);
    }

    std::optional<std::string> object(const std::string& key) const {
        Collector collector;
        if (!client().get_object(S3TestServer::kBucket, key, collector)) {
            return std::nullopt;
        }
        return collector.body;
    }

    // The current manifest, once its signature holds under the tool's key.
    release::Manifest current_manifest() const {
        const auto signed_object = object(manifest_key());
        EXPECT_TRUE(signed_object.has_value());
        const auto keys = *release::parse_public_keys(keys_.public_text);
        const auto opened = release::open_signed(signed_object.value_or(""), keys,
                                                 std::chrono::floor<std::chrono::seconds>(
                                                     std::chrono::system_clock::now()));
        EXPECT_TRUE(opened.has_value());
        return opened ? opened->manifest : release::Manifest{};
    }

    // The release a manifest describes, read back from the objects it names.
    Files release_in_store(const release::Manifest& manifest) const {
        Files files;
        for (const auto& file : manifest.files) {
            const auto bytes = object(folder_ + "/APP_RELEASES/" + file.object);
            EXPECT_TRUE(bytes.has_value()) << file.path;
            EXPECT_EQ(sha256_hex(bytes.value_or("")), file.sha256) << file.path;
            files[file.path] = bytes.value_or("");
        }
        return files;
    }

    std::vector<std::string> keys_below(const std::string& prefix) const {
        std::vector<std::string> keys;
        const auto page =
            client().list_objects_v2({S3TestServer::kBucket, prefix, 1000, std::nullopt});
        EXPECT_TRUE(page.has_value());
        for (const auto& listed : page->contents.value_or(std::vector<storage::ListedObject>{})) {
            keys.push_back(*listed.key);
        }
        return keys;
    }

    // The uploads the proxy saw since the last call ("PUT /vexlorapp/..."), HEAD requests left out.
    std::vector<std::string> uploads() const {
        std::vector<std::string> writes;
        const auto stats = server_->take_stats();
        for (const auto& write : stats.at("writes")) {
            if (!write.get<std::string>().starts_with("HEAD ")) {
                writes.push_back(write.get<std::string>());
            }
        }
        return writes;
    }

    static inline std::unique_ptr<S3TestServer> server_;
    static inline release::KeyPair keys_;
    static inline release::KeyPair other_keys_;
    testing::TempFolder temp_;
    fs::path root_;
    std::string folder_;
    std::string key_file_;
    int runs_ = 0;
};

struct DiscardedProgress final : installer::ProgressSink {
    void report(const installer::ProgressPayload&) override {}
};

// The installer's engine as a build with the publisher's key runs it, against what the tool
// published.
class KeyedInstallTest : public PublishToolTest {
  protected:
    void SetUp() override {
        PublishToolTest::SetUp();
        // The shortcut goes to this test's own Desktop.
        setenv("USERPROFILE", root_.c_str(), 1);
        setenv("HOME", root_.c_str(), 1);
    }

    std::expected<std::string, std::string> install(const fs::path& folder) {
        installer::StorageSettings settings{server_->proxy_endpoint(),
                                            "ru-1",
                                            S3TestServer::kAccessKeyId,
                                            S3TestServer::kSecretAccessKey,
                                            S3TestServer::kBucket,
                                            latest_prefix()};
        settings.manifest_key = manifest_key();
        installer::InstallServices services{std::make_shared<DiscardedProgress>(), &runtime_,
                                            settings, out_.get(), err_.get()};
        services.register_app = false;
        services.release_public_keys = keys_.public_text;
        services.state_folder = (root_ / "state").string();
        auto task = runtime_.spawn([&] { return installer::install_application(services, folder); });
        auto outcome = task.join();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(std::unexpected("task failed"));
    }

    // The number of files a successful installation fetched, from its result line.
    static std::string fetched(const std::expected<std::string, std::string>& installed) {
        EXPECT_TRUE(installed.has_value()) << installed.error();
        const std::string& line = installed.value_or("");
        const auto first = line.find('|');
        return line.substr(first + 1, line.find('|', first + 1) - first - 1);
    }

    tasks::Runtime runtime_;
    testing::MemoryFile out_;
    testing::MemoryFile err_;
};

const Files kRelease1 = {
    {"Vexlora.exe", "program 1.0"},
    {"bin/core.dll", "core 1.0"},
    {"data/same.txt", "unchanged in every release"},
    {"data/copy.txt", "unchanged in every release"},
};
const Files kRelease2 = {
    {"Vexlora.exe", "program 2.0, longer"},
    {"data/same.txt", "unchanged in every release"},
    {"data/copy.txt", "unchanged in every release"},
    {"new.txt", "added in 2.0"},
};

TEST_F(PublishToolTest, PublishesSignedReleasesRollsBackWithAHigherSerialAndPrunes) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0"));
    const release::Manifest first = current_manifest();
    EXPECT_EQ(first.version, "1.0");
    EXPECT_EQ(first.serial, 1U);
    EXPECT_EQ(release_in_store(first), kRelease1);
    // Two files of the same bytes are one object.
    EXPECT_EQ(keys_below(objects_prefix()).size(), 3U);
    static_cast<void>(uploads());

    ASSERT_NO_FATAL_FAILURE(publish(release("2.0", kRelease2), "2.0"));
    const release::Manifest second = current_manifest();
    EXPECT_EQ(second.serial, 2U);
    EXPECT_EQ(release_in_store(second), kRelease2);
    // Only what the store did not have went up, then the manifest: its copy, and last the switch.
    const std::string bucket = "/" + folder_;
    const auto writes = uploads();
    ASSERT_EQ(writes.size(), 4U);
    EXPECT_THAT(std::vector(writes.begin(), writes.begin() + 2),
                ::testing::UnorderedElementsAre(
                    "PUT " + bucket + "/APP_RELEASES/objects/sha256/" + sha256_hex("program 2.0, longer"),
                    "PUT " + bucket + "/APP_RELEASES/objects/sha256/" + sha256_hex("added in 2.0")));
    EXPECT_EQ(writes[2], "PUT " + bucket + "/APP_RELEASES/releases/2.manifest");
    EXPECT_EQ(writes[3], "PUT " + bucket + "/APP_RELEASES/release.manifest");

    const Finished rolled_back = tool({"rollback", "--to", "1.0", "--key-file", key_file_});
    ASSERT_EQ(rolled_back.status, 0) << rolled_back.err;
    const release::Manifest third = current_manifest();
    EXPECT_EQ(third.version, "1.0");
    EXPECT_EQ(third.serial, 3U);
    EXPECT_EQ(third.files, first.files);

    const Finished listed = tool({"list", "--key-file", key_file_});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("*              3  1.0"));
    EXPECT_THAT(listed.out, HasSubstr("               2  2.0"));
    EXPECT_THAT(listed.out, HasSubstr("               1  1.0"));

    // A dry run removes nothing; then only what no kept release names goes.
    const auto objects_before = keys_below(objects_prefix());
    ASSERT_EQ(tool({"prune", "--keep", "0", "--grace-hours", "0", "--dry-run", "--key-file",
                    key_file_}).status, 0);
    EXPECT_EQ(keys_below(objects_prefix()), objects_before);
    const Finished pruned = tool({"prune", "--keep", "0", "--grace-hours", "0", "--key-file", key_file_});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_THAT(keys_below(objects_prefix()),
                ::testing::UnorderedElementsAre(
                    objects_prefix() + "sha256/" + sha256_hex("program 1.0"),
                    objects_prefix() + "sha256/" + sha256_hex("core 1.0"),
                    objects_prefix() + "sha256/" + sha256_hex("unchanged in every release")));
    EXPECT_EQ(keys_below(folder_ + "/APP_RELEASES/releases/"),
              std::vector<std::string>{folder_ + "/APP_RELEASES/releases/3.manifest"});
    EXPECT_EQ(release_in_store(current_manifest()), kRelease1);
    const Finished verified = tool({"verify", "--key-file", key_file_});
    EXPECT_EQ(verified.status, 0) << verified.err;

    // The grace period keeps what was current a moment ago.
    ASSERT_NO_FATAL_FAILURE(publish(release("2.0", kRelease2), "2.0"));
    ASSERT_EQ(tool({"prune", "--keep", "0", "--key-file", key_file_}).status, 0);
    EXPECT_EQ(keys_below(objects_prefix()).size(), 5U);
}

// A large file goes in parts, each checked by the store, and a refreshed release keeps its
// files under a new serial and expiry.
TEST_F(PublishToolTest, UploadsALargeFileInPartsAndRefreshesTheExpiry) {
    const Files files = {{"big.bin", testing::pattern_bytes(3, 11 * 1024 * 1024 + 17)},
                         {"small.txt", "small"}};
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", files), "1.0", {"--part-size", "5", "--expires-in", "2"}));
    // Three parts of at most 5 MiB, each its own PUT.
    const std::string big = "/" + sha256_hex(files.at("big.bin"));
    const auto writes = uploads();
    EXPECT_EQ(std::ranges::count_if(writes, [&](const std::string& write) {
                  return write.starts_with("PUT ") && write.ends_with(big);
              }),
              3);
    const release::Manifest published = current_manifest();
    EXPECT_EQ(release_in_store(published), files);
    const auto head = client().head_object(S3TestServer::kBucket,
                                           objects_prefix() + "sha256/" + sha256_hex(files.at("big.bin")));
    ASSERT_TRUE(head.has_value());
    ASSERT_TRUE(head->checksum.has_value());
    EXPECT_EQ(head->checksum->algorithm, storage::ChecksumAlgorithm::crc64nvme);

    const Finished refreshed = tool({"refresh", "--key-file", key_file_, "--expires-in", "40"});
    ASSERT_EQ(refreshed.status, 0) << refreshed.err;
    const release::Manifest later = current_manifest();
    EXPECT_EQ(later.serial, published.serial + 1);
    EXPECT_EQ(later.files, published.files);
    EXPECT_GE(later.expires - published.expires, std::chrono::days(37));
    EXPECT_EQ(uploads().size(), 2U);  // the manifest's copy and the manifest
}

// Until the one write of the manifest, installers see the release before it whole; its objects
// stay as they are while the next release goes up.
TEST_F(PublishToolTest, AReaderOfTheCurrentReleaseGetsItWholeWhileTheNextGoesUp) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0"));
    server_->set_faults(nlohmann::json::array(
        {{{"match", sha256_hex("added in 2.0")},
          {"method", "PUT"},
          {"action", "stall"},
          {"after", 0},
          {"ms", 1500}}}));
    const pid_t publishing =
        start(VEXLORA_PUBLISH_PATH, {"publish", release("2.0", kRelease2).string(), "--version",
                                     "2.0", "--key-file", key_file_});
    ASSERT_TRUE(testing::eventually([&] {
        return !keys_below(objects_prefix() + "sha256/" + sha256_hex("program 2.0, longer")).empty();
    }));
    const release::Manifest during = current_manifest();
    EXPECT_EQ(during.version, "1.0");
    EXPECT_EQ(release_in_store(during), kRelease1);
    const Finished published = finish(publishing);
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(release_in_store(current_manifest()), kRelease2);
    // What the reader of 1.0 started with is still whole after the switch.
    EXPECT_EQ(release_in_store(during), kRelease1);
}

TEST_F(PublishToolTest, AnInterruptedPublishLeavesTheCurrentReleaseWhole) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0"));
    const fs::path next = release("2.0", kRelease2);
    const struct {
        const char* name;
        nlohmann::json rule;
        bool killed;
    } cases[] = {
        {"the store refuses an object", {{"action", "status"}, {"status", 403}, {"code", "AccessDenied"}}, false},
        {"the connection breaks", {{"action", "cut"}, {"after", 0}}, false},
        {"the tool is killed", {{"action", "stall"}, {"after", 0}, {"ms", 60000}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json rule = c.rule;
        rule["match"] = sha256_hex("added in 2.0");
        rule["method"] = "PUT";
        server_->set_faults(nlohmann::json::array({rule}));
        const pid_t publishing = start(VEXLORA_PUBLISH_PATH, {"publish", next.string(), "--version",
                                                              "2.0", "--key-file", key_file_});
        if (c.killed) {
            ASSERT_TRUE(testing::eventually([&] {
                return !keys_below(objects_prefix() + "sha256/" + sha256_hex("program 2.0, longer")).empty();
            }));
            kill(publishing, SIGKILL);
        }
        const Finished interrupted = finish(publishing);
        EXPECT_EQ(interrupted.status, c.killed ? -SIGKILL : 1) << interrupted.err;
        const release::Manifest current = current_manifest();
        EXPECT_EQ(current.version, "1.0");
        EXPECT_EQ(release_in_store(current), kRelease1);
        server_->set_faults(nlohmann::json::array());
        EXPECT_EQ(tool({"verify", "--key-file", key_file_}).status, 0);
    }
    // The next publish completes what the interrupted ones left.
    ASSERT_NO_FATAL_FAILURE(publish(next, "2.0"));
    EXPECT_EQ(release_in_store(current_manifest()), kRelease2);
}

// An object of the right size but other bytes under a file's name (left by another tool, or
// changed in the store) is written again rather than named by the release.
TEST_F(PublishToolTest, RepairsAnObjectWhoseStoredChecksumDiffers) {
    const std::string core = objects_prefix() + "sha256/" + sha256_hex("core 1.0");
    const std::string other = "CORE 1.0";
    ASSERT_TRUE(client().put_object(S3TestServer::kBucket, core, other,
                                    {storage::ChecksumAlgorithm::sha256,
                                     storage::crypto::to_base64(storage::crypto::sha256(other))}));
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0"));
    EXPECT_EQ(object(core), "core 1.0");
    EXPECT_EQ(release_in_store(current_manifest()), kRelease1);
}

TEST_F(PublishToolTest, VerifyFindsAnObjectMissingOrChanged) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0"));
    const std::string core = objects_prefix() + "sha256/" + sha256_hex("core 1.0");
    const struct {
        const char* name;
        std::function<void()> damage;
        const char* complaint;
    } cases[] = {
        {"removed", [&] { ASSERT_TRUE(client().delete_object(S3TestServer::kBucket, core)); },
         "❌ bin/core.dll: нет объекта"},
        {"other bytes of the same length",
         [&] { server_->put({{core, 0, 0, std::string("CORE 1.0")}}); },
         "❌ bin/core.dll: содержимое объекта"},
        {"cut short", [&] { server_->put({{core, 0, 0, std::string("core")}}); },
         "❌ bin/core.dll: объект"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const Finished verified = tool({"verify", "--key-file", key_file_});
        EXPECT_EQ(verified.status, 1);
        EXPECT_THAT(verified.err, HasSubstr(c.complaint));
        EXPECT_THAT(verified.err, HasSubstr("объектов с ошибками 1 из 3"));
    }
    server_->put({{core, 0, 0, std::string("core 1.0")}});
    EXPECT_EQ(tool({"verify", "--key-file", key_file_}).status, 0);
}

// The private key is written for its owner only and never shown; it is taken from a file only
// its owner may read, or from the environment, and never from the command line.
TEST_F(PublishToolTest, KeepsTheSigningKeyToItsOwner) {
    const std::string made = (root_ / "made.pem").string();
    const Finished generated = tool({"keygen", "--out", made});
    ASSERT_EQ(generated.status, 0) << generated.err;
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string pem = testing::read_file(made);
    EXPECT_THAT(pem, HasSubstr("PRIVATE KEY"));
    const auto key = release::SigningKey::from_pem(pem);
    ASSERT_TRUE(key.has_value());
    EXPECT_THAT(generated.out, HasSubstr(key->public_text()));
    EXPECT_THAT(generated.out + generated.err, Not(HasSubstr("PRIVATE KEY")));
    EXPECT_EQ(tool({"keygen", "--out", made}).status, 1);
    EXPECT_EQ(testing::read_file(made), pem);

    const fs::path folder = release("1.0", kRelease1);
    const std::vector<std::string> publish_without_file = {"publish", folder.string(), "--version", "1.0"};
    const Finished from_environment =
        tool(publish_without_file, {"VEXLORA_RELEASE_SIGNING_KEY=" + keys_.private_pem});
    ASSERT_EQ(from_environment.status, 0) << from_environment.err;
    EXPECT_THAT(from_environment.out + from_environment.err, Not(HasSubstr("PRIVATE KEY")));

    const Finished no_key = tool(publish_without_file);
    EXPECT_EQ(no_key.status, 2);
    EXPECT_THAT(no_key.err, HasSubstr("VEXLORA_RELEASE_SIGNING_KEY"));
    fs::permissions(key_file_, fs::perms::group_read, fs::perm_options::add);
    const Finished open_to_others = tool({"publish", folder.string(), "--version", "1.1", "--key-file", key_file_});
    EXPECT_EQ(open_to_others.status, 1);
    EXPECT_THAT(open_to_others.err, HasSubstr("chmod 600"));
    EXPECT_EQ(tool({"publish", folder.string(), "--key-file", key_file_}).status, 2);
    EXPECT_EQ(current_manifest().serial, 1U);
}

// A live line on a terminal; nothing of it in a log.
TEST_F(PublishToolTest, ShowsProgressOnATerminalOnly) {
    const std::vector<std::string> arguments = {"publish", release("1.0", kRelease1).string(),
                                                "--version", "1.0", "--key-file", key_file_};
    const Finished on_a_terminal = finish(start(VEXLORA_PUBLISH_PATH, arguments, {}, true));
    ASSERT_EQ(on_a_terminal.status, 0) << on_a_terminal.out;
    EXPECT_THAT(on_a_terminal.out, HasSubstr("\rХеширование: 4/4 файлов"));
    EXPECT_THAT(on_a_terminal.out, HasSubstr("\rЗагрузка: 3/3 объектов"));
    const Finished logged = tool({"publish", release("1.1", kRelease2).string(), "--version", "1.1",
                                  "--key-file", key_file_});
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_THAT(logged.err, Not(HasSubstr("Загрузка")));
    EXPECT_THAT(logged.out, HasSubstr("✅ Выпуск 1.1 опубликован: серийный номер 2"));
}

// A dry run reads what it needs and writes nothing.
TEST_F(PublishToolTest, ADryRunChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0", {"--latest"}));
    static_cast<void>(uploads());
    const fs::path next = release("2.0", kRelease2);
    const std::vector<std::vector<std::string>> commands = {
        {"publish", next.string(), "--version", "2.0", "--latest"},
        {"rollback", "--to", "1.0", "--latest"},
        {"refresh"},
        {"prune", "--keep", "0", "--grace-hours", "0"},
    };
    for (auto arguments : commands) {
        SCOPED_TRACE(arguments.front());
        arguments.insert(arguments.end(), {"--dry-run", "--key-file", key_file_});
        const Finished tried = tool(arguments);
        EXPECT_EQ(tried.status, 0) << tried.err;
        EXPECT_THAT(uploads(), ::testing::IsEmpty());
    }
    EXPECT_EQ(current_manifest().serial, 1U);
}

// The tool never signs over a manifest it cannot trust: one signed by a key it was not given.
TEST_F(PublishToolTest, RefusesAStoreWhoseManifestIsSignedByAnotherKey) {
    const std::string other_key = write_key("other.pem", other_keys_.private_pem);
    const fs::path folder = release("1.0", kRelease1);
    ASSERT_EQ(tool({"publish", folder.string(), "--version", "1.0", "--key-file", other_key}).status, 0);
    const Finished refused = tool({"publish", folder.string(), "--version", "1.1", "--key-file", key_file_});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("подписан неизвестным ключом"));
    // After a change of key the old one is named as trusted.
    const Finished rotated = tool({"publish", folder.string(), "--version", "1.1", "--key-file",
                                   key_file_, "--public-keys", other_keys_.public_text});
    ASSERT_EQ(rotated.status, 0) << rotated.err;
    EXPECT_EQ(current_manifest().serial, 2U);
}

// An installer built without a key installs from the full copy that --latest keeps, and the next
// release fetches only what changed.
TEST_F(PublishToolTest, KeepsAFullCopyForInstallersWithoutAKey) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0", {"--latest"}));
    const fs::path installed = root_ / "installed";
    const std::vector<std::string> install = {"--silent", "--dir", installed.string(), "--no-register"};
    const std::vector<std::string> profile = {"HOME=" + root_.string(), "USERPROFILE=" + root_.string()};
    const Finished first = finish(start(VEXLORA_INSTALLER_PATH, install, profile));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_THAT(first.out, HasSubstr("|4|"));
    EXPECT_EQ(testing::installed_files(installed), kRelease1);

    ASSERT_NO_FATAL_FAILURE(publish(release("2.0", kRelease2), "2.0", {"--latest"}));
    const Finished second = finish(start(VEXLORA_INSTALLER_PATH, install, profile));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_THAT(second.out, HasSubstr("|2|"));
    EXPECT_EQ(testing::installed_files(installed), kRelease2);

    // A roll back makes the copy the old release again, copied in the store.
    static_cast<void>(uploads());
    const Finished rolled_back = tool({"rollback", "--to", "1.0", "--latest", "--key-file", key_file_});
    ASSERT_EQ(rolled_back.status, 0) << rolled_back.err;
    const auto writes = uploads();
    EXPECT_EQ(std::ranges::count_if(writes, [&](const std::string& write) {
                  return write.starts_with("PUT /" + latest_prefix());
              }),
              2);
    const Finished third = finish(start(VEXLORA_INSTALLER_PATH, install, profile));
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_THAT(third.out, HasSubstr("|2|"));
    EXPECT_EQ(testing::installed_files(installed), kRelease1);
}

// Publish 1.0 and install it; publish 2.0 while another installation of 1.0 is fetching, which
// ends with 1.0 whole; update to 2.0 fetching only what changed; roll back to 1.0, which installs
// for its higher serial, while the old manifest of 2.0 served again is refused.
TEST_F(KeyedInstallTest, InstallsEachPublishedReleaseWholeAndOnlyWhatChanged) {
    ASSERT_NO_FATAL_FAILURE(publish(release("1.0", kRelease1), "1.0"));
    const fs::path updated = root_ / "updated";
    EXPECT_EQ(fetched(install(updated)), "4");
    EXPECT_EQ(testing::installed_files(updated), kRelease1);

    const fs::path during = root_ / "during";
    server_->set_faults(nlohmann::json::array({{{"match", sha256_hex("core 1.0")},
                                                {"method", "GET"},
                                                {"action", "stall"},
                                                {"after", 0},
                                                {"ms", 1500}}}));
    static_cast<void>(server_->take_stats());
    std::expected<std::string, std::string> installed_during;
    std::thread installing([&] { installed_during = install(during); });
    // The installation has read the manifest of 1.0 once it asks for a file of it.
    const bool receiving = testing::eventually([&] {
        const auto stats = server_->take_stats();
        for (const auto& request : stats.at("objectHeaders")) {
            if (request.at("key").get<std::string>().ends_with(sha256_hex("core 1.0"))) {
                return true;
            }
        }
        return false;
    });
    const Finished published = tool({"publish", release("2.0", kRelease2).string(), "--version",
                                     "2.0", "--key-file", key_file_});
    installing.join();
    ASSERT_TRUE(receiving);
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(fetched(installed_during), "4");
    EXPECT_EQ(testing::installed_files(during), kRelease1);
    server_->set_faults(nlohmann::json::array());

    static_cast<void>(server_->take_stats());
    EXPECT_EQ(fetched(install(updated)), "2");
    EXPECT_EQ(testing::installed_files(updated), kRelease2);
    // The manifest and the two changed files, nothing else.
    EXPECT_EQ(server_->take_stats().at("objectRequests"), 3);

    const auto manifest_of_2 = object(manifest_key());
    ASSERT_EQ(tool({"rollback", "--to", "1.0", "--key-file", key_file_}).status, 0);
    EXPECT_EQ(fetched(install(updated)), "2");
    EXPECT_EQ(testing::installed_files(updated), kRelease1);

    server_->put({{manifest_key(), 0, 0, manifest_of_2}});
    const auto replayed = install(updated);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_THAT(replayed.error(), HasSubstr("Выпуск старше уже установленного"));
    EXPECT_EQ(testing::installed_files(updated), kRelease1);
}

}  // namespace
}  // namespace vexlora::publish
