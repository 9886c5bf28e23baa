// SPDX-License-Identifier: ISC
// Where text is UTF-8 and where it is not, for the renderers that must keep every byte.

#pragma once

#include <cstddef>
#include <string>

namespace probe_lab {

// The length of the well-formed UTF-8 character at text[at], or 0 where
// none starts there (a stray byte, a cut or overlong sequence, a surrogate).
size_t utf8_length_at(const std::string &text, size_t at);

bool valid_utf8(const std::string &text);

}  // namespace probe_lab
