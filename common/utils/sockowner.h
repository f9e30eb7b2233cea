// Who owns a TCP socket of this network namespace, read from the kernel's
// socket tables (net/tcp and net/tcp6 below the process file system). Keeps
// no state; callable from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/base/error.h"
#include "common/utils/locality.h"

namespace orveld::utils {

/// The end a socket address names; nullopt for a family other than IPv4/IPv6.
std::optional<TcpEnd> TcpEndOf(const void* sockaddr_any);

/// The owner of the connection end whose local address is `local` and whose
/// remote address is `remote`; a remote address that is unspecified (0.0.0.0
/// or ::) stands for every address at the remote port. Only connected sockets
/// count (ESTABLISHED, and SYN_RECV, which a listener's connection not yet
/// completed shows with the listener's owner): closing and TIME_WAIT entries
/// show uid 0 whoever held them, so they never name an owner. nullopt when no
/// entry counts, or when those that count name different owners. A table
/// that does not exist holds nothing; one that cannot be read is the error.
Result<std::optional<uid_t>> ConnectionOwner(const TcpEnd& local, const TcpEnd& remote,
                                             std::string_view proc_root = "/proc");

}  // namespace orveld::utils
