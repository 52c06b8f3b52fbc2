#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "s3_test_server.h"
#include "signed_release_objects.h"
#include "test_files.h"

// The installer program built with the fixtures' first and second release keys, run in silent
// mode on each platform: it installs a release a manifest those keys sign, and refuses every
// other with its own text, whatever the environment names, leaving the folder as it was.
namespace vexlora::testing {

// What a run of the installer ended with.
struct KeyedRunOutcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the keyed program in silent mode into `folder`, its manifest key `manifest_key`, with
// these further environment variables (which may name another manifest key).
using KeyedRun = std::function<KeyedRunOutcome(
    const std::filesystem::path& folder, const std::string& manifest_key,
    const std::vector<std::pair<std::string, std::string>>& environment)>;

// The last line of a text whose lines each end with a line feed, with its line feed.
[[nodiscard]] inline std::string last_line(const std::string& text) {
    const std::size_t end = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    return text.substr(end == std::string::npos ? 0 : end + 1);
}

[[nodiscard]] inline std::map<std::string, std::string> release_files(
    const std::vector<ReleaseFile>& files) {
    std::map<std::string, std::string> bytes;
    for (const auto& file : files) {
        bytes.emplace(file.path, file.bytes());
    }
    return bytes;
}

// `base` is the test's own folder of the store; `listed_prefix` the release prefix the runs are
// given, which holds a whole release a build without keys would install.
class KeyedInstallCases {
  public:
    KeyedInstallCases(S3TestServer& server, std::string base, std::string listed_prefix,
                      KeyedRun run)
        : server_(server),
          base_(std::move(base)),
          listed_prefix_(std::move(listed_prefix)),
          run_(std::move(run)) {
        server_.put({{listed_prefix_ + "Vexlora.exe", 50, 9, std::nullopt},
                     {listed_prefix_ + "stranger.dll", 10, 9, std::nullopt}});
    }

    // A signed release installs, named by its result, and the next run fetches nothing.
    void check_install(const std::filesystem::path& folder) {
        publish(1, {{"Vexlora.exe", 3000, 1}, {"data/assets.pak", 300'000, 2}});
        const std::string program = utf8(folder / "Vexlora.exe");
        for (const char* count : {"2", "0"}) {
            const auto installed = run(folder);
            ASSERT_EQ(installed.status, 0) << installed.err;
            EXPECT_EQ(last_line(installed.out),
                      fmt::format("Приложение успешно установлено!|{}|{}\n", count, program))
                << installed.out;
            EXPECT_EQ(installed_files(folder), release_files(files_));
        }
    }

    // Each case after a good install of serial 5 into `folder`: exit 1, standard error's last
    // line the refusal's text, the folder as it was.
    void check_refusals(const std::filesystem::path& folder) {
        using namespace std::chrono_literals;
        const std::vector<ReleaseFile> good = {{"Vexlora.exe", 2000, 1}, {"bin/core.dll", 70'000, 2}};
        const std::vector<ReleaseFile> next = {{"Vexlora.exe", 21'000, 3},
                                               {"bin/core.dll", 70'000, 2}};
        // The first 8 bytes of the SHA-256 of tests/release/fixtures/other.pub's key.
        const std::string unknown_key =
            "Выпуск подписан неизвестным ключом, ничего не установлено: aba2308196e92c25\n";
        const std::string missing = "Манифест выпуска не найден в хранилище, ничего не установлено: ";
        const struct {
            const char* name;
            std::function<void(KeyedInstallCases&)> publish;
            // The whole last line, or its start when it does not end with a line feed.
            std::string refusal;
            std::vector<std::pair<std::string, std::string>> environment = {};
        } cases[] = {
            {"an object with other bytes",
             [&](KeyedInstallCases& t) { t.publish(6, next, {.tampered_object = "Vexlora.exe"}); },
             "Ошибка файла 1: содержимое файла " + utf8(folder / "Vexlora.exe") +
                 " не совпадает с подписанным выпуском\n"},
            {"a manifest changed after signing",
             [&](KeyedInstallCases& t) { t.publish(6, next, {.tampered_manifest = true}); },
             "Подпись выпуска неверна, ничего не установлено: "},
            {"a manifest signed by another key",
             [&](KeyedInstallCases& t) { t.publish(6, next, {.signed_with = "other"}); },
             unknown_key},
            {"an expired manifest",
             [&](KeyedInstallCases& t) {
                 auto manifest = release_manifest(6, next);
                 manifest.created = seconds_now() - 24h * 60;
                 manifest.expires = seconds_now() - 1h;
                 t.files_ = next;
                 t.put(manifest, {});
             },
             "Срок действия выпуска истёк, ничего не установлено: "},
            {"an older release",
             [&](KeyedInstallCases& t) { t.publish(4, next); },
             "Выпуск старше уже установленного, ничего не установлено: номер 4 меньше 5\n"},
            {"no manifest", [](KeyedInstallCases&) {}, missing + "{base}missing.manifest\n",
             {{"VEXLORA_S3_MANIFEST_KEY", "{base}missing.manifest"}}},
            // What a build without keys reads for its release, or what would name other keys:
            // none makes this build list the prefix, which holds a whole release.
            {"no manifest, and the release keys' name set empty",
             [](KeyedInstallCases&) {}, missing + "{base}missing.manifest\n",
             {{"VEXLORA_S3_MANIFEST_KEY", "{base}missing.manifest"},
              {"VEXLORA_RELEASE_PUBLIC_KEYS", ""}}},
            {"another key named by the release keys' name",
             [&](KeyedInstallCases& t) { t.publish(6, next, {.signed_with = "other"}); },
             unknown_key,
             {{"VEXLORA_RELEASE_PUBLIC_KEYS",
               read_file("tests/release/fixtures/other.pub").substr(0, 124)}}},
            {"an empty manifest key", [](KeyedInstallCases&) {},
             "Подпись выпуска неверна, ничего не установлено: ",
             {{"VEXLORA_S3_MANIFEST_KEY", ""}}},
        };
        const std::string base = base_;
        for (std::size_t index = 0; index < std::size(cases); ++index) {
            const auto& c = cases[index];
            SCOPED_TRACE(c.name);
            base_ = fmt::format("{}{}/", base, index);
            std::filesystem::remove_all(folder);
            publish(5, good);
            const auto installed = run(folder);
            ASSERT_EQ(installed.status, 0) << installed.err;
            const auto before = installed_files(folder);

            c.publish(*this);
            auto environment = c.environment;
            for (auto& [name, value] : environment) {
                value = replaced_base(value);
            }
            const auto refused = run_(folder, manifest_key(), environment);
            EXPECT_EQ(refused.status, 1) << refused.out;
            const std::string refusal = replaced_base(c.refusal);
            if (refusal.ends_with('\n')) {
                EXPECT_EQ(last_line(refused.err), refusal) << refused.err;
            } else {
                EXPECT_TRUE(last_line(refused.err).starts_with(refusal)) << refused.err;
            }
            EXPECT_EQ(refused.out.find("Приложение успешно установлено!"), std::string::npos);
            EXPECT_TRUE(installed_files(folder) == before);  // bytes
        }
        base_ = base;
    }

  private:
    void publish(std::uint64_t serial, std::vector<ReleaseFile> files,
                 const Publication& how = {}) {
        files_ = std::move(files);
        put(release_manifest(serial, files_), how);
    }
    void put(const release::Manifest& manifest, const Publication& how) {
        server_.put(release_objects(base_, manifest, files_, how));
    }
    [[nodiscard]] std::string manifest_key() const { return base_ + "release.manifest"; }
    [[nodiscard]] std::string replaced_base(std::string text) const {
        if (const auto at = text.find("{base}"); at != std::string::npos) {
            text.replace(at, 6, base_);
        }
        return text;
    }
    KeyedRunOutcome run(const std::filesystem::path& folder) {
        return run_(folder, manifest_key(), {});
    }

    S3TestServer& server_;
    std::string base_;
    std::string listed_prefix_;
    KeyedRun run_;
    std::vector<ReleaseFile> files_;
};

}  // namespace vexlora::testing
