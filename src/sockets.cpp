// The TCP sockets of this process that lead to a given port, for the
// nodes of a sharded model: a node's answer goes out as several writes,
// and with Nagle's algorithm on, the writes after the first wait for the
// master's acknowledgement, which the master's system delays (by 40 ms on
// Linux) while it waits for the rest of the message.
#include <Rcpp.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cstdlib>
#endif

namespace {

#if !defined(_WIN32)
// The peer's port of TCP socket fd, or -1 when fd is no such socket.
int tcp_peer_port(int fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return -1;
    }
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return -1;
    if (peer.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    }
    if (peer.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    }
    return -1;
}
#endif

}  // namespace

// Switches Nagle's algorithm off (TCP_NODELAY) on every TCP socket of this
// process connected to port `port`; returns how many. 0 where the system
// has no such sockets or lists no open files (/dev/fd).
// [[Rcpp::export(rng = false)]]
int tcp_no_delay_cpp(int port) {
    int done = 0;
#if !defined(_WIN32)
    DIR* fds = opendir("/dev/fd");
    if (fds == nullptr) return 0;
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        if (tcp_peer_port(static_cast<int>(fd)) != port) continue;
        const int on = 1;
        if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0) {
            ++done;
        }
    }
    closedir(fds);
#else
    (void)port;
#endif
    return done;
}
