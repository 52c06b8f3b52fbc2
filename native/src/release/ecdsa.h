#pragma once

#include <string_view>

// ECDSA over P-256 with SHA-256, from the platform's library (OpenSSL, BCrypt). Points are
// uncompressed (0x04, X, Y); signatures are r then s, 32 bytes each, the form BCrypt takes.
namespace vexlora::release::ecdsa {

// Whether `point` is a point of the curve that a key can be made of.
[[nodiscard]] bool valid_point(std::string_view point);

// Whether `raw_signature` is the signature by `point` over the SHA-256 of `message`.
[[nodiscard]] bool verify(std::string_view point, std::string_view message,
                          std::string_view raw_signature);

}  // namespace vexlora::release::ecdsa
