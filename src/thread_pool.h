// The package's own worker threads, which every parallel loop of the
// package runs on, and the one rule for how many threads a loop may use.
#pragma once

#include <cstdint>
#include <type_traits>

namespace morvane {

// work(context, b, t) for one block b on thread t (0 is the calling thread).
using BlockFunction = void (*)(void* context, std::int64_t block, int thread);

// Runs work for every block b = 0 .. n_blocks - 1, each exactly once, on at
// most `threads` threads, and returns when all are done. A block goes to
// whichever thread asks first, and the pass is over when the last block is
// done, not when every thread has turned up: a worker that the system keeps
// off its core delays the pass by at most the block it holds. The calling
// thread works too, so the pass completes even if no worker ever wakes.
// `work` must not throw and must not call R. Called from a worker, or with
// threads <= 1, the blocks run in order on the calling thread.
void run_blocks(std::int64_t n_blocks, int threads, BlockFunction work, void* context);

template <typename Work>
void for_blocks(std::int64_t n_blocks, int threads, Work&& work) {
    using W = typename std::remove_reference<Work>::type;
    run_blocks(
        n_blocks, threads,
        [](void* context, std::int64_t b, int t) { (*static_cast<W*>(context))(b, t); },
        const_cast<void*>(static_cast<const void*>(&work)));
}

// The cores this process may run on (its affinity mask where the system
// has one); more threads than that only take turns.
int available_cores();

// Blocks the asynchronous signals (SIGINT above all) on the calling thread,
// once: R handles them on its own thread, and its handler longjmps there.
// Synchronous faults stay unblocked, so that a crash is still reported where
// it happens. Nothing where there are no POSIX signals.
void block_async_signals();

// Stops and joins the workers (the library is about to be unloaded).
void stop_workers();

}  // namespace morvane
