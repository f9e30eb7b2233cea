// Profile files addressed by profile name: whether one exists, removing and
// rewriting every file of a name, and the reduced include list of a profile.
// Any thread may call them; they find files through the root's shared index
// (index.h) and refresh it after changing the tree.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/profile/profile.h"

namespace orveld::profile {

/// No error when `element` is a single, non-empty path element without NUL
/// (no "/", not "." or ".."); otherwise an error naming `what` and the text.
/// For client-given names before they become parts of a path.
Result<> CheckPathElement(std::string_view what, std::string_view element);

/// Whether at least one file below `root` carries the profile name. A name
/// that cannot be a path element is refused; a walk error is returned.
Result<bool> ExistProfile(std::string_view profile_name, const std::string& root = std::string(kProfilesRoot));

/// Removes every file of the name, and the directories that leaves empty up
/// to (not including) `root`. The first removal or listing error ends it;
/// what was removed before stays removed. No file of the name is no error.
Result<> DeleteProfile(std::string_view profile_name, const std::string& root = std::string(kProfilesRoot));

/// Writes `data` to every file of the name (an existing file keeps its mode).
/// The first write error ends it. No file of the name is no error.
Result<> UpdateProfile(std::string_view profile_name, std::string_view data,
                       const std::string& root = std::string(kProfilesRoot));

/// The [main] include list of the profile (last file of the name wins), each
/// entry reduced to what follows its first "-", joined with "-". Empty when
/// there is no include key; "%s profile is not found" when no file has the
/// name; a read or parse error is returned as the reader gives it.
Result<std::string> GetProfileInclude(std::string_view name, const std::string& root = std::string(kProfilesRoot));

}  // namespace orveld::profile
