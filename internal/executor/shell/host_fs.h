// Private to the module: host paths and folders as the shell executor handles them.
//
// Paths here are host paths ("/" separated on this system). Nothing is kept between calls; every
// function is safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::executor::shell {

// The lexically cleaned form of a host path: one separator between names, no "." names, ".."
// removing the name before it (at the root it goes), no trailing separator; "." when nothing is
// left of a relative path.
std::string cleanPath(std::string_view path);

// The folder that holds `path`, from its cleaned form: "/" for a name at the root, "." for a
// relative name without folders.
std::string parentDir(std::string_view path);

// Whether `target` lies inside `base` (or is `base` itself), judged lexically on the cleaned
// forms: the relative path from base to target exists (both absolute or both relative), is not
// "..", does not begin with "../" and is not absolute.
bool within(std::string_view base, std::string_view target);

// Makes `path` and every missing ancestor with `mode` (before the umask). A path that exists
// as something other than a folder fails with "mkdir <path>: not a directory".
rt::Error mkdirAll(const std::string& path, unsigned mode);

// Removes `path` and everything below it without following any link; a missing path is no
// error. The first failure is returned as a path error.
rt::Error removeAll(const std::string& path);

}  // namespace brelmoth::executor::shell
