// SPDX-License-Identifier: ISC
// What a kept file must hold, so that one cut short or changed is told
// before it is used: its size and the XXH3 digest of its bytes.

#pragma once

#include <string>

namespace probe_lab {

// "<size> <digest in hex>"; empty where the file cannot be read.
std::string file_digest(const std::string &path);

// The same for bytes in memory.
std::string bytes_digest(const std::string &bytes);

// How the file at path differs from the digest it was sealed with: empty
// where it does not, else "1048576 bytes, not 61440000", "not the bytes it
// was made with", or why it cannot be read.
std::string digest_damage(const std::string &path, const std::string &sealed);

}  // namespace probe_lab
