// SPDX-License-Identifier: ISC
// Where text is UTF-8 and where it is not, for the renderers that must keep every byte.

#include "utf8.h"

#include <cstdio>

namespace probe_lab {

namespace {

// How long a sequence that starts with lead is, and the range its second
// byte must fall in, which rules out overlong forms and surrogates; 0 for
// a byte that starts none.
struct sequence_shape {
	size_t length;
	unsigned low;
	unsigned high;
};

sequence_shape shape_of(unsigned lead)
{
	if (lead >= 0xc2 && lead <= 0xdf)
		return {2, 0x80, 0xbf};
	if (lead >= 0xe0 && lead <= 0xef)
		return {3, lead == 0xe0 ? 0xa0U : 0x80U, lead == 0xed ? 0x9fU : 0xbfU};
	if (lead >= 0xf0 && lead <= 0xf4)
		return {4, lead == 0xf0 ? 0x90U : 0x80U, lead == 0xf4 ? 0x8fU : 0xbfU};
	return {0, 0, 0};
}

}  // namespace

size_t utf8_length_at(const std::string &text, size_t at)
{
	const auto byte = [&](size_t i) {
		return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U;
	};
	if (at >= text.size())
		return 0;
	if (byte(at) < 0x80)
		return 1;
	const sequence_shape shape = shape_of(byte(at));
	if (shape.length == 0 || byte(at + 1) < shape.low || byte(at + 1) > shape.high)
		return 0;
	for (size_t i = 2; i < shape.length; ++i)
		if (byte(at + i) < 0x80 || byte(at + i) > 0xbf)
			return 0;
	return shape.length;
}

bool valid_utf8(const std::string &text)
{
	for (size_t at = 0; at < text.size();) {
		const size_t length = utf8_length_at(text, at);
		if (length == 0)
			return false;
		at += length;
	}
	return true;
}

std::string hex_byte(unsigned char byte)
{
	char text[8];
	(void)std::snprintf(text, sizeof text, "\\x%02x", byte);
	return text;
}

std::string printable(const std::string &text)
{
	return shown(text, [](const std::string &all, size_t at, size_t length) {
		return all[at] == '\\' ? std::string("\\\\") : all.substr(at, length);
	});
}

size_t display_width(const std::string &text)
{
	size_t width = 0;
	for (const char c : text)
		if ((static_cast<unsigned char>(c) & 0xc0) != 0x80)
			++width;
	return width;
}

}  // namespace probe_lab
