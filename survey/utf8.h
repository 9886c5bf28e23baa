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

// Whether the character of this length at text[at] (0: no character, a
// stray byte) is not to be seen: C0 and C1 controls, and DEL, which some
// terminals take as the start of an escape.
inline bool not_printable(const std::string &text, size_t at, size_t length)
{
	const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
	return length == 0 || (length == 1 && (byte(0) < 0x20 || byte(0) == 0x7f)) ||
	       (length == 2 && byte(0) == 0xc2 && byte(1) < 0xa0);
}

// Each character of text, or \xNN for each byte that is not printable UTF-8,
// with escape(text, at, length) choosing how a printable one is written.
template <typename escaper> std::string shown(const std::string &text, escaper escape)
{
	std::string out;
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		if (not_printable(text, at, length)) {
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
