// SPDX-License-Identifier: ISC
// What each row of the table answers the probe, wherever it runs: on this
// machine, or in a guest under another kernel.

#pragma once

#include <cerrno>
#include <map>
#include <string>

#include <sys/types.h>

namespace probe_lab {

// What a run leaves at link_path where nothing stood before.
enum class leaves { nothing, link, directory };

struct expected_outcome {
	int mkdir_errno;  // 0 when the directory is made
	leaves made = leaves::nothing;
	mode_t dir_mode = 0755;  // of a directory made, under the run's umask 022
};

// What each file system of the table answers on a fresh empty quarvel/home/test.
inline const std::map<std::string, expected_outcome> outcomes = {
    {"tmpfs", {EEXIST, leaves::link}},
    {"tmpfs_read_only", {EROFS}},
    {"tmpfs_full", {ENOSPC}},
    {"ramfs", {EEXIST, leaves::link}},
    {"ext2", {EEXIST, leaves::link}},
    {"ext3", {EEXIST, leaves::link}},
    {"ext4", {EEXIST, leaves::link}},
    {"xfs", {EEXIST, leaves::link}},
    {"btrfs", {EEXIST, leaves::link}},
    {"squashfs", {EROFS}},
    {"erofs", {EROFS}},
    // FAT, exFAT and HFS have no symbolic links. The FAT and exFAT modules
    // show every entry as 0777 where no umask is mounted with, as here.
    {"vfat", {0, leaves::directory, 0777}},
    {"msdos", {0, leaves::directory, 0777}},
    {"exfat_kernel", {0, leaves::directory, 0777}},
    {"hfs", {0, leaves::directory}},
    {"ntfs3", {EEXIST, leaves::link}},
    {"f2fs", {EEXIST, leaves::link}},
    {"udf", {EEXIST, leaves::link}},
    {"jfs", {EEXIST, leaves::link}},
    {"nilfs2", {EEXIST, leaves::link}},
    {"minix_v1", {EEXIST, leaves::link}},
    {"minix_v3", {EEXIST, leaves::link}},
    {"reiserfs", {EEXIST, leaves::link}},
    {"gfs2", {EEXIST, leaves::link}},
    {"ocfs2", {EEXIST, leaves::link}},
    {"overlay", {EEXIST, leaves::link}},
    // The link is the lower layer's: nothing new is made.
    {"overlay_link_in_lower", {EEXIST}},
    {"overlay_read_only", {EROFS}},
    // FAT has no symbolic links, and fusefat shows every entry as 0700.
    {"fat", {0, leaves::directory, 0700}},
    // exFAT has none either, and exfat-fuse shows every entry as 0777.
    {"exfat", {0, leaves::directory, 0777}},
    {"ntfs", {EEXIST, leaves::link}},
    {"fuse2fs", {EEXIST, leaves::link}},
    {"bindfs", {EEXIST, leaves::link}},
    // Mounted writable, squashfuse answers that it cannot make anything.
    {"squashfuse", {ENOSYS}},
    {"squashfuse_ro", {EROFS}},
    {"fuse_overlayfs", {EEXIST, leaves::link}},
    {"unionfs_fuse", {EEXIST, leaves::link}},
    // archivemount keeps no symbolic link that it is asked to make.
    {"archivemount", {0, leaves::directory}},
    {"archivemount_ro", {EROFS}},
    {"fuse_zip", {EEXIST, leaves::link}},
    {"fuse_zip_ro", {EROFS}},
    // Mounted writable, like squashfuse.
    {"fuseiso", {ENOSYS}},
    {"mergerfs", {EEXIST, leaves::link}},
    {"gocryptfs", {EEXIST, leaves::link}},
    {"gocryptfs_plaintextnames", {EEXIST, leaves::link}},
    {"encfs", {EEXIST, leaves::link}},
    {"cryfs", {EEXIST, leaves::link}},
    {"disorderfs", {EEXIST, leaves::link}},
    {"mhddfs", {EEXIST, leaves::link}},
    {"convmvfs", {EEXIST, leaves::link}},
    // rclone keeps no symbolic link, even with --links, and shows every
    // directory as 0777 under the holder's umask 0.
    {"rclone", {0, leaves::directory, 0777}},
    {"rclone_links", {0, leaves::directory, 0777}},
    {"sshfs", {EEXIST, leaves::link}},
    // The link is made, but shown as what it names, which is not there.
    {"sshfs_follow_symlinks", {EEXIST}},
    // davfs2 has no symbolic links, and WebDAV no modes: a new directory
    // keeps, in davfs2's memory alone, the mode that mkdir asked for.
    {"davfs2", {0, leaves::directory}},
    {"nfs3", {EEXIST, leaves::link}},
    {"nfs4_0", {EEXIST, leaves::link}},
    {"nfs4_2", {EEXIST, leaves::link}},
    // Samba keeps no symbolic link over SMB 3.1.1, nor over SMB1 without
    // Unix's extensions; the client's own, mfsymlinks, are files on the server.
    {"smb", {0, leaves::directory}},
    {"smb_mfsymlinks", {EEXIST, leaves::link}},
    {"smb1", {EEXIST, leaves::link}},
    {"smb1_nounix", {0, leaves::directory}},
    {"ksmbd", {0, leaves::directory}},
    {"ecryptfs", {EEXIST, leaves::link}},
    {"9p_mapped_xattr", {EEXIST, leaves::link}},
    {"9p_passthrough", {EEXIST, leaves::link}},
    {"virtiofs", {EEXIST, leaves::link}},
};

}  // namespace probe_lab
