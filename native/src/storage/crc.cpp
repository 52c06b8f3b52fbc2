#include "storage/crc.h"

#include <array>
#include <bit>
#include <cstring>

namespace vexlora::storage::crc {

namespace {

// Reflected CRCs (least significant bit first), all with every bit set at the start and
// inverted at the end, computed eight bytes at a time ("slicing by 8"): table k holds the effect
// of a byte followed by k zero bytes.
template <typename Word>
struct Tables {
    std::array<std::array<Word, 256>, 8> by_distance{};
};

template <typename Word>
constexpr Tables<Word> make_tables(Word reflected_polynomial) {
    Tables<Word> tables;
    for (unsigned byte = 0; byte < 256; ++byte) {
        Word value = byte;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1U) != 0 ? (value >> 1) ^ reflected_polynomial : value >> 1;
        }
        tables.by_distance[0][byte] = value;
    }
    for (std::size_t distance = 1; distance < 8; ++distance) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            const Word previous = tables.by_distance[distance - 1][byte];
            tables.by_distance[distance][byte] =
                (previous >> 8) ^ tables.by_distance[0][previous & 0xFFU];
        }
    }
    return tables;
}

constexpr std::uint64_t reflect(std::uint64_t polynomial) {
    std::uint64_t reflected = 0;
    for (int bit = 0; bit < 64; ++bit) {
        reflected |= ((polynomial >> bit) & 1U) << (63 - bit);
    }
    return reflected;
}

constexpr auto kCrc32 = make_tables<std::uint32_t>(0xEDB88320U);
constexpr auto kCrc32c = make_tables<std::uint32_t>(0x82F63B78U);
constexpr auto kCrc64Nvme = make_tables<std::uint64_t>(reflect(0xAD93D23594C93659ULL));

template <typename Word>
Word update_register(const Tables<Word>& tables, Word value, std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    for (; size >= 8; data += 8, size -= 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, data, 8);
        if constexpr (std::endian::native == std::endian::big) {
            eight = std::byteswap(eight);
        }
        eight ^= value;
        Word next = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            next ^= tables.by_distance[7 - i][(eight >> (8 * i)) & 0xFFU];
        }
        value = next;
    }
    for (; size > 0; ++data, --size) {
        value = (value >> 8) ^ tables.by_distance[0][(value ^ *data) & 0xFFU];
    }
    return value;
}

}  // namespace

Crc::Crc(Algorithm algorithm) : algorithm_(algorithm), register_(~std::uint64_t{0}) {}

void Crc::update(std::string_view bytes) {
    switch (algorithm_) {
        case Algorithm::crc32:
            register_ = update_register(kCrc32, static_cast<std::uint32_t>(register_), bytes);
            break;
        case Algorithm::crc32c:
            register_ = update_register(kCrc32c, static_cast<std::uint32_t>(register_), bytes);
            break;
        case Algorithm::crc64nvme:
            register_ = update_register(kCrc64Nvme, register_, bytes);
            break;
    }
}

std::string Crc::digest() const {
    const std::size_t width = algorithm_ == Algorithm::crc64nvme ? 8 : 4;
    const std::uint64_t value = ~register_;
    std::string bytes(width, '\0');
    for (std::size_t i = 0; i < width; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * (width - 1 - i))) & 0xFFU);
    }
    return bytes;
}

}  // namespace vexlora::storage::crc
