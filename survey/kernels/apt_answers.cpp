// SPDX-License-Identifier: ISC
// apt-cache's answers kept in one file, each under the state of apt it came from.
#include "apt_answers.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "cache.h"
#include "digest.h"
#include "kernel_fetch.h"
#include "system.h"

namespace probe_lab {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view format_line = "link_dir_probe_survey apt answers 1\n";

// Where apt keeps what it answers from, as apt-config names each.
constexpr const char *apt_places[] = {"Dir::State::lists/d", "Dir::State::status/f", "Dir::Etc/d"};

std::string stamp_of(const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		return path + " none\n";
	return path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_ino) + " " +
	       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
	       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
}

// Each file below dir, in the order of their names.
std::string stamps_below(const std::string &dir)
{
	std::map<std::string, std::string> stamps;
	std::error_code ec;
	for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
		if (it->is_regular_file(ec))
			stamps[it->path().string()] = stamp_of(it->path().string());
	std::string text;
	for (const auto &[path, stamp] : stamps)
		text += stamp;
	return text;
}

// The answers kept, by question, where they are of apt as it is now.
using answers = std::map<std::string, std::string>;

// A question as one line: its words apart by a byte that no word holds.
std::string question_of(const std::vector<std::string> &argv)
{
	std::string line;
	for (const std::string &word : argv)
		line += (line.empty() ? "" : "\x1f") + word;
	return line;
}

// The file: its format line, the key, then each question on a line of its
// own followed by the size of its answer on the next and the answer.
answers read_answers(const std::string &path, const std::string &key)
{
	answers kept;
	std::string text;
	const std::string head = std::string(format_line) + "key " + key + "\n";
	if (!read_file(path, text) || text.rfind(head, 0) != 0)
		return kept;
	for (size_t at = head.size(); at < text.size();) {
		const size_t question_end = text.find('\n', at);
		const size_t size_end = question_end == std::string::npos
		                            ? question_end
		                            : text.find('\n', question_end + 1);
		if (size_end == std::string::npos)
			break;
		const std::string size_text =
		    text.substr(question_end + 1, size_end - question_end - 1);
		char *end = nullptr;
		const unsigned long long size = std::strtoull(size_text.c_str(), &end, 10);
		if (size_text.empty() || *end != '\0' || size > text.size() - size_end - 1)
			break;
		kept[text.substr(at, question_end - at)] = text.substr(size_end + 1, size);
		at = size_end + 1 + size;
	}
	return kept;
}

void write_answers(const std::string &path, const std::string &key, const answers &kept)
{
	std::string text = std::string(format_line) + "key " + key + "\n";
	for (const auto &[question, answer] : kept) {
		text.append(question).append("\n");
		text.append(std::to_string(answer.size())).append("\n");
		text.append(answer);
	}
	std::error_code ec;
	fs::create_directories(fs::path(path).parent_path(), ec);
	// A cache we cannot write to costs the next survey the question, no more.
	(void)keep_file(path, text, nullptr);
}

command_result ask_through(const std::string &path, const std::vector<std::string> &argv,
                           milliseconds limit)
{
	const std::string state = apt_state();
	if (state.empty())
		return run_command(argv, limit);
	const std::string key = bytes_digest(state);
	answers kept = read_answers(path, key);
	const std::string question = question_of(argv);
	if (const auto found = kept.find(question); found != kept.end()) {
		command_result answered;
		answered.wait_status = 0;
		answered.output = found->second;
		return answered;
	}
	command_result asked = run_command(argv, limit);
	// Kept only where apt stood still while it answered.
	if (asked.succeeded() && apt_state() == state) {
		kept[question] = asked.output;
		write_answers(path, key, kept);
	}
	return asked;
}

}  // namespace

std::string apt_state()
{
	const std::string program = find_program("apt-cache");
	if (program.empty() || find_program("apt-config").empty())
		return {};
	std::vector<std::string> argv = {"apt-config", "shell"};
	for (const char *place : apt_places)
		argv.insert(argv.end(), {"place", place});
	const command_result said = run_command(argv, milliseconds(10'000));
	if (!said.succeeded())
		return {};
	// apt-config says each as place='PATH', one a line, the last one's the value.
	std::string state;
	for (const std::string &line : lines_of(said.output, cut::lines)) {
		constexpr std::string_view lead = "place='";
		if (line.rfind(lead, 0) != 0 || line.size() < lead.size() + 1 ||
		    line.back() != '\'')
			return {};
		const std::string place = line.substr(lead.size(), line.size() - lead.size() - 1);
		state += place.ends_with('/') ? stamps_below(place) : stamp_of(place);
	}
	if (state.empty())
		return {};
	const char *config = std::getenv("APT_CONFIG");
	return "APT_CONFIG " + std::string(config != nullptr ? config : "") + "\n" +
	       stamp_of(program) + state;
}

void keep_apt_answers_in(const std::string &path)
{
	ask_apt_cache_with([path](const std::vector<std::string> &argv, milliseconds limit) {
		return ask_through(path, argv, limit);
	});
}

}  // namespace probe_lab
