// A signed release fetched whole into an empty folder from nginx as a static origin: the
// installer's engine (each file checked against the manifest's SHA-256 while it streams) against
// four curl processes, one quarter of the files each, followed by `sha256sum -c` of the same
// hashes. Prints the median wall time of each over the rounds, run interleaved in one session,
// and their ratio.
//
// Usage: fetch_bench [FILES] [MIB] [ROUNDS]   (default 64 files of 16 MiB, 5 rounds), from the
// repository's root (it starts tests/s3/server.js and signs with tests/release/fixtures).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "installer/installer.h"
#include "release_bench_support.h"
#include "release/manifest.h"
#include "s3_test_server.h"
#include "storage/crypto.h"
#include "test_files.h"

namespace {

using namespace vexlora;
using testing::S3TestServer;
using testing::TestObject;

using bench::first_line;
using bench::NoProgress;

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const std::size_t size = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 16) << 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

    S3TestServer server;
    const int origin_port = server.start_origin().port;
    const auto now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    release::Manifest manifest{release::kManifestFormat, "bench", 1, now,
                               now + std::chrono::days(30), {}};
    std::vector<TestObject> objects;
    for (std::size_t index = 0; index < files; ++index) {
        const auto seed = static_cast<std::uint32_t>(index + 1);
        const std::string sha256 =
            storage::crypto::to_hex(storage::crypto::sha256(testing::pattern_bytes(seed, size)));
        manifest.files.push_back({fmt::format("data/file-{:03}.bin", index), size, sha256,
                                  release::content_object_name(sha256)});
        TestObject object{manifest.files.back().object, size, seed, std::nullopt};
        object.to_origin = true;
        objects.push_back(object);
    }
    TestObject signed_manifest{"release.manifest", 0, 0, release::serialize(manifest)};
    signed_manifest.signed_with = "tests/release/fixtures/first.pem";
    signed_manifest.to_origin = true;
    objects.push_back(signed_manifest);
    fmt::print("publishing {} files of {} MiB on the origin...\n", files, size >> 20);
    server.put(objects);

    testing::TempFolder temp;
    const std::string base = fmt::format("http://127.0.0.1:{}/", origin_port);
    installer::StorageSettings origin{server.proxy_endpoint(), "ru-1", S3TestServer::kAccessKeyId,
                                      S3TestServer::kSecretAccessKey, S3TestServer::kBucket,
                                      "bench/latest/", "path"};
    origin.release_url = base + "release.manifest";
    const std::string keys = first_line("tests/release/fixtures/first.pub");
    const auto folder = temp.path() / "folder";

    // The peer: four curls, each fetching a quarter of the objects one after another, then one
    // sha256sum checking every file against the manifest's hash.
    const auto curl_folder = temp.path() / "curl";
    std::filesystem::create_directories(curl_folder);
    std::string curls;
    {
        std::ofstream sums(temp.path() / "sums");
        std::vector<std::string> groups(4);
        for (std::size_t index = 0; index < files; ++index) {
            const auto& file = manifest.files[index];
            const std::string name = fmt::format("{}/{:03}.bin", curl_folder.string(), index);
            groups[index % groups.size()] += fmt::format(" {}{} -o {}", base, file.object, name);
            sums << file.sha256 << "  " << name << '\n';
        }
        for (const auto& group : groups) {
            if (!group.empty()) {
                curls += fmt::format("curl -sSf{} & ", group);
            }
        }
    }
    const std::string fetch = fmt::format("rm -f {}/*.bin; {}wait", curl_folder.string(), curls);
    const std::string check =
        fmt::format("sha256sum --quiet -c {}", (temp.path() / "sums").string());

    tasks::Runtime runtime;
    FILE* quiet = std::fopen("/dev/null", "w");
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> theirs_fetching;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours_now = (turn + round) % 2 == 0;
            std::filesystem::remove_all(folder);
            std::filesystem::remove_all(temp.path() / "state");
            const auto started = std::chrono::steady_clock::now();
            if (ours_now) {
                installer::InstallServices services{std::make_shared<NoProgress>(), &runtime,
                                                    origin, quiet, quiet};
                services.register_app = false;
                services.release_public_keys = keys;
                services.state_folder = (temp.path() / "state").string();
                auto task = runtime.spawn(
                    [&] { return installer::install_application(services, folder.string()); });
                const auto outcome = task.join();
                if (!outcome || !*outcome) {
                    fmt::print(stderr, "install failed: {}\n",
                               outcome ? outcome->error() : std::string("task"));
                    return 1;
                }
                if (!(*outcome)->contains(fmt::format("|{}|", files))) {
                    fmt::print(stderr, "not a whole install: {}\n", **outcome);
                    return 1;
                }
            } else {
                if (std::system(fetch.c_str()) != 0) {
                    fmt::print(stderr, "four curls failed\n");
                    return 1;
                }
                theirs_fetching.push_back(std::chrono::duration<double>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
                if (std::system(check.c_str()) != 0) {
                    fmt::print(stderr, "sha256sum failed\n");
                    return 1;
                }
            }
            (ours_now ? ours : theirs)
                .push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         started)
                               .count());
        }
    }
    std::fclose(quiet);
    const double mine = median(ours);
    const double peer_seconds = median(theirs);
    fmt::print("\n{} files of {} MiB from nginx, median of {} rounds\n", files, size >> 20, rounds);
    fmt::print("  signed install (SHA-256 while streaming) {:8.3f} s  {:5.2f}x peer\n", mine,
               mine / peer_seconds);
    fmt::print("  four curls + sha256sum -c               {:8.3f} s  (the curls alone {:.3f} s)\n",
               peer_seconds, median(theirs_fetching));
    return 0;
}
