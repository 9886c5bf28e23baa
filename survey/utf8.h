// SPDX-License-Identifier: ISC
// Where text is UTF-8 and where it is not, for the renderers that must keep every byte.

#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace probe_lab {

// The length of the well-formed UTF-8 character at text[at], or 0 where
// none starts there (a stray byte, a cut or overlong sequence, a surrogate).
size_t utf8_length_at(const std::string &text, size_t at);

bool valid_utf8(const std::string &text);

// The byte as \xNN.
std::string hex_byte(unsigned char byte);

// Each character of text, or \xNN for each byte that is not printable UTF-8,
// with escape(text, at, length) choosing how a printable one is written.
template <typename escaper> std::string shown(const std::string &text, escaper escape)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		const auto byte = static_cast<unsigned char>(text[at]);
		// C0 and C1 controls, and DEL, are not to be seen.
		const bool control = length == 0 || byte < 0x20 || byte == 0x7f ||
		                     (length == 2 && byte == 0xc2 &&
		                      static_cast<unsigned char>(text[at + 1]) < 0xa0);
		if (control) {
			for (size_t i = 0; i < std::max<size_t>(length, 1); ++i)
				out += hex_byte(static_cast<unsigned char>(text[at + i]));
			at += std::max<size_t>(length, 1);
			continue;
		}
		out += escape(text, at, length);
		at += length;
	}
	return out;
}

// Every printable character as it is but a backslash, which shows as \\,
// and \xNN for each other byte: what any bytes were can be read back.
std::string printable(const std::string &text);

// How many columns a terminal gives text that is printable UTF-8: one for
// each character.
size_t display_width(const std::string &text);

}  // namespace probe_lab
