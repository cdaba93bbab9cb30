// File-system calls of the settings store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces path with n bytes atomically: a temporary file (mode 0600) beside
// it, fsync, rename over path, fsync of the folder. 0; -1 with path as it
// was and no temporary left when any step fails, and without a try (errno
// EPERM) when the folder is open to others (folder_open_to_others).
int atomic_write_file(const std::string& path, const void* bytes, size_t n);

// Makes path a new file of mode 0600, open for reading and writing: never
// through a symbolic link, never an existing file (O_CREAT | O_EXCL |
// O_NOFOLLOW). The descriptor; -1 with errno set, EEXIST when the name is
// taken, EPERM when the folder is open to others.
int create_new_file(const std::string& path);

// Results of read_file_within.
enum class file_read {
    ok,          // bytes holds the whole file
    missing,     // no such file
    too_large,   // the file holds more than the limit; nothing kept
    not_regular, // a FIFO, socket, device, folder or symbolic link
    unreadable,  // the file exists but cannot be opened or read (EACCES, EIO ...)
};

// The file's bytes when it holds at most limit bytes. The size is looked at
// before anything is read, and never more than limit + 1 bytes are read, so
// a file that grows meanwhile is refused too. Neither a link nor anything
// but a regular file is opened for its bytes, and nothing blocks: a FIFO is
// opened without waiting for a writer and refused. bytes is empty unless
// ok.
file_read read_file_within(const std::string& path, size_t limit, std::vector<uint8_t>& bytes);

// Moves from to to when to does not exist yet (renameat2 RENAME_NOREPLACE,
// or link and unlink where the file system has no such rename). 0; -1 with
// nothing moved.
int rename_to_new(const std::string& from, const std::string& to);

// Removes the temporary files that killed writes of path left beside it:
// the hidden names atomic_write_file makes for it. Returns how many went.
size_t remove_write_leftovers(const std::string& path);

// unlink; a missing file is no error.
void remove_file(const std::string& path);

// Makes folder and every missing folder above it, mode 0700; an existing
// folder of ours that lets others in gets mode 0700. 0 when folder is a
// folder afterwards; -1 (errno set) otherwise.
int make_private_folder(const std::string& folder);

// True when a user other than us and root can write into folder: its group
// or others may write, or another user owns it. Nothing of ours is written
// there: whoever can write there can put a link or a file of their own in
// the place of ours.
bool folder_open_to_others(const std::string& folder);

// $XDG_CONFIG_HOME/velmorax (g_get_user_config_dir), made with its missing
// parents (0700) when it does not exist, and made 0700 when it is ours. The
// path is answered even when it cannot be made (logged): the writes into it
// then fail and say so.
std::string user_config_folder();

// UTF-8 of UTF-16 text; "" when the text is not well-formed.
std::string utf16_to_utf8(const std::u16string& text);
