#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The cyclic redundancy checks that S3 offers as object checksums, computed the same way on every
// platform.
namespace vexlora::storage::crc {

enum class Algorithm { crc32, crc32c, crc64nvme };

// A check computed piece by piece as the bytes arrive.
class Crc {
  public:
    explicit Crc(Algorithm algorithm);

    void update(std::string_view bytes);
    // The check of every byte given, its bytes most significant first (as S3 encodes it).
    [[nodiscard]] std::string digest() const;

  private:
    Algorithm algorithm_;
    std::uint64_t register_;
};

}  // namespace vexlora::storage::crc
