#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "publish/publish.h"
#include "publish/release_store.h"
#include "storage/s3_client.h"

// The publisher's files and their way into the store.
namespace vexlora::publish {

struct LocalFile {
    std::string path;      // below the release folder, parts separated by "/"
    std::string location;  // on this machine
    std::uint64_t size = 0;
    std::string sha256;  // lowercase hexadecimal
    storage::ObjectChecksum sha256_checksum;  // the same, as the store takes it
    // Of the whole file, for the store to check a multipart upload against.
    storage::ObjectChecksum crc64nvme;
};

// Every file below `folder` (links followed, a link back into a folder being walked refused),
// by path; not yet hashed.
[[nodiscard]] std::expected<std::vector<LocalFile>, Failure> find_files(const std::string& folder);

// One live line on a terminal, standard error, while work goes on; nothing elsewhere.
class ProgressLine {
  public:
    ProgressLine(std::FILE* err, std::function<std::string(std::uint64_t items, std::uint64_t bytes)> text);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void add(std::uint64_t items, std::uint64_t bytes);

  private:
    void draw(bool last);

    std::FILE* err_;
    bool shown_;
    std::function<std::string(std::uint64_t, std::uint64_t)> text_;
    std::mutex mutex_;
    std::uint64_t items_ = 0;
    std::uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point drawn_{};
};

// Runs `work(i)` for i below `count`, `jobs` at a time; once one fails no new one starts. The
// failure of the lowest index is returned.
[[nodiscard]] Outcome for_each_in_parallel(std::size_t count, int jobs,
                                           const std::function<Outcome(std::size_t)>& work);

// Computes each file's SHA-256 and CRC-64/NVME, `jobs` at a time.
[[nodiscard]] Outcome hash_files(std::vector<LocalFile>& files, int jobs, ProgressLine& progress);

// Uploads the file to `key`: in one request with its SHA-256 up to `part_size`, in parts of
// `part_size` above, each part with its CRC-64/NVME and the whole object with the file's, all
// checked by the store. A file that no longer has the bytes it was hashed with is refused by the
// store, so no object ever holds other bytes than its name says.
[[nodiscard]] Outcome upload_file(const ReleaseStore& store, const LocalFile& file,
                                  const std::string& key, std::uint64_t part_size,
                                  ProgressLine& progress);

// "12.3 МиБ"
[[nodiscard]] std::string byte_text(std::uint64_t bytes);

}  // namespace vexlora::publish
