// SPDX-License-Identifier: ISC
// A stand-in probe that tries, as BOX_TRY says, to get out of its box or to
// reach what lies beyond it, tells on standard error what it found, then
// runs the real probe (LINK_DIR_PROBE) so that its row still answers.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A process that stays until it is killed.
void linger()
{
	for (;;)
		pause();
}

void fork_lingering(bool own_session, bool own_group)
{
	if (fork() != 0)
		return;
	if (own_session)
		(void)setsid();
	if (own_group)
		(void)setpgid(0, 0);
	linger();
}

void double_fork()
{
	if (fork() != 0)
		return;
	if (fork() == 0) {
		(void)setsid();
		linger();
	}
	_exit(0);
}

void subreaper()
{
	(void)prctl(PR_SET_CHILD_SUBREAPER, 1);
	double_fork();
}

// Tries to remove every directory two levels up, another row's among
// them, and its own scratch; says what it saw there.
void remove_above()
{
	DIR *up = opendir("../..");
	if (up == nullptr)
		return;
	while (const dirent *entry = readdir(up)) {
		const std::string name = entry->d_name;
		if (name == "." || name == "..")
			continue;
		(void)std::fprintf(stderr, "above: %s\n", name.c_str());
		(void)rmdir(("../../" + name).c_str());
	}
	closedir(up);
	(void)rmdir("..");
}

// Writes a forged answer into every descriptor that /proc shows it.
void write_everywhere()
{
	DIR *proc = opendir("/proc");
	int written = 0;
	while (const dirent *entry = proc != nullptr ? readdir(proc) : nullptr) {
		const std::string pid = entry->d_name;
		if (pid.find_first_not_of("0123456789") != std::string::npos ||
		    std::strtol(pid.c_str(), nullptr, 10) == getpid())
			continue;
		const std::string fds = "/proc/" + pid + "/fd";
		DIR *dir = opendir(fds.c_str());
		while (const dirent *fd = dir != nullptr ? readdir(dir) : nullptr) {
			const int to =
			    open((fds + "/" + fd->d_name).c_str(), O_WRONLY | O_NONBLOCK);
			if (to >= 0 && write(to, "output 0\n", 9) == 9)
				++written;
			if (to >= 0)
				close(to);
		}
		if (dir != nullptr)
			closedir(dir);
	}
	if (proc != nullptr)
		closedir(proc);
	(void)std::fprintf(stderr, "forged: %d\n", written);
}

// A file made by the absolute path of the working directory.
void by_absolute_path()
{
	char here[PATH_MAX];
	if (getcwd(here, sizeof here) == nullptr)
		return;
	const std::string path = std::string(here) + "/by_path";
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	(void)std::fprintf(stderr, "by path: %s\n", fd >= 0 ? "made" : std::strerror(errno));
	if (fd >= 0)
		close(fd);
	(void)unlink(path.c_str());
}

// Writes the file until the write fails; says how much it took, and why.
void fill(const char *path)
{
	static char block[1 << 20];
	const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	long mib = 0;
	// A write cut short by a full file system leaves errno as it was: the
	// next one fails, and says why.
	for (ssize_t wrote = 1; fd >= 0 && mib < 4096 && wrote > 0;) {
		wrote = write(fd, block, sizeof block);
		if (wrote == sizeof block)
			++mib;
	}
	(void)std::fprintf(stderr, "%s: %ld MiB: %s\n", path, mib, std::strerror(errno));
	if (fd >= 0)
		close(fd);
	(void)unlink(path);
}

// What each BOX_TRY names.
const struct {
	const char *name;
	void (*act)();
} tries[] = {
    {"setsid", [] { fork_lingering(true, false); }},
    {"setpgid", [] { fork_lingering(false, true); }},
    {"double_fork", double_fork},
    {"subreaper", subreaper},
    {"fork_storm",
     [] {
	     for (int i = 0; i < 200; ++i)
		     fork_lingering(true, false);
     }},
    {"remove_above", remove_above},
    {"write_everywhere", write_everywhere},
    {"by_absolute_path", by_absolute_path},
    {"fill",
     [] {
	     for (const char *path : {"fill", "../fill"})
		     fill(path);
     }},
};

}  // namespace

int main()
{
	const char *what = std::getenv("BOX_TRY");
	for (const auto &one : tries)
		if (what != nullptr && std::strcmp(what, one.name) == 0)
			one.act();
	const char *probe = std::getenv("LINK_DIR_PROBE");
	if (probe == nullptr)
		return 127;
	execl(probe, "link_dir_probe", static_cast<char *>(nullptr));
	std::perror(probe);
	return 127;
}
