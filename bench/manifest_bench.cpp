// An up-to-date folder of many files brought up to date again: by listing the bucket (a build
// without release keys) against by the signed manifest, from the S3 test server and from nginx
// as a static origin (one conditional request). Prints the median wall time of each over the
// rounds, run interleaved in one session, with its ratio against the listing, the requests each
// sent, and the size of the signed manifest.
//
// Usage: manifest_bench [FILES] [ROUNDS]   (default 20000 files of 1 KiB, 7 rounds), from the
// repository's root (it starts tests/s3/server.js and signs with tests/release/fixtures).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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

struct Path {
    const char* name;
    installer::StorageSettings settings;
    bool signed_build;
    std::string folder;
    std::vector<double> seconds;
    std::string requests;
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    constexpr std::size_t kFileSize = 1024;

    S3TestServer server;
    const int origin_port = server.start_origin().port;
    const auto now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    release::Manifest manifest{release::kManifestFormat, "bench", 1, now, now + std::chrono::days(30), {}};
    std::vector<TestObject> listed;
    std::vector<TestObject> objects;
    for (std::size_t index = 0; index < files; ++index) {
        const auto seed = static_cast<std::uint32_t>(index + 1);
        const std::string path = fmt::format("data/{:03}/file-{:05}.bin", index % 200, index);
        const std::string sha256 = storage::crypto::to_hex(
            storage::crypto::sha256(testing::pattern_bytes(seed, kFileSize)));
        manifest.files.push_back({path, kFileSize, sha256, release::content_object_name(sha256)});
        listed.push_back({"bench/latest/" + path, kFileSize, seed, std::nullopt});
        TestObject object{"bench/" + manifest.files.back().object, kFileSize, seed, std::nullopt};
        objects.push_back(object);
        object.key = manifest.files.back().object;
        object.to_origin = true;
        objects.push_back(object);
    }
    const std::string body = release::serialize(manifest);
    TestObject in_store{"bench/release.manifest", 0, 0, body};
    in_store.signed_with = "tests/release/fixtures/first.pem";
    TestObject on_origin = in_store;
    on_origin.key = "release.manifest";
    on_origin.to_origin = true;
    objects.push_back(in_store);
    objects.push_back(on_origin);
    fmt::print("publishing {} files twice in the store and once on the origin...\n", files);
    server.put(listed);
    server.put(objects);

    testing::TempFolder temp;
    installer::StorageSettings store{server.proxy_endpoint(), "ru-1", S3TestServer::kAccessKeyId,
                                     S3TestServer::kSecretAccessKey, S3TestServer::kBucket,
                                     "bench/latest/", "path"};
    store.manifest_key = "bench/release.manifest";
    installer::StorageSettings origin = store;
    origin.release_url = fmt::format("http://127.0.0.1:{}/release.manifest", origin_port);
    std::vector<Path> paths = {
        {"listing, S3", store, false, (temp.path() / "listing").string(), {}, {}},
        {"manifest, S3", store, true, (temp.path() / "manifest-s3").string(), {}, {}},
        {"manifest, origin", origin, true, (temp.path() / "manifest-origin").string(), {}, {}},
    };
    const std::string keys = first_line("tests/release/fixtures/first.pub");
    tasks::Runtime runtime;
    const auto run = [&](const Path& path) {
        installer::InstallServices services{std::make_shared<NoProgress>(), &runtime,
                                            path.settings, stdout, stderr};
        services.register_app = false;
        services.release_public_keys = path.signed_build ? keys : "";
        services.state_folder = (temp.path() / "state").string();
        auto task = runtime.spawn(
            [&] { return installer::install_application(services, path.folder); });
        auto outcome = task.join();
        if (!outcome || !*outcome) {
            fmt::print(stderr, "{} failed: {}\n", path.name,
                       outcome ? outcome->error() : std::string("task"));
            std::exit(1);
        }
        return **outcome;
    };
    for (const auto& path : paths) {
        fmt::print("first install, {}: {}\n", path.name, run(path));
    }
    FILE* quiet = std::fopen("/dev/null", "w");
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < paths.size(); ++turn) {
            auto& path = paths[(turn + static_cast<std::size_t>(round)) % paths.size()];
            static_cast<void>(server.take_stats());
            static_cast<void>(server.take_origin_log());
            std::fflush(stdout);
            const auto started = std::chrono::steady_clock::now();
            installer::InstallServices services{std::make_shared<NoProgress>(), &runtime,
                                                path.settings, quiet, quiet};
            services.register_app = false;
            services.release_public_keys = path.signed_build ? keys : "";
            services.state_folder = (temp.path() / "state").string();
            auto task = runtime.spawn(
                [&] { return installer::install_application(services, path.folder); });
            const auto outcome = task.join();
            path.seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            if (!outcome || !*outcome || !(*outcome)->contains("|0|")) {
                fmt::print(stderr, "{}: not a no-op\n", path.name);
                return 1;
            }
            const auto stats = server.take_stats();
            const auto origin_requests = server.take_origin_log();
            path.requests = fmt::format("{} listing + {} object requests to the store, {} to the origin ({})",
                                        stats.value("listRequests", 0), stats.value("objectRequests", 0),
                                        origin_requests.size(),
                                        origin_requests.empty() ? "" : origin_requests.front());
        }
    }
    std::fclose(quiet);
    const auto median = [](std::vector<double> values) {
        std::ranges::sort(values);
        return values[values.size() / 2];
    };
    const double listing = median(paths[0].seconds);
    fmt::print("\nno-op of {} files, median of {} rounds\n", files, rounds);
    for (const auto& path : paths) {
        const double seconds = median(path.seconds);
        fmt::print("  {:<18} {:8.3f} s  {:5.2f}x listing  {}\n", path.name, seconds,
                   seconds / listing, path.requests);
    }
    // A signature line has the same length whatever the key and signature.
    const std::size_t signed_size =
        release::signed_object(std::string(16, '0'), std::string(64, '\0'), body).size();
    fmt::print("signed manifest of {} files: {} bytes (body {} bytes)\n", files, signed_size,
               body.size());
    return 0;
}
