// File-system calls of the settings store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replaces path with n bytes atomically: a temporary file (mode 0600) beside
// it, fsync, rename over path, fsync of the folder. 0; -1 with path as it
// was and no temporary left when any step fails.
int atomic_write_file(const std::string& path, const void* bytes, size_t n);

// Results of read_file_within.
enum class file_read {
    ok,        // bytes holds the whole file
    missing,   // no such file, not a regular file, or a read failed
    too_large, // the file holds more than the limit; nothing kept
};

// The file's bytes when it holds at most limit bytes. The size is looked at
// before anything is read, and never more than limit + 1 bytes are read, so
// a file that grows meanwhile is refused too. bytes is empty unless ok.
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

// Makes folder and every missing folder above it, mode 0700. 0 when folder
// is a folder afterwards; -1 (errno set) otherwise.
int make_private_folder(const std::string& folder);

// $XDG_CONFIG_HOME/velmorax (g_get_user_config_dir), made with its missing
// parents (0700) when it does not exist. The path is answered even when it
// cannot be made (logged): the writes into it then fail and say so.
std::string user_config_folder();

// UTF-8 of UTF-16 text; "" when the text is not well-formed.
std::string utf16_to_utf8(const std::u16string& text);
