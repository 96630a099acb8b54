#pragma once
// Local sockets for the servers that only the user's own programs are to reach: the PHP FastCGI
// workers, which run whatever script a request names as the user, and the databases' sockets.
// Here they are Unix sockets in a folder for the user alone, so that no other user of the machine
// can connect; on Windows the servers listen on loopback TCP ports instead, and none of this is
// made.
//
// A Unix socket's path may be at most 107 bytes long, and a data folder is often longer, so the
// sockets lie elsewhere: in a folder "quarvo-<12 letters or digits>" that is made for the user
// alone under the first fit of XDG_RUNTIME_DIR, TMPDIR and /tmp. A fit base is a folder that no
// other user may write in (else one whose sticky bit keeps them from moving what isn't theirs),
// owned by this user or by the system, which this user may write in, and whose path is short
// enough and holds only letters, digits and "._/-" (the servers' configuration files and
// php-cgi's address take the path as it is). The name is random, so that no other user can make
// the folder first, and recorded in the data root ("socket-folder.txt"), so that the next run
// reuses it (its servers' addresses stay the same, and nothing of a killed run is left behind in
// a folder nobody uses). The folder names its data root ("data-folder.txt" in it), so that a copy
// of the data root, whose record names the same folder, never shares or removes its sockets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.hpp"

namespace quarvo::platform {

// Whether servers listen on local sockets here (true) or on loopback TCP ports (Windows).
bool servers_use_local_sockets();

// The longest name of a service's own folder in the socket folder and of a socket in that, which
// every path "<socket folder>/<folder>/<socket>" keeps below the socket path limit.
inline constexpr size_t kSocketDirNameMax = 16;
inline constexpr size_t kSocketNameMax = 14;

// The record in the data root of the folder its sockets lie in.
inline constexpr std::string_view kSocketFolderRecord = "socket-folder.txt";

// The folder of the data root's sockets; none where servers listen on ports. The recorded folder
// while it is still fit (its base fit, the folder missing or a folder of this user's alone, not a
// link), else a new name under the first fit base, recorded first. Makes nothing outside the
// data root: make_local_socket_dir makes the folder. Fails when the record can't be read or
// written, or no base is fit, saying why.
Result<std::optional<std::filesystem::path>> local_socket_folder(const std::filesystem::path& data_root);

// Makes `folder` (when missing) and the folder `name` in it, each for this user alone (0700),
// and checks each on its descriptor as opened, never through a link: owned by this user and
// reachable by no one else; marks `folder` as this data root's. Answers the path of `name`. A
// folder of another user's at either place, or a `folder` of another data root's, fails the call
// with a sentence that names it, and for `folder` drops the data root's record, so that the next
// call chooses another.
Result<std::filesystem::path> make_local_socket_dir(const std::filesystem::path& data_root,
                                                    const std::filesystem::path& folder, std::string_view name);

// Removes the recorded socket folder with everything in it, when it is a folder of this user's
// own (not a link) that serves this data root: at the end of a run, once its servers have stopped. The record stays, so the
// next run uses the same paths.
void remove_local_socket_folder(const std::filesystem::path& data_root);

namespace testing {
// The bases the folder is chosen among, in order, in place of XDG_RUNTIME_DIR, TMPDIR and /tmp;
// none to go back to them.
void set_socket_folder_bases(std::optional<std::vector<std::filesystem::path>> bases);
// With true, servers listen on ports as on a platform without local sockets (no socket folder);
// false goes back to this platform's way.
void serve_on_ports(bool ports);
}  // namespace testing

}  // namespace quarvo::platform
