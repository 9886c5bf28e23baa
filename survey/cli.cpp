// SPDX-License-Identifier: ISC
// The survey's command line: one table of options that drives both the
// parsing and --help.

#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel_args.h"
#include "results.h"
#include "select.h"

namespace probe_lab {

namespace {

// option_named() matches name, print_help() prints the first three fields, and parse_options()
// calls take with the value, which is an empty string for a flag. A null value field is what marks
// an option as a flag.
struct option_row {
	const char *name;
	const char *value;  // what it takes, for --help; none for a flag
	const char *help;   // its lines, for --help, joined by newlines
	void (*take)(options &chosen, const std::string &value);
};

// From 1 to most, or it is bad usage.
unsigned long whole_number(const std::string &value, const std::string &option, unsigned long most,
                           const std::string &unit)
{
	char *end = nullptr;
	// strtoul() tells of overflow only through errno and leaves it alone on success, so an older
	// error must be cleared before the call.
	errno = 0;
	const unsigned long number = std::strtoul(value.c_str(), &end, 10);
	// strtoul() stops at the first character that is no digit, so "12x" leaves end at the x and is
	// refused. It also takes a sign: with a 64-bit unsigned long, "-18446744073709551615" wraps
	// round to 1 and would pass the range check, hence the look at the first character.
	if (value.empty() || *end != '\0' || errno != 0 || number < 1 || number > most ||
	    value[0] == '-' || value[0] == '+' || value[0] == ' ')
		usage_error(option + " wants a whole number" + unit + " from 1 to " +
		            std::to_string(most) + ", not '" + value + "'");
	return number;
}

// A limit, from a second to a day.
milliseconds seconds_of(const std::string &value, const std::string &option)
{
	// The product stays at or below 86,400 * 1000 = 86,400,000, so it cannot overflow even a
	// 32-bit unsigned long.
	return milliseconds(1000 * whole_number(value, option, 86'400, " of seconds"));
}

// F_GETFL changes nothing and fails on a descriptor that is not open, so a mistyped number ends as
// bad usage here rather than at the first row written. Descriptor 0 is refused earlier, by the
// range.
int open_fd_of(const std::string &value)
{
	const int fd = static_cast<int>(whole_number(value, "--rows-to", 1'000'000, ""));
	// Nothing that the rows run is to hold it open after us.
	if (fcntl(fd, F_GETFL) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
		usage_error("--rows-to " + value + ": " + error_text(errno));
	return fd;
}

accel_request accel_of(const std::string &value)
{
	const std::pair<const char *, accel_request> names[] = {{"auto", accel_request::automatic},
	                                                        {"kvm", accel_request::kvm},
	                                                        {"tcg", accel_request::tcg}};
	// The match is exact, so "KVM" is refused. usage_error() does not return, which is why no
	// return follows it.
	for (const auto &[name, request] : names)
		if (value == name)
			return request;
	usage_error("--accel wants auto, kvm or tcg, not '" + value + "'");
}

// That it is a file; what it holds is its reader's to find.
std::string a_file(const std::string &path, const std::string &option)
{
	struct stat st {};
	// stat() follows a symbolic link, so a link to a regular file passes, while a directory or a
	// pipe is refused below.
	if (stat(path.c_str(), &st) != 0)
		usage_error(option + " " + path + ": " + error_text(errno));
	if (!S_ISREG(st.st_mode))
		usage_error(option + " " + path + ": not a file");
	return path;
}

// Checked once all options are read, so that apt is asked once, and only
// once their syntax has passed.
void add_kernel(options &chosen, const std::string &value)
{
	chosen.kernels.push_back(value);
}

// Declared ahead because the table's --help row calls it, while its body walks that same table.
void print_help();

void print_version()
{
	std::cout << program_name << " " << LINK_DIR_PROBE_VERSION << "\n";
}

// The rows stand in the order --help prints them. The lambdas capture nothing, which lets each
// become the plain function pointer that option_row holds; what they change, they reach through
// the options argument. A new row is parsed and described at once, but the synopsis below has to
// be edited by hand.
constexpr option_row option_table[] = {
    {"--list", nullptr,
     "each file system named (by default every one), what it\n"
     "needs, and whether it can run here; with --json, as JSON",
     [](options &o, const std::string &) { o.what = action::list; }},
    {"--json", nullptr, "print JSON instead, with the exact bytes of every run",
     [](options &o, const std::string &) { o.format = output_format::json; }},
    {"--markdown", nullptr, "print the Markdown table, as where output is no terminal",
     [](options &o, const std::string &) { o.format = output_format::markdown; }},
    {"--text", nullptr,
     "print the table for a terminal, as on one; the last of\n"
     "--json, --markdown and --text given wins",
     [](options &o, const std::string &) { o.format = output_format::text; }},
    {"--jobs", "N", "work on up to N file systems at once (default: processors)",
     [](options &o, const std::string &v) {
	     // Zero cannot be asked for, which leaves it free to mean that --jobs was not given.
	     o.jobs = static_cast<unsigned>(whole_number(v, "--jobs", 4096, ""));
     }},
    {"--skip", "NAME", "leave out the file systems that NAME names (as NAME does)",
     [](options &o, const std::string &v) { o.skipped.push_back(v); }},
    {"--probe", "PATH", "the probe to run (default: link_dir_probe beside this program)",
     [](options &o, const std::string &v) { o.probe = v; }},
    {"--probe-limit", "S",
     "stop a run of the probe, and all it started, after S\nseconds (default: 30)",
     [](options &o, const std::string &v) { o.probe_limit = seconds_of(v, "--probe-limit"); }},
    {"--kernel", "K",
     "the same under kernel K too, in a virtual machine: a series\n"
     "(6.12) or package name that apt fetches, a Debian package\n"
     "file (linux-image-*.deb) or /boot/vmlinuz-RELEASE",
     add_kernel},
    {"--accel", "A",
     "auto, kvm or tcg: how QEMU runs the guests (default: auto,\n"
     "KVM where it can run a stock kernel, else TCG)",
     [](options &o, const std::string &v) { o.accel = accel_of(v); }},
    {"--guest-limit", "S", "stop a guest that has not powered off after S seconds\n(default: 600)",
     [](options &o, const std::string &v) { o.guest_limit = seconds_of(v, "--guest-limit"); }},
    {"--guest-stall", "S",
     "stop a guest that has shown no sign of work for S seconds:\n"
     "no line from its kernel or its first process (default: 60)",
     [](options &o, const std::string &v) { o.guest_stall = seconds_of(v, "--guest-stall"); }},
    {"--guest-memory", "MIB",
     "give each guest MIB mebibytes of memory (default: 512;\n"
     "cryfs wants 4096)",
     [](options &o, const std::string &v) {
	     o.guest_memory =
	         static_cast<int>(whole_number(v, "--guest-memory", 65'536, " of mebibytes"));
	     // whole_number() has a fixed lower bound of 1, so the higher minimum is checked apart:
	     // 200 passes the call above and is refused here.
	     if (o.guest_memory < 256)
		     usage_error("--guest-memory wants 256 mebibytes or more, not '" + v + "'");
     }},
    {"--rows-to", "FD",
     "also write each row on file descriptor FD as a line of\n"
     "JSON as soon as it is answered, as guests send theirs",
     [](options &o, const std::string &v) { o.rows_to = open_fd_of(v); }},
    {"--step-seconds", nullptr,
     "also say on standard error how long each step of making\n"
     "each row took, a guest's rows' too once the guest is done",
     [](options &o, const std::string &) { o.step_seconds = true; }},
    {"--fold", "FILE",
     "run nothing: fold what --json printed into one table;\n"
     "once for each file, the first one's rows first",
     [](options &o, const std::string &v) {
	     // --list runs nothing either, and wins.
	     if (o.what != action::list)
		     o.what = action::fold;
	     // The label starts empty, which is how --label knows that this file still waits for one.
	     o.folds.push_back({a_file(v, "--fold"), ""});
     }},
    {"--label", "NAME", "call the columns of the --fold just before it NAME",
     [](options &o, const std::string &v) {
	     // A second --label for the same --fold is refused too, since the first has filled the
	     // label in.
	     if (o.folds.empty() || !o.folds.back().label.empty())
		     usage_error("--label " + v +
		                 " names the --fold just before it, and there is none");
	     // An empty label would look the same as none given, and the file's name would be used in
	     // its place.
	     if (v.empty())
		     usage_error("--label wants a name, not nothing");
	     o.folds.back().label = v;
     }},
    {"--help", nullptr, "print this help and exit",
     [](options &, const std::string &) {
	     print_help();
	     // Exits in the middle of parsing: words after --help are never looked at, while a bad
	     // option before it has already ended the program.
	     std::exit(output_status());
     }},
    {"--version", nullptr, "print the version and exit",
     [](options &, const std::string &) {
	     print_version();
	     std::exit(output_status());
     }},
};

// A line that starts with a space goes on from the one above.
constexpr const char *synopsis[] = {
    "[--json | --markdown | --text] [--jobs N]",
    " [--probe PATH] [--probe-limit S] [--kernel K]...",
    " [--accel A] [--guest-limit S] [--guest-stall S]",
    " [--guest-memory MIB] [--rows-to FD]",
    " [--step-seconds] [--skip NAME]... [NAME...]",
    "[--json | --markdown | --text]",
    " --fold FILE [--label NAME]",
    " [--fold FILE [--label NAME]]...",
    "--list [--json] [--skip NAME]... [NAME...]",
    "--help | --version",
};

void print_help()
{
	const char *lead = "Usage: ";
	for (const char *line : synopsis) {
		if (line[0] == ' ')
			std::cout << "       " << std::string(std::strlen(program_name), ' ')
			          << line << "\n";
		else
			std::cout << lead << program_name << " " << line << "\n";
		// As wide as "Usage: ", so that the later forms line up under the first.
		lead = "       ";
	}
	std::cout << "\n"
	             "Makes each file system NAME (by default every one in its table) fresh,\n"
	             "in a mount namespace of its own, runs link_dir_probe there twice, and\n"
	             "prints what the probe said on each: as a table for a terminal where\n"
	             "standard output is one, else as Markdown. A NAME is a file system's,\n"
	             "a group's (kernel, network, FUSE) or a shell pattern ('smb*'), as\n"
	             "--list shows them.\n\n";
	constexpr size_t column = 16;
	for (const option_row &option : option_table) {
		std::string head = std::string("  ") + option.name;
		if (option.value != nullptr)
			head += std::string(" ") + option.value;
		// Help starts in column 16 and needs two spaces before it. "  --jobs N" is 10 wide and
		// shares its line; "  --probe-limit S" is 17 wide and gets a line of its own. Once head is
		// cleared, the remaining lines are padded by the full 16.
		for (const std::string &line : lines_of(option.help, cut::every_part)) {
			// A long option's help starts on the line below.
			if (head.size() + 2 > column && !head.empty()) {
				std::cout << head << "\n";
				head.clear();
			}
			std::cout << head << std::string(column - head.size(), ' ') << line << "\n";
			head.clear();
		}
	}
}

const option_row *option_named(const std::string &word, std::string &value, bool &has_value)
{
	for (const option_row &option : option_table) {
		const std::string name = option.name;
		if (word == name) {
			has_value = false;
			return &option;
		}
		// The "=" is part of the comparison, so "--probe-limit=5" does not match --probe.
		// "--jobs=" does match, with an empty value that the option's own check then judges.
		if (option.value != nullptr && word.rfind(name + "=", 0) == 0) {
			value = word.substr(name.size() + 1);
			has_value = true;
			return &option;
		}
	}
	return nullptr;
}

// What the options leave unsaid, and what they cannot say together.
options settle(options chosen)
{
	// Checked after the whole line is read, so the order of the options does not matter. With
	// --list the action is not fold, and this check does not apply.
	if (chosen.what == action::fold &&
	    (!chosen.kernels.empty() || !chosen.named.empty() || !chosen.skipped.empty()))
		usage_error("--fold runs nothing: it takes no --kernel, --skip or NAME");
	chosen.chosen = select_rows(chosen.named, chosen.skipped, chosen.notes);
	settle_kernels(chosen);
	return chosen;
}

}  // namespace

void usage_error(const std::string &what)
{
	std::cerr << program_name << ": " << what << "\n";
	std::exit(exit_usage);
}

int output_status()
{
	// A full disk may show only when buffered text is written out, so the stream is flushed before
	// its state is tested.
	std::cout.flush();
	if (std::cout)
		return 0;
	std::cerr << program_name << ": write error: " << error_text(errno) << "\n";
	return exit_trouble;
}

std::string beside_this_program(const std::string &name)
{
	char self[PATH_MAX];
	// readlink() adds no terminating zero, so the string below is built from the returned length.
	const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
	if (length < 0)
		return name;
	const std::string path(self, static_cast<size_t>(length));
	// With "/usr/bin/survey" and the name "probe" this gives "/usr/bin/probe". The slash is kept
	// by the + 1.
	return path.substr(0, path.find_last_of('/') + 1) + name;
}

options parse_options(int argc, char *argv[])
{
	options chosen;
	bool names_only = false;
	for (int i = 1; i < argc; ++i) {
		const std::string word = argv[i];
		// An empty word counts as a name. A lone "-" does not: it goes on to the option lookup and
		// is unknown there.
		if (names_only || word.empty() || word[0] != '-') {
			chosen.named.push_back(word);
			continue;
		}
		if (word == "--") {
			names_only = true;
			continue;
		}
		std::string value;
		bool has_value = false;
		const option_row *option = option_named(word, value, has_value);
		if (option == nullptr)
			usage_error("unknown option '" + word + "' (see --help)");
		if (option->value == nullptr && has_value)
			usage_error(std::string(option->name) + " takes no value (see --help)");
		if (option->value != nullptr && !has_value) {
			if (i + 1 >= argc)
				usage_error(std::string(option->name) +
				            " wants a value (see --help)");
			// The next word is taken as it stands, even if it starts with a dash: "--skip --json"
			// skips the name "--json".
			value = argv[++i];
		}
		// Handlers run in command-line order, which is what makes the last output format win and
		// ties --label to the --fold before it.
		option->take(chosen, value);
	}
	return settle(chosen);
}

}  // namespace probe_lab
