// SPDX-License-Identifier: ISC
// The steps that the table's rows are made of, built from their words.
#include "step_builders.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace probe_lab::steps {

step lay_out(const std::string &dir)
{
	return {verb::lay_out, {dir}};
}

step lay_out_linked(const std::string &dir)
{
	return {verb::lay_out_linked, {dir}};
}

step make_dirs(std::vector<std::string> dirs)
{
	return {verb::make_dirs, std::move(dirs)};
}

step sparse_file(const std::string &path, int mib)
{
	return {verb::sparse_file, {path, std::to_string(mib)}};
}

step run(std::vector<std::string> argv)
{
	return {verb::run, std::move(argv)};
}

step mount(const std::string &type, const std::string &options)
{
	// A tmpfs left at its default would take half the machine's memory.
	const std::string bound =
	    type == "tmpfs" ? ",size=" + std::to_string(scratch_room_mib) + "m" : "";
	return {verb::mount, {type, "mnt", options + bound}};
}

step remount_read_only()
{
	return {verb::remount_read_only, {"mnt"}};
}

step mount_loop(const std::string &type)
{
	return {verb::mount_loop, {type, "image", "mnt"}};
}

step attach_loop()
{
	return {verb::attach_loop, {"image"}};
}

// A sparse image of mib MiB that mkfs (given the image last) fills, mounted
// on a loop device and laid out.
std::vector<step> image_of(int mib, std::vector<std::string> mkfs, const std::string &type)
{
	mkfs.emplace_back("image");
	return {sparse_file("image", mib), run(std::move(mkfs)), mount_loop(type), lay_out("mnt")};
}

step serve(std::vector<std::string> argv)
{
	argv.emplace_back("mnt");
	return {verb::serve, std::move(argv)};
}

step daemon(int port, std::vector<std::string> argv)
{
	argv.insert(argv.begin(), std::to_string(port));
	return {verb::daemon, std::move(argv)};
}

}  // namespace probe_lab::steps

namespace probe_lab {

std::string first_words(const step &s)
{
	std::string words;
	const size_t shown = std::min<size_t>(s.arguments.size(), 3);
	for (size_t i = 0; i < shown; ++i) {
		const std::string &word = s.arguments[i];
		const size_t line_end = word.find('\n');
		if (i > 0)
			words += ' ';
		words.append(word, 0, line_end);
		// A script goes on below its first line.
		if (line_end != std::string::npos)
			return words.append(" ...");
	}
	return shown < s.arguments.size() ? words.append(" ...") : words;
}

}  // namespace probe_lab
