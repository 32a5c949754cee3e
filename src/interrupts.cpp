// Holding back interrupts while a whole message goes over a cluster node's
// connection.
//
// R takes an interrupt inside every wait for socket data, even with
// interrupts suspended (its select() wrapper switches them back on), so a
// Ctrl-C that lands while a message of a node is being read leaves the
// connection in the middle of that message, and every later read of it,
// by this package or by parallel, gets garbage or waits for bytes that
// never come. With SIGINT blocked on R's thread the signal stays pending in
// the kernel until the message is complete; R's own handler then takes it
// when it is unblocked, and R raises it at its next check. An interrupt
// that R had already noted before the hold is set aside for the same time.
//
// A SIGINT sent to the process goes to a thread that does not block it. So
// the block on R's thread is safe only when every other thread blocks
// SIGINT too: R's handler, run on any other thread while R waits in
// select(), jumps onto R's stack from there and the process dies. Another
// library's OpenMP threads (mgcv's, say) block nothing; those of the pool
// this package shares are made to block first, and where some thread
// still would take the signal, the hold leaves SIGINT to R's thread.
#include <Rcpp.h>
#include <R_ext/GraphicsEngine.h> // declares R_interrupts_pending

#include "blocked.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#ifdef __linux__
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

namespace {
int hold_depth = 0;
int pending_at_hold = 0;
#ifndef _WIN32
bool masked_at_hold = false;
sigset_t mask_at_hold;
#endif

struct ThreadCount {
    int threads;       // of this process, R's among them
    int taking_sigint; // other than R's thread, with SIGINT not blocked
};

#ifdef __linux__
// Whether the thread's status file shows SIGINT blocked; an unreadable one
// (the thread has just ended) counts as blocked.
bool blocks_sigint(const char* tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/status", tid);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) return true;
    char line[256];
    bool blocked = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "SigBlk:", 7) == 0) {
            const unsigned long long mask = std::strtoull(line + 7, nullptr, 16);
            blocked = (mask >> (SIGINT - 1)) & 1ULL;
            break;
        }
    }
    std::fclose(f);
    return blocked;
}

ThreadCount count_threads() {
    ThreadCount out{1, 0};
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    const long self = syscall(SYS_gettid);
    out.threads = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        ++out.threads;
        if (std::strtol(e->d_name, nullptr, 10) == self) continue;
        if (!blocks_sigint(e->d_name)) ++out.taking_sigint;
    }
    closedir(dir);
    if (out.threads < 1) out.threads = 1;
    return out;
}
#else
// Elsewhere the threads cannot be listed; the block stays as it is.
ThreadCount count_threads() { return ThreadCount{1, 0}; }
#endif

// True when no thread but R's would take a SIGINT sent to the process,
// after the pool's threads have been made to block it.
bool only_r_takes_sigint() {
    ThreadCount count = count_threads();
    if (count.taking_sigint == 0) return true;
    if (!block_pool_signals(count.threads)) return false;
    return count_threads().taking_sigint == 0;
}
} // namespace

// TRUE starts a hold, FALSE ends one; holds nest, and only the outermost
// blocks and unblocks. The value says whether SIGINT is held back on R's
// thread.
// [[Rcpp::export(rng = false)]]
bool hold_interrupts_cpp(bool hold) {
    if (hold) {
        if (hold_depth++ > 0) {
#ifndef _WIN32
            return masked_at_hold;
#else
            return false;
#endif
        }
#ifndef _WIN32
        masked_at_hold = only_r_takes_sigint();
        if (masked_at_hold) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            pthread_sigmask(SIG_BLOCK, &set, &mask_at_hold);
        }
#endif
        pending_at_hold = R_interrupts_pending;
        R_interrupts_pending = 0;
#ifndef _WIN32
        return masked_at_hold;
#else
        return false;
#endif
    }
    if (hold_depth == 0 || --hold_depth > 0) return false;
    if (pending_at_hold) R_interrupts_pending = 1;
    pending_at_hold = 0;
#ifndef _WIN32
    // A SIGINT that came during the hold is delivered here, to R's handler.
    if (masked_at_hold) pthread_sigmask(SIG_SETMASK, &mask_at_hold, nullptr);
    masked_at_hold = false;
#endif
    return false;
}

// In a child just forked by this process with interrupts held: the hold it
// inherited is dropped (an interrupt set aside there was the parent's, and
// the parent takes it), and SIGINT is let through to R's handler (`take`
// TRUE, once the child's own handlers are in place) or blocked for good
// (FALSE, on the child's way out, so that no interrupt can take it back
// into code that is not its own).
// [[Rcpp::export(rng = false)]]
void forked_child_interrupts_cpp(bool take) {
    hold_depth = 0;
    pending_at_hold = 0;
#ifndef _WIN32
    masked_at_hold = false;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    if (!take) pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
    if (take) {
        R_interrupts_suspended = FALSE;
    } else {
        R_interrupts_suspended = TRUE;
        R_interrupts_pending = 0;
    }
#ifndef _WIN32
    if (take) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#endif
}

// Raises an interrupt that came while interrupts were held, at a point
// where the caller can take it: a hold set it aside (or left it to R's
// handler as the hold ended), and R itself would only see it at its next
// check, which a loop of short holds could put off for as long as it runs.
// [[Rcpp::export(rng = false)]]
void take_interrupt_cpp() {
    Rcpp::checkUserInterrupt();
}
