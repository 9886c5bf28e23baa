// SPDX-License-Identifier: ISC
// The ELF image taken out of a bzImage, as its boot protocol lays it out.
#include "kernel_image.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <elf.h>
#include <unistd.h>

#include "host_programs.h"
#include "system.h"

namespace probe_lab {

namespace {

// XEN_ELFNOTE_PHYS32_ENTRY: the note that marks the PVH entry point.
constexpr unsigned pvh_note_type = 18;

bool has_pvh_entry(const std::string &elf)
{
	Elf64_Ehdr header{};
	std::memcpy(&header, elf.data(), sizeof header);
	for (unsigned i = 0; i < header.e_phnum; ++i) {
		Elf64_Phdr ph{};
		const size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
		if (at + sizeof ph > elf.size())
			return false;
		std::memcpy(&ph, elf.data() + at, sizeof ph);
		if (ph.p_type != PT_NOTE || ph.p_offset + ph.p_filesz > elf.size())
			continue;
		const size_t end = ph.p_offset + ph.p_filesz;
		for (size_t note = ph.p_offset; note + sizeof(Elf64_Nhdr) <= end;) {
			Elf64_Nhdr n{};
			std::memcpy(&n, elf.data() + note, sizeof n);
			const std::string name(elf.data() + note + sizeof n,
			                       n.n_namesz > 0 ? n.n_namesz - 1 : 0);
			if (name == "Xen" && n.n_type == pvh_note_type)
				return true;
			note += sizeof n + ((n.n_namesz + 3) & ~3U) + ((n.n_descsz + 3) & ~3U);
		}
	}
	return false;
}

// How the kernel's payload is compressed, by its first bytes: the command
// that unpacks it, or none.
std::vector<std::string> unpacker_of(const std::string &payload)
{
	const std::pair<std::string, std::vector<std::string>> payload_formats[] = {
	    {std::string("\xfd\x37\x7a\x58\x5a\x00", 6), {"xz", "-dcq"}},
	    {"\x28\xb5\x2f\xfd", {"zstd", "-dcq"}},
	    {"\x02\x21\x4c\x18", {"lz4", "-dcq"}},
	    {"\x1f\x8b", {"gzip", "-dcq"}},
	    {"BZh", {"bzip2", "-dcq"}},
	    {std::string("\x5d\x00", 2), {"xz", "--format=lzma", "-dcq"}},
	};
	for (const auto &[magic, argv] : payload_formats)
		if (payload.compare(0, magic.size(), magic) == 0)
			return argv;
	return {};
}

// The compressed payload of a bzImage and the size it unpacks to, from the
// boot protocol's setup header: sectors of setup code, then where the
// payload lies past them and how long it is. Empty, or why there is none.
std::string payload_of(const std::string &vmlinuz, std::string &payload, uint32_t &size)
{
	std::string image;
	if (!read_file(vmlinuz, image) || !has_boot_header(image))
		return "not a bzImage";
	const auto u32 = [&](size_t at) {
		uint32_t value = 0;
		std::memcpy(&value, image.data() + at, 4);
		return value;
	};
	const unsigned setup_sectors =
	    image[0x1f1] == 0 ? 4 : static_cast<unsigned char>(image[0x1f1]);
	const size_t start = (setup_sectors + 1) * 512 + u32(0x248);
	const size_t length = u32(0x24c);
	if (length < 8 || start + length > image.size())
		return "no payload";
	// The build appends the uncompressed size to the compressed stream.
	payload = image.substr(start, length - 4);
	size = u32(start + length - 4);
	return {};
}

// The ELF image inside a bzImage; empty, or why not.
std::string extract_elf(const std::string &vmlinuz, const std::string &work,
                        const std::string &elf_path)
{
	std::string payload;
	uint32_t size = 0;
	if (std::string reason = payload_of(vmlinuz, payload, size); !reason.empty())
		return reason;
	std::vector<std::string> argv = unpacker_of(payload);
	if (argv.empty())
		return "a payload of no known compression";
	const std::string compressed = work + "/payload";
	if (!write_file(compressed, payload, opening::emptied))
		return compressed + ": " + error_text(errno);
	argv.push_back(compressed);
	std::string reason = run_into(argv, elf_path);
	unlink(compressed.c_str());
	std::string elf;
	if (reason.empty() &&
	    (!read_file(elf_path, elf) || elf.size() != size || elf.compare(0, 4, ELFMAG) != 0))
		reason = "the payload is no ELF image of the size given";
	if (reason.empty() && !has_pvh_entry(elf))
		reason = "no PVH entry point";
	return reason;
}

}  // namespace

bool has_boot_header(const std::string &start)
{
	return start.size() >= 0x250 && start.compare(0x202, 4, "HdrS") == 0;
}

std::string place_kernel(const std::string &vmlinuz, const std::string &work,
                         const std::string &path)
{
	// The compressed image boots all the same.
	if (extract_elf(vmlinuz, work, path).empty())
		return {};
	std::error_code ec;
	std::filesystem::copy_file(vmlinuz, path, std::filesystem::copy_options::overwrite_existing,
	                           ec);
	return ec ? vmlinuz + ": " + ec.message() : "";
}

}  // namespace probe_lab
