// Walking a path the way the kernel resolves it: name by name from folder
// descriptors, each symbolic link read where it lies and its text taken from
// that folder. No joined string is ever made, so a chain of links longer
// than any path the system takes is walked as the kernel walks it, and a
// link of the proc file system (a process's open file, its root or working
// folder) leads where the kernel's does, whichever mount of proc it lies in
// and whatever its text says.
#pragma once

#include <functional>
#include <string>

namespace quarlix::files {

// Calls visit(folder, name) for each symbolic link on the way from `path`
// (from the working folder when relative) to the file it names, in the
// order the kernel follows them: `folder` is a descriptor (O_PATH) of the
// folder the link lies in, `name` the link's name there. True as soon as a
// call returns true; false when the way ends first: at the file itself, at
// a name that is missing (a file still to be made) or can't be looked at,
// or after 40 links, where the kernel gives up too.
bool any_link_on_the_way(const std::string& path,
                         const std::function<bool(int folder, const std::string& name)>& visit);

// Whether the open file `fd` lies in a proc file system (any mount of it).
bool on_proc(int fd);

}  // namespace quarlix::files
