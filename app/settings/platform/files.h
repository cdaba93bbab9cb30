// File-system calls of the settings store.
#pragma once

#include <cstddef>
#include <string>

// Replaces path with n bytes atomically: a temporary file (mode 0600) beside
// it, fsync, rename over path, fsync of the folder. 0; -1 with path as it
// was and no temporary left when any step fails.
int atomic_write_file(const std::string& path, const void* bytes, size_t n);

// unlink; a missing file is no error.
void remove_file(const std::string& path);

// $XDG_CONFIG_HOME/velmorax (g_get_user_config_dir), created 0700 when
// missing.
std::string user_config_folder();

// UTF-8 of UTF-16 text; "" when the text is not well-formed.
std::string utf16_to_utf8(const std::u16string& text);
