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
#include <Rcpp.h>
#include <R_ext/GraphicsEngine.h> // declares R_interrupts_pending

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace {
int hold_depth = 0;
int pending_at_hold = 0;
#ifndef _WIN32
sigset_t mask_at_hold;
#endif
}

// TRUE starts a hold, FALSE ends one; holds nest, and only the outermost
// blocks and unblocks.
// [[Rcpp::export(rng = false)]]
void hold_interrupts_cpp(bool hold) {
    if (hold) {
        if (hold_depth++ > 0) return;
#ifndef _WIN32
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        pthread_sigmask(SIG_BLOCK, &set, &mask_at_hold);
#endif
        pending_at_hold = R_interrupts_pending;
        R_interrupts_pending = 0;
        return;
    }
    if (hold_depth == 0 || --hold_depth > 0) return;
    if (pending_at_hold) R_interrupts_pending = 1;
    pending_at_hold = 0;
#ifndef _WIN32
    // A SIGINT that came during the hold is delivered here, to R's handler.
    pthread_sigmask(SIG_SETMASK, &mask_at_hold, nullptr);
#endif
}
