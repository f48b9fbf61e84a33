#pragma once
// Internal: libsodium must be initialised once before its generator and its
// runtime-selected implementations are used.

namespace velta::crypto::detail {

void ensure_sodium() noexcept;

}  // namespace velta::crypto::detail
