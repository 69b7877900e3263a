#pragma once
// Copying single files and whole folders, moving a file by copying it (so it
// works across file systems), and listing the files of an embedded tree by
// extension.

#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/embed/embed.h"

namespace orvalo::fsutil {

// Copies source's bytes to target. A new target gets source's permission bits
// (under the umask); an existing one keeps its own and is truncated. Reads
// through symbolic links.
Status CopyFile(const std::string& source, const std::string& target);

// Copies the folder tree source into target (created 0755 with parents), depth
// first in lexical order. Folders get their own permission bits; files of the
// same name are overwritten, nothing in target is deleted. Links are not
// followed by the walk: CopyFile reads through them.
Status CopyFolder(const std::string& source, const std::string& target);

// Copies source to target (0666 under the umask, truncated) and removes source;
// on a failed copy the source stays.
Status MoveFile(const std::string& source, const std::string& target);

// The paths under root whose extension (from the name's last ".") equals ext
// exactly, depth first in lexical order. root "." or "" is the whole tree.
Expected<std::vector<std::string>> WalkRecursiveExt(const embed::FS& fsys, std::string_view root,
                                                    std::string_view ext);

}  // namespace orvalo::fsutil
