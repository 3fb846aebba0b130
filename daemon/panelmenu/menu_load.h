// The menu file taken from its path: a plain file of at most 1 MiB, and run as root one
// that is root's alone, read whole and then parsed. Host-only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "daemon/panelmenu/menu_file.h"

namespace panelmenu {

constexpr int64_t MENU_FILE_MAX = 1 << 20;

// Why a file of this kind, owner and mode is refused for a reader of this user ("" when
// it is taken): what is not a plain file, and, for root, a file another user owns or may
// write, since its commands would run as root.
std::string menu_file_refusal(const struct stat& about, uid_t reader);

// The menu of the file at path, or nullptr and the message that says why, which names
// the file (escaped), and the line and column where the fault is.
std::unique_ptr<Menu> menu_load(const std::string& path, uid_t reader, std::string& message);

}  // namespace panelmenu
