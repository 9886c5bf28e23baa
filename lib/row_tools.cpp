// SPDX-License-Identifier: ISC
// The programs that rows run: each one's package and how it tells its
// version, and a row's tools looked up among them.
#include "row_tools.h"

#include <algorithm>
#include <string>
#include <vector>

#include "file_systems.h"

namespace probe_lab {

const std::vector<tool> &tools()
{
	// Some print more than one version, of libraries and helpers as well,
	// so the line that holds the tool's own is named.
	static const std::vector<tool> table = {
	    {"mount", "mount", {"--version"}, "util-linux"},
	    {"mkfs.ext2", "e2fsprogs", {"-V"}, "mke2fs"},
	    {"mkfs.ext3", "e2fsprogs", {"-V"}, "mke2fs"},
	    {"mkfs.ext4", "e2fsprogs", {"-V"}, "mke2fs"},
	    {"mkfs.xfs", "xfsprogs", {"-V"}, "mkfs.xfs"},
	    {"mkfs.btrfs", "btrfs-progs", {"--version"}, "btrfs-progs"},
	    {"mksquashfs", "squashfs-tools", {"-version"}, "mksquashfs"},
	    // No version option: the usage that an unknown one brings names it.
	    {"mkfs.erofs", "erofs-utils", {"--version"}, "mkfs.erofs"},
	    {"mkfs.msdos", "dosfstools", {"--help"}, "mkfs.fat"},
	    {"hformat", "hfsutils", {"--version"}, "hfsutils"},
	    {"mkfs.f2fs", "f2fs-tools", {"-V"}, "mkfs.f2fs"},
	    {"mkudffs", "udftools", {"-h"}, "udftools"},
	    {"mkfs.jfs", "jfsutils", {"-V"}, "mkfs.jfs"},
	    {"mkfs.nilfs2", "nilfs-tools", {"-V"}, "nilfs-utils"},
	    {"mkfs.minix", "util-linux", {"-V"}, "util-linux"},
	    {"mkfs.reiserfs", "reiserfsprogs", {"-V"}, "mkfs.reiserfs"},
	    {"mkfs.gfs2", "gfs2-utils", {"-V"}, "mkfs.gfs2"},
	    {"mkfs.ocfs2", "ocfs2-tools", {"-V"}, "mkfs.ocfs2"},
	    {"mkfs.vfat", "dosfstools", {"--help"}, "mkfs.fat"},
	    {"fusefat", "fusefat", {}, ""},
	    {"mkfs.exfat", "exfatprogs", {"-V"}, "exfatprogs"},
	    {"mount.exfat-fuse", "exfat-fuse", {"-V"}, "FUSE exfat"},
	    {"mkntfs", "ntfs-3g", {"-V"}, "mkntfs"},
	    {"ntfs-3g", "ntfs-3g", {"--version"}, "ntfs-3g"},
	    {"fuse2fs", "fuse2fs", {"-V"}, "fuse2fs"},
	    {"bindfs", "bindfs", {"--version"}, "bindfs"},
	    {"squashfuse", "squashfuse", {"-V"}, "squashfuse"},
	    {"fuse-overlayfs", "fuse-overlayfs", {"--version"}, "fuse-overlayfs"},
	    {"unionfs-fuse", "unionfs-fuse", {"--version"}, "unionfs-fuse"},
	    {"tar", "tar", {"--version"}, "GNU tar"},
	    {"archivemount", "archivemount", {"--version"}, "archivemount"},
	    {"fuse-zip", "fuse-zip", {"--version"}, "fuse-zip"},
	    {"zip", "zip", {"-v"}, "This is Zip"},
	    {"genisoimage", "genisoimage", {"-version"}, "genisoimage"},
	    // Its one version is a date, which only the package tells.
	    {"fuseiso", "fuseiso", {}, ""},
	    {"mergerfs", "mergerfs", {"--version"}, "mergerfs"},
	    {"gocryptfs", "gocryptfs", {"-version"}, "gocryptfs"},
	    {"encfs", "encfs", {"--version"}, "encfs"},
	    {"cryfs", "cryfs", {"--version"}, "CryFS"},
	    {"disorderfs", "disorderfs", {"--version"}, "disorderfs"},
	    {"mhddfs", "mhddfs", {"--version"}, "mhddfs"},
	    {"convmvfs", "fuse-convmvfs", {"-V"}, "fuse-convmvfs"},
	    // Without a configuration of its own, rclone would make one in $HOME.
	    {"rclone", "rclone", {"version", "--config", "/dev/null"}, "rclone"},
	    {"ssh-keygen", "openssh-client", {}, ""},
	    {"sshd", "openssh-server", {"-V"}, "OpenSSH"},
	    {"sshfs", "sshfs", {"--version"}, "SSHFS"},
	    {"mount.davfs", "davfs2", {"-V"}, "davfs2"},
	    {"rpcbind", "rpcbind", {}, ""},
	    {"nfsdcld", "nfs-kernel-server", {}, ""},
	    {"exportfs", "nfs-kernel-server", {}, ""},
	    {"rpc.mountd", "nfs-kernel-server", {"--version"}, "rpc.mountd"},
	    {"rpc.nfsd", "nfs-kernel-server", {}, ""},
	    {"mount.nfs", "nfs-common", {"-V"}, "nfs-utils"},
	    {"mount.nfs4", "nfs-common", {"-V"}, "nfs-utils"},
	    {"smbd", "samba", {"--version"}, "Version"},
	    {"mount.cifs", "cifs-utils", {"-V"}, "mount.cifs"},
	    {"ksmbd.mountd", "ksmbd-tools", {"-V"}, "ksmbd-tools"},
	    // The programs of a row's own script, as well as the shell that runs it.
	    {"sh", "dash", {}, ""},
	    {"keyctl", "keyutils", {"--version"}, "keyctl"},
	};
	return table;
}

namespace {

tool tool_named(const std::string &program)
{
	const auto &table = tools();
	const auto found = std::find_if(table.begin(), table.end(),
	                                [&](const tool &t) { return t.program == program; });
	return found != table.end() ? *found : tool{program, "", {}, ""};
}

}  // namespace

std::vector<tool> tools_of(const file_system &fs)
{
	std::vector<tool> found;
	for (const std::string &program : fs.tools)
		found.push_back(tool_named(program));
	return found;
}

}  // namespace probe_lab
