// Black-box tests of link_dir_probe: each case lays out a fresh directory,
// runs the built probe there, and checks its report byte for byte, its
// silence on standard error, its exit status and what stands afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *target_path = "quarvel/home/tests/new_dir";
constexpr const char *link_path = "quarvel/home/test/new_dir_link";
constexpr uid_t nobody = 65534;

// What the probe prints when mkdir failed with mkdir_errno, or made the
// directory when mkdir_errno is 0.
std::string report(int mkdir_errno)
{
	if (mkdir_errno == 0)
		return "output 0\n";
	return "output -1\nerror code " + std::to_string(mkdir_errno) +
	       "\nError description is : " + std::strerror(mkdir_errno) + "\n";
}

std::string write_error(int write_errno)
{
	return std::string("link_dir_probe: write error: ") + std::strerror(write_errno) + "\n";
}

// --- What stands on the file system -------------------------------------

struct node {
	char kind = '?';      // 'd'irectory, 'f'ile, 'l'ink, '?' anything else
	mode_t mode = 0;      // permission bits
	std::string content;  // a link's text or a file's bytes
	ino_t ino = 0;        // tells an entry put back from the one that stood
	bool operator==(const node &) const = default;
};

void PrintTo(const node &n, std::ostream *os)
{
	*os << n.kind << ' ' << std::oct << n.mode << std::dec << " ino " << n.ino;
	if (!n.content.empty())
		*os << " \"" << n.content << '"';
}

using tree = std::map<std::string, node>;

std::string read_file(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
		return {};
	}
	std::string text;
	char buf[4096];
	ssize_t got;
	while ((got = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(got));
	close(fd);
	return text;
}

// Every entry below root, by its path relative to root, as lstat sees it.
void add_below(const std::string &root, const std::string &rel, tree &into)
{
	DIR *dir = opendir((root + "/" + rel).c_str());
	if (dir == nullptr) {
		ADD_FAILURE() << "opendir " << root << "/" << rel << ": " << std::strerror(errno);
		return;
	}
	while (const dirent *ent = readdir(dir)) {
		const std::string name = ent->d_name;
		if (name == "." || name == "..")
			continue;
		const std::string path = rel.empty() ? name : rel + "/" + name;
		const std::string full = root + "/" + path;
		struct stat st {};
		if (lstat(full.c_str(), &st) != 0) {
			ADD_FAILURE() << "lstat " << full << ": " << std::strerror(errno);
			continue;
		}
		node n;
		n.mode = st.st_mode & 07777;
		n.ino = st.st_ino;
		if (S_ISLNK(st.st_mode)) {
			n.kind = 'l';
			n.content = std::filesystem::read_symlink(full).string();
		} else if (S_ISREG(st.st_mode)) {
			n.kind = 'f';
			n.content = read_file(full);
		} else if (S_ISDIR(st.st_mode)) {
			n.kind = 'd';
		}
		into[path] = n;
		if (n.kind == 'd')
			add_below(root, path, into);
	}
	closedir(dir);
}

tree snapshot(const std::string &root)
{
	tree t;
	add_below(root, "", t);
	return t;
}

// The modes are exact, as the fixture clears the test's umask; no chmod,
// which a file system without modes (FAT) refuses.
void make_dir(const std::string &path, mode_t mode = 0755)
{
	ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	ASSERT_EQ(close(fd), 0);
}

// --- The layouts a run may meet ------------------------------------------

void test_dir_missing(const std::string &work)
{
	make_dir(work + "/quarvel");
	make_dir(work + "/quarvel/home");
}

void test_dir_empty(const std::string &work)
{
	test_dir_missing(work);
	make_dir(work + "/quarvel/home/test");
}

void test_dir_read_only(const std::string &work)
{
	test_dir_missing(work);
	make_dir(work + "/quarvel/home/test", 0555);
}

void directory_at_link_path(const std::string &work)
{
	test_dir_empty(work);
	make_dir(work + "/" + link_path, 0700);
	write_file(work + "/" + link_path + "/kept", "not to be lost\n", 0644);
}

void file_at_link_path(const std::string &work)
{
	test_dir_empty(work);
	write_file(work + "/" + link_path, std::string("precious\0bytes\n", 15), 0640);
}

// --- Running the probe ---------------------------------------------------

enum class output { captured, full_device, closed };

struct run_setting {
	std::vector<std::string> args;  // after the program's name
	// As nobody when the tests run as root, who passes every permission
	// check; any other user is unprivileged already.
	bool unprivileged = false;
	bool symlinks_refused = false;  // symlink and symlinkat fail with EPERM
	mode_t umask = 022;
	output stdout_to = output::captured;
};

struct run_result {
	std::string out;
	std::string err;
	std::string status;  // "exited N" or "killed by signal N"
};

std::string describe(int wait_status)
{
	if (WIFEXITED(wait_status))
		return "exited " + std::to_string(WEXITSTATUS(wait_status));
	if (WIFSIGNALED(wait_status))
		return "killed by signal " + std::to_string(WTERMSIG(wait_status));
	return "wait status " + std::to_string(wait_status);
}

// How children report, to the test or to a capture file: whole lines
// through write(2), no stdio buffer shared with the parent.
bool write_line(int fd, const std::string &line)
{
	const std::string text = line + "\n";
	return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

[[noreturn]] void child_failed(const char *what)
{
	const char *reason = std::strerror(errno);
	write_line(STDERR_FILENO, std::string("test harness: ") + what + ": " + reason);
	_exit(127);
}

void refuse_symlinks()
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	if (ctx == nullptr)
		child_failed("seccomp_init");
	if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(symlink), 0) != 0 ||
	    seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(symlinkat), 0) != 0)
		child_failed("seccomp_rule_add");
	const int rc = seccomp_load(ctx);
	if (rc != 0) {
		errno = -rc;
		child_failed("seccomp_load");
	}
	seccomp_release(ctx);
}

[[noreturn]] void start_probe(int probe_fd, const std::string &work, const run_setting &setting,
                              int out_fd, int err_fd, char *const argv[])
{
	if (dup2(err_fd, STDERR_FILENO) < 0)
		_exit(127);
	const int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0)
		child_failed("/dev/null");
	switch (setting.stdout_to) {
	case output::captured:
		if (dup2(out_fd, STDOUT_FILENO) < 0)
			child_failed("dup2 stdout");
		break;
	case output::full_device: {
		const int full_fd = open("/dev/full", O_WRONLY);
		if (full_fd < 0 || dup2(full_fd, STDOUT_FILENO) < 0)
			child_failed("/dev/full");
		close(full_fd);
		break;
	}
	case output::closed:
		close(STDOUT_FILENO);
		break;
	}
	if (null_fd != STDIN_FILENO)
		close(null_fd);
	if (chdir(work.c_str()) != 0)
		child_failed("chdir");
	umask(setting.umask);
	if (setting.unprivileged && geteuid() == 0) {
		if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
			child_failed("dropping to uid 65534");
	}
	if (setting.symlinks_refused)
		refuse_symlinks();
	// Through a descriptor opened before the switch of user, so a build
	// tree under a private home directory still runs.
	fexecve(probe_fd, argv, environ);
	child_failed("fexecve " LINK_DIR_PROBE_PATH);
}

// --- A file system of the case's own ------------------------------------

enum class file_system {
	build_disk,       // the working directory as the temporary directory has it
	tmpfs,            // fresh, like the build disk in all that the probe meets
	tmpfs_read_only,  // remounted read-only once laid out
	tmpfs_full,       // every inode used once quarvel/home/test is laid out
	fat,              // an image made by mkfs.vfat, served through FUSE by fusefat
};

bool on_ci()
{
	const char *ci = std::getenv("CI");
	return ci != nullptr && std::string(ci) == "true";
}

std::string find_program(const std::string &name)
{
	const char *path = std::getenv("PATH");
	// mkfs.vfat lives in sbin, which an ordinary user's PATH may leave out.
	std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin";
	for (size_t start = 0; start <= dirs.size();) {
		const size_t end = std::min(dirs.find(':', start), dirs.size());
		std::string candidate = dirs.substr(start, end - start) + "/" + name;
		if (end > start && access(candidate.c_str(), X_OK) == 0)
			return candidate;
		start = end + 1;
	}
	return {};
}

// What this machine lacks for a FAT mount, or nothing.
std::string lacking_for_fat()
{
	if (geteuid() != 0)
		return "the FAT case needs root: a FUSE mount made in a user namespace is "
		       "closed to the test outside it";
	if (access("/dev/fuse", R_OK | W_OK) != 0)
		return "the FAT case needs FUSE: /dev/fuse: " + std::string(std::strerror(errno));
	for (const char *tool : {"mkfs.vfat", "fusefat"})
		if (find_program(tool).empty())
			return std::string("the FAT case needs ") + tool +
			       " (Debian's dosfstools and fusefat)";
	return {};
}

std::string read_line(int fd)
{
	std::string line;
	char c;
	while (read(fd, &c, 1) == 1 && c != '\n')
		line += c;
	return line;
}

bool write_text(const char *path, const std::string &text)
{
	const int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool written =
	    write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	return close(fd) == 0 && written;
}

// A program the holder runs, its chatter kept in the log.
pid_t spawn(const std::vector<std::string> &words, int log_fd)
{
	std::vector<char *> argv;
	argv.reserve(words.size() + 1);
	for (const std::string &word : words)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);
	const pid_t holder = getpid();
	const pid_t pid = fork();
	if (pid != 0)
		return pid;
	// A FUSE server left without its holder unmounts and ends.
	prctl(PR_SET_PDEATHSIG, SIGTERM);
	if (getppid() != holder)
		_exit(127);
	const int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
	    dup2(log_fd, STDERR_FILENO) < 0)
		_exit(127);
	execv(argv[0], argv.data());
	_exit(127);
}

// Asks done() every 10 ms until it says yes or the time is up.
template <typename condition> bool poll_until(std::chrono::milliseconds limit, condition done)
{
	const auto deadline = std::chrono::steady_clock::now() + limit;
	while (!done()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		usleep(10000);
	}
	return true;
}

// True if pid ends within the given time.
bool ended_within(pid_t pid, int *status, std::chrono::milliseconds limit)
{
	return poll_until(limit, [&] { return waitpid(pid, status, WNOHANG) == pid; });
}

bool make_fat(const std::string &image, const std::string &work, int log_fd, pid_t *server)
{
	int status = 0;
	const pid_t mkfs = spawn({find_program("mkfs.vfat"), "-C", image, "8192"}, log_fd);
	if (mkfs < 0 || !ended_within(mkfs, &status, std::chrono::seconds(30)) || status != 0)
		return false;
	struct stat before {};
	if (stat(work.c_str(), &before) != 0)
		return false;
	// In the foreground, so that the server stays the holder's to end.
	*server = spawn({find_program("fusefat"), "-f", "-o", "rw+", image, work}, log_fd);
	if (*server < 0)
		return false;
	const bool settled = poll_until(std::chrono::seconds(10), [&] {
		if (waitpid(*server, &status, WNOHANG) == *server) {
			*server = -1;
			return true;
		}
		struct stat now {};
		return stat(work.c_str(), &now) == 0 && now.st_dev != before.st_dev;
	});
	return settled && *server > 0;
}

// The holder: in a mount namespace of its own, so that no other process
// sees the mount, it mounts the file system on work, answers "ready", seals
// it when the test says so, and unmounts once the test closes its end or
// dies.
[[noreturn]] void hold_mount(file_system fs, const std::string &base, const std::string &work,
                             int from_test, int to_test)
{
	const int log_fd =
	    open((base + "/mount.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	const uid_t uid = geteuid();
	const gid_t gid = getegid();
	// Without root, a user namespace of its own grants the right to mount.
	if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
		write_line(to_test,
		           std::string("skip: cannot make a mount namespace (needs root or "
		                       "unprivileged user namespaces): unshare: ") +
		               std::strerror(errno));
		_exit(0);
	}
	if (uid != 0 && (!write_text("/proc/self/setgroups", "deny") ||
	                 !write_text("/proc/self/uid_map",
	                             std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
	                 !write_text("/proc/self/gid_map",
	                             std::to_string(gid) + " " + std::to_string(gid) + " 1"))) {
		write_line(to_test, std::string("error: mapping ids: ") + std::strerror(errno));
		_exit(1);
	}
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		write_line(to_test,
		           std::string("error: making mounts private: ") + std::strerror(errno));
		_exit(1);
	}

	pid_t server = -1;
	const unsigned long flags = MS_NOSUID | MS_NODEV;
	bool mounted;
	std::string why;
	if (fs == file_system::fat) {
		mounted = make_fat(base + "/fat.img", work, log_fd, &server);
		why = "mkfs.vfat or fusefat failed";
	} else {
		// The root and quarvel, home and test take four inodes.
		const char *options =
		    fs == file_system::tmpfs_full ? "mode=0755,nr_inodes=4" : "mode=0755";
		mounted = mount("tmpfs", work.c_str(), "tmpfs", flags, options) == 0;
		why = std::string("mount tmpfs: ") + std::strerror(errno);
	}
	write_line(to_test, mounted ? "ready" : "error: " + why);

	if (mounted && read_line(from_test) == "seal") {
		const bool sealed = fs != file_system::tmpfs_read_only ||
		                    mount(nullptr, work.c_str(), nullptr,
		                          MS_REMOUNT | MS_RDONLY | flags, nullptr) == 0;
		write_line(to_test, sealed ? "sealed"
		                           : std::string("error: remounting read-only: ") +
		                                 std::strerror(errno));
		read_line(from_test);
	}

	// The test has closed its end or died: unmount, whatever happened.
	if (mounted && umount2(work.c_str(), 0) != 0)
		umount2(work.c_str(), MNT_DETACH);
	if (server > 0) {
		int status = 0;
		if (!ended_within(server, &status, std::chrono::seconds(5))) {
			kill(server, SIGKILL);
			waitpid(server, &status, 0);
		}
	}
	_exit(0);
}

// A file system mounted on a case's working directory, seen by the holder
// alone; the test reaches it through the holder's root.
class private_mount {
public:
	private_mount() = default;
	private_mount(const private_mount &) = delete;
	private_mount &operator=(const private_mount &) = delete;
	~private_mount() { stop(); }

	// The holder's answer: "ready", "skip: <what is missing>" or "error: <why>".
	std::string start(file_system fs, const std::string &base, const std::string &work)
	{
		int to_holder[2];
		int from_holder[2];
		if (pipe2(to_holder, O_CLOEXEC) != 0)
			return std::string("error: pipe: ") + std::strerror(errno);
		if (pipe2(from_holder, O_CLOEXEC) != 0) {
			close(to_holder[0]);
			close(to_holder[1]);
			return std::string("error: pipe: ") + std::strerror(errno);
		}
		pid_ = fork();
		if (pid_ == 0) {
			close(to_holder[1]);
			close(from_holder[0]);
			hold_mount(fs, base, work, to_holder[0], from_holder[1]);
		}
		close(to_holder[0]);
		close(from_holder[1]);
		to_holder_ = to_holder[1];
		from_holder_ = from_holder[0];
		if (pid_ < 0)
			return std::string("error: fork: ") + std::strerror(errno);
		view_ = "/proc/" + std::to_string(pid_) + "/root" + work;
		const std::string said = read_line(from_holder_);
		return said.empty() ? "error: the holder ended without a word" : said;
	}

	// Once laid out: what the file system becomes before the run.
	std::string seal()
	{
		write_line(to_holder_, "seal");
		return read_line(from_holder_);
	}

	void stop()
	{
		if (to_holder_ >= 0)
			close(to_holder_);
		if (from_holder_ >= 0)
			close(from_holder_);
		to_holder_ = from_holder_ = -1;
		if (pid_ > 0)
			waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}

	// The working directory as the test sees it.
	const std::string &view() const { return view_; }

private:
	pid_t pid_ = -1;
	int to_holder_ = -1;
	int from_holder_ = -1;
	std::string view_;
};

class probe_dir : public testing::Test {
protected:
	void SetUp() override
	{
		// Layouts ask for exact modes; each probe run sets its own umask.
		umask(0);
		std::string base =
		    (std::filesystem::temp_directory_path() / "link_dir_probe_test.XXXXXX")
		        .string();
		ASSERT_NE(mkdtemp(base.data()), nullptr) << base << ": " << std::strerror(errno);
		base_ = base;
		// Reachable by the unprivileged user some cases run the probe as.
		ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
		work_ = base_ + "/work";
		make_dir(work_);
		probe_fd_ = open(LINK_DIR_PROBE_PATH, O_RDONLY | O_CLOEXEC);
		ASSERT_GE(probe_fd_, 0) << LINK_DIR_PROBE_PATH << ": " << std::strerror(errno);
	}

	void TearDown() override
	{
		if (probe_fd_ >= 0)
			close(probe_fd_);
		mount_.stop();
		// The one directory laid out read-only is empty, so its writable
		// parent is all that removing it takes.
		std::error_code ec;
		if (!base_.empty())
			std::filesystem::remove_all(base_, ec);
	}

	run_result run(const run_setting &setting)
	{
		const std::string out_path = base_ + "/stdout";
		const std::string err_path = base_ + "/stderr";
		const int out_fd =
		    open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		const int err_fd =
		    open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		if (out_fd < 0 || err_fd < 0) {
			ADD_FAILURE() << "capture files: " << std::strerror(errno);
			return {};
		}

		std::vector<std::string> words{"link_dir_probe"};
		words.insert(words.end(), setting.args.begin(), setting.args.end());
		std::vector<char *> argv;
		argv.reserve(words.size() + 1);
		for (std::string &word : words)
			argv.push_back(word.data());
		argv.push_back(nullptr);

		const pid_t pid = fork();
		if (pid == 0)
			start_probe(probe_fd_, work_, setting, out_fd, err_fd, argv.data());
		close(out_fd);
		close(err_fd);
		if (pid < 0) {
			ADD_FAILURE() << "fork: " << std::strerror(errno);
			return {};
		}
		int wait_status = 0;
		if (waitpid(pid, &wait_status, 0) != pid) {
			ADD_FAILURE() << "waitpid: " << std::strerror(errno);
			return {};
		}
		return {read_file(out_path), read_file(err_path), describe(wait_status)};
	}

	// Moves the working directory onto a file system of its own, or skips
	// the case, saying what the machine lacks.
	void mount_own(file_system fs)
	{
		const std::string lacking = fs == file_system::fat ? lacking_for_fat() : "";
		const std::string said =
		    lacking.empty() ? mount_.start(fs, base_, work_) : "skip: " + lacking;
		if (said.rfind("skip: ", 0) == 0) {
			if (on_ci())
				FAIL() << "CI runs every case, but " << said.substr(6);
			GTEST_SKIP() << said.substr(6);
		}
		std::ifstream log(base_ + "/mount.log");
		ASSERT_EQ(said, "ready") << "mount.log:\n" << log.rdbuf();
		work_ = mount_.view();
	}

	std::string base_;  // holds the capture files beside the working directory
	std::string work_;  // the probe's working directory
	int probe_fd_ = -1;
	private_mount mount_;
};

// --- One run, in each setting that matters -------------------------------

// What a run leaves at link_path where nothing stood before.
enum class leaves { nothing, link, directory };

struct probe_case {
	const char *name;
	void (*lay_out)(const std::string &work);
	file_system on = file_system::build_disk;
	run_setting run;
	int mkdir_errno;  // 0 when the directory is made
	leaves made = leaves::nothing;
	int write_errno = 0;  // 0 when the report reaches standard output
};

void PrintTo(const probe_case &c, std::ostream *os)
{
	*os << c.name;
}

const probe_case probe_cases[] = {
    {.name = "empty_test_dir",
     .lay_out = test_dir_empty,
     .mkdir_errno = EEXIST,
     .made = leaves::link},
    {.name = "test_dir_missing", .lay_out = test_dir_missing, .mkdir_errno = ENOENT},
    {.name = "directory_at_link_path", .lay_out = directory_at_link_path, .mkdir_errno = EEXIST},
    {.name = "file_at_link_path", .lay_out = file_at_link_path, .mkdir_errno = EEXIST},
    {.name = "test_dir_not_writable",
     .lay_out = test_dir_read_only,
     .run = {.unprivileged = true},
     .mkdir_errno = EACCES},
    {.name = "symlinks_refused",
     .lay_out = test_dir_empty,
     .run = {.symlinks_refused = true, .umask = 0},
     .mkdir_errno = 0,
     .made = leaves::directory},
    {.name = "symlinks_refused_under_umask_027",
     .lay_out = test_dir_empty,
     .run = {.symlinks_refused = true, .umask = 027},
     .mkdir_errno = 0,
     .made = leaves::directory},
    {.name = "arguments_ignored",
     .lay_out = test_dir_empty,
     .run = {.args = {"--help", "-v", "", "quarvel/home/test/new_dir_link"}},
     .mkdir_errno = EEXIST,
     .made = leaves::link},
    {.name = "stdout_full",
     .lay_out = test_dir_empty,
     .run = {.stdout_to = output::full_device},
     .mkdir_errno = EEXIST,
     .made = leaves::link,
     .write_errno = ENOSPC},
    {.name = "stdout_closed",
     .lay_out = test_dir_empty,
     .run = {.stdout_to = output::closed},
     .mkdir_errno = EEXIST,
     .made = leaves::link,
     .write_errno = EBADF},
    {.name = "fresh_tmpfs",
     .lay_out = test_dir_empty,
     .on = file_system::tmpfs,
     .mkdir_errno = EEXIST,
     .made = leaves::link},
    {.name = "read_only_tmpfs",
     .lay_out = test_dir_empty,
     .on = file_system::tmpfs_read_only,
     .mkdir_errno = EROFS},
    {.name = "tmpfs_out_of_inodes",
     .lay_out = test_dir_empty,
     .on = file_system::tmpfs_full,
     .mkdir_errno = ENOSPC},
    {.name = "fat_has_no_symlinks",
     .lay_out = test_dir_empty,
     .on = file_system::fat,
     .mkdir_errno = 0,
     .made = leaves::directory},
};

class probe_run : public probe_dir, public testing::WithParamInterface<probe_case> {};

TEST_P(probe_run, reports)
{
	const probe_case &c = GetParam();
	if (c.on != file_system::build_disk) {
		mount_own(c.on);
		if (IsSkipped() || HasFatalFailure())
			return;
	}
	c.lay_out(work_);
	ASSERT_FALSE(HasFatalFailure());
	if (c.on != file_system::build_disk) {
		ASSERT_EQ(mount_.seal(), "sealed");
	}
	const tree before = snapshot(work_);

	const run_result got = run(c.run);

	EXPECT_EQ(got.out, c.run.stdout_to == output::captured ? report(c.mkdir_errno) : "");
	EXPECT_EQ(got.err, c.write_errno != 0 ? write_error(c.write_errno) : "");
	EXPECT_EQ(got.status, c.write_errno != 0 ? "exited 1" : "exited 0");

	// All that stood is still there, as it was; at most the one entry is new.
	const tree after = snapshot(work_);
	tree expected = before;
	if (c.made != leaves::nothing) {
		node made;
		if (c.made == leaves::link)
			made = {.kind = 'l', .mode = 0777, .content = target_path};
		else
			// FAT keeps no modes: fusefat shows every entry as 0700.
			made = {.kind = 'd',
			        .mode = c.on == file_system::fat ? 0700 : 0777 & ~c.run.umask};
		if (const auto found = after.find(link_path); found != after.end())
			made.ino = found->second.ino;
		expected[link_path] = made;
	}
	EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(probe, probe_run, testing::ValuesIn(probe_cases),
                         [](const testing::TestParamInfo<probe_case> &info) {
	                         return std::string(info.param.name);
                         });

// --- Runs one after another ----------------------------------------------

TEST_F(probe_dir, second_run_reports_the_same_and_leaves_the_link_untouched)
{
	test_dir_empty(work_);
	ASSERT_FALSE(HasFatalFailure());
	const run_result first = run({});
	const tree after_first = snapshot(work_);
	ASSERT_EQ(after_first.count(link_path), 1U);

	const run_result second = run({});

	for (const run_result &got : {first, second}) {
		EXPECT_EQ(got.out, report(EEXIST));
		EXPECT_EQ(got.err, "");
		EXPECT_EQ(got.status, "exited 0");
	}
	EXPECT_EQ(snapshot(work_), after_first);
}

}  // namespace
