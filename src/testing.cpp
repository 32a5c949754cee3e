// Helpers for the tests only: not part of the package's interface.
#include <Rcpp.h>

#if defined(__linux__)
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// Sends signal `sig` to thread `tid` of this process (Linux only; FALSE
// elsewhere), so that the tests can deliver a Ctrl-C to a particular thread
// the way the kernel may choose to.
// [[Rcpp::export]]
bool signal_thread_cpp(int tid, int sig) {
#if defined(__linux__)
    return syscall(SYS_tgkill, static_cast<pid_t>(getpid()), static_cast<pid_t>(tid), sig) == 0;
#else
    (void)tid;
    (void)sig;
    return false;
#endif
}
