// SPDX-License-Identifier: ISC
// What the survey and its guests' first process must agree on: the names in
// the guest, its serial ports, the plan that the survey sends and the
// answers that come back. Constants and pure helpers alone, as the first
// process is linked statically, with nothing but the C++ library.
//
// The plan, on the plan port, once the guest has said "phase ready": the
// survey's argv, a line a word, then a blank line; then "await" and the
// tags of the virtiofs shares that the survey is plugging in, which the
// rows that mount them wait for, a line each, and a blank line;
// then "clock" and the host's time as it sent the plan, in seconds and
// nanoseconds since the epoch ("1766222400.000000001"), and a blank line.
//
// The answers, on the answers' port, one line a step:
//   alive <doing>   now and then while it works, however quiet its console:
//                   "modules", "plan" (waiting for it) or "rows"
//   phase ready     waiting for the plan
//   phase rows
//   row <n>         then n bytes: one row's JSON, as soon as it is answered
//   json <n>        then n bytes of JSON
//   stderr <n>      then n bytes that the survey wrote there
//   phase poweroff  <how the survey ended>
// and "error: <why>" in place of any of them, when a step failed.

#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace guest_protocol {

// In the initramfs: the first process, and the lists of modules it loads.
inline constexpr const char *init_path = "/init";
inline constexpr const char *modules_file = "/modules";

// Set in the survey's environment in a guest: a row whose server is the
// whole machine's may run there.
inline constexpr const char *guest_variable = "LINK_DIR_PROBE_SURVEY_GUEST";
// Set there too where the host is yet plugging shares in: their tags, by
// spaces. A row that mounts one waits for it, up to share_wait_ms.
inline constexpr const char *awaited_variable = "LINK_DIR_PROBE_SURVEY_AWAITED";

// The host's root, shared read-only over 9p under this tag.
inline constexpr const char *host_tag = "host";

// The serial ports, in the order of QEMU's -serial options.
inline constexpr const char *console_port = "ttyS0";
inline constexpr const char *plan_port = "ttyS1";
// The answers' port, the first of the one virtio serial device, and the
// modules that bring it where the kernel has them as modules.
inline constexpr const char *answer_port = "vport0p1";
inline constexpr const char *answer_port_name = "answers";
inline constexpr const char *answer_port_modules[] = {"virtio_pci", "virtio_console"};

inline constexpr std::string_view alive_lead = "alive ";
// What the guest's first process says it is doing, as it keeps alive.
inline constexpr std::string_view loading_modules = "modules";
inline constexpr std::string_view waiting_for_plan = "plan";
inline constexpr std::string_view running_rows = "rows";
// How often it says so, at least, while it is well.
inline constexpr int alive_every_ms = 1000;

inline constexpr std::string_view ready_line = "phase ready";
inline constexpr std::string_view rows_line = "phase rows";
inline constexpr std::string_view poweroff_lead = "phase poweroff ";
inline constexpr std::string_view error_lead = "error: ";
inline constexpr std::string_view json_tag = "json";
inline constexpr std::string_view stderr_tag = "stderr";
inline constexpr std::string_view row_tag = "row";

// Where the survey in the guest writes each row as it is answered.
inline constexpr int rows_fd = 3;

// Lines, and a blank line after each list: the plan is one list, the
// modules file one list for each loader.
inline std::string encode_lists(const std::vector<std::vector<std::string>> &lists)
{
	std::string text;
	for (const std::vector<std::string> &list : lists) {
		for (const std::string &line : list)
			text.append(line).append("\n");
		text += "\n";
	}
	return text;
}

inline std::vector<std::vector<std::string>> decode_lists(std::string_view text)
{
	std::vector<std::vector<std::string>> lists(1);
	while (!text.empty()) {
		const size_t end = text.find('\n');
		const std::string_view line = text.substr(0, end);
		text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
		if (!line.empty())
			lists.back().emplace_back(line);
		else if (!lists.back().empty())
			lists.emplace_back();
	}
	if (lists.back().empty())
		lists.pop_back();
	return lists;
}

inline constexpr std::string_view await_word = "await";
// How long a row waits for one, as long as the host waits to plug one in.
inline constexpr int share_wait_ms = 20'000;

inline constexpr std::string_view clock_word = "clock";

struct plan {
	std::vector<std::string> argv;
	std::vector<std::string> awaited;  // virtiofs tags
	// The host's time: a saved guest's clock stands where it was saved.
	std::string clock;
};

inline std::string clock_text(const timespec &t)
{
	std::string nanoseconds = std::to_string(t.tv_nsec);
	nanoseconds.insert(0, 9 - std::min<size_t>(9, nanoseconds.size()), '0');
	return std::to_string(t.tv_sec) + "." + nanoseconds;
}

// False for anything but seconds, a dot and nine digits of nanoseconds.
inline bool clock_from_text(std::string_view text, timespec &t)
{
	const auto digits = [](std::string_view s) {
		return !s.empty() &&
		       std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
	};
	const size_t dot = text.find('.');
	if (dot == std::string_view::npos || text.size() != dot + 10 ||
	    !digits(text.substr(0, dot)) || !digits(text.substr(dot + 1)))
		return false;
	const std::string whole(text);
	t.tv_sec = static_cast<time_t>(std::strtoll(whole.c_str(), nullptr, 10));
	t.tv_nsec = std::strtol(whole.c_str() + dot + 1, nullptr, 10);
	return true;
}

inline std::string encode_plan(const plan &p)
{
	std::vector<std::string> shares = {std::string(await_word)};
	shares.insert(shares.end(), p.awaited.begin(), p.awaited.end());
	return encode_lists({p.argv, shares, {std::string(clock_word), p.clock}});
}

// Whether the plan has all come: its three lists, each with its blank line.
inline bool plan_complete(std::string_view text)
{
	return text.size() >= 2 && text.substr(text.size() - 2) == "\n\n" &&
	       decode_lists(text).size() >= 3;
}

inline plan decode_plan(std::string_view text)
{
	const std::vector<std::vector<std::string>> lists = decode_lists(text);
	plan p;
	if (!lists.empty())
		p.argv = lists[0];
	for (size_t i = 1; i < lists.size(); ++i) {
		const std::vector<std::string> &list = lists[i];
		if (list[0] == await_word)
			p.awaited.assign(list.begin() + 1, list.end());
		else if (list[0] == clock_word && list.size() == 2)
			p.clock = list[1];
	}
	return p;
}

inline std::string answer_line(std::string_view line)
{
	return std::string(line) + "\n";
}

inline std::string answer_block(std::string_view tag, const std::string &bytes)
{
	return std::string(tag) + " " + std::to_string(bytes.size()) + "\n" + bytes;
}

// What the guest has answered so far.
struct answers {
	bool ready = false;
	bool rows = false;
	bool done = false;  // powered off, after the survey
	std::string json;
	std::vector<std::string> row_lines;  // each row as it came, before the JSON
	std::string survey_error;            // what the survey wrote on standard error
	std::string error;                   // the first process's own failure
	std::string survey_status;
	std::string doing;           // as the first process last said it kept alive
	size_t heartbeats = 0;       // how often it has said so
	size_t heartbeat_bytes = 0;  // of the answers, those lines
};

// A block's size, or npos where the line holds none.
inline size_t block_size(std::string_view line, std::string_view tag)
{
	if (line.size() <= tag.size() + 1 || line.substr(0, tag.size()) != tag ||
	    line[tag.size()] != ' ')
		return std::string_view::npos;
	size_t n = 0;
	for (const char c : line.substr(tag.size() + 1)) {
		if (c < '0' || c > '9' || n > (std::string_view::npos - 9) / 10)
			return std::string_view::npos;
		n = n * 10 + static_cast<size_t>(c - '0');
	}
	return n;
}

// The answers as they grow, each byte fed once: a line or a block not
// whole yet waits for the rest, and nothing after it is taken before it.
class answer_decoder {
public:
	void feed(std::string_view text)
	{
		bytes_ += text.size();
		while (!text.empty()) {
			if (!block_.empty()) {
				const size_t take =
				    std::min(block_size_ - pending_.size(), text.size());
				pending_.append(text.substr(0, take));
				text.remove_prefix(take);
				if (pending_.size() == block_size_)
					end_block();
				continue;
			}
			const size_t end = text.find('\n');
			pending_.append(text.substr(0, end));
			if (end == std::string_view::npos)
				break;
			text.remove_prefix(end + 1);
			take_line();
		}
	}

	const answers &got() const { return got_; }
	// All that was fed, whole or not.
	size_t bytes() const { return bytes_; }

private:
	void take_line()
	{
		const std::string line = std::move(pending_);
		pending_.clear();
		for (const std::string_view tag : {json_tag, stderr_tag, row_tag})
			if (const size_t size = block_size(line, tag);
			    size != std::string_view::npos) {
				block_ = tag;
				block_size_ = size;
				if (size == 0)
					end_block();
				return;
			}
		take_step(line);
	}

	void end_block()
	{
		if (block_ == json_tag)
			got_.json = std::move(pending_);
		else if (block_ == stderr_tag)
			got_.survey_error = std::move(pending_);
		else
			got_.row_lines.push_back(std::move(pending_));
		pending_.clear();
		block_ = {};
	}

	void take_step(std::string_view line)
	{
		if (line.substr(0, alive_lead.size()) == alive_lead) {
			got_.doing = line.substr(alive_lead.size());
			++got_.heartbeats;
			got_.heartbeat_bytes += line.size() + 1;
		} else if (line == ready_line) {
			got_.ready = true;
		} else if (line == rows_line) {
			got_.rows = true;
		} else if (line.substr(0, poweroff_lead.size()) == poweroff_lead) {
			got_.done = true;
			got_.survey_status = line.substr(poweroff_lead.size());
		} else if (line.substr(0, error_lead.size()) == error_lead) {
			got_.error = line.substr(error_lead.size());
		}
	}

	answers got_;
	std::string pending_;     // of the line, or of the block, not whole yet
	std::string_view block_;  // the tag of the block under way; empty between blocks
	size_t block_size_ = 0;
	size_t bytes_ = 0;
};

// Up to the first line or block not whole yet.
inline answers decode_answers(std::string_view text)
{
	answer_decoder decoder;
	decoder.feed(text);
	return decoder.got();
}

}  // namespace guest_protocol
