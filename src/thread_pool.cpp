#include "thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#define MORVANE_POSIX_SIGNALS
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <R_ext/Rdynload.h>

namespace morvane {

namespace {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// How long an idle worker keeps looking for the next pass before it sleeps.
// A chain starts its passes a few microseconds apart (the proposals' random
// numbers and triangular products in between), so a spinning worker is
// there at once; a worker asleep costs the pass a wake-up of tens of
// microseconds. Spinning much longer takes cores that other processes
// could use, and on a busy machine that makes our own threads wait for
// theirs.
constexpr auto spin_time = std::chrono::microseconds(200);

// The claim word packs the pass's generation (16 bits), its team size (11
// bits, up to 2047 threads) and the next unclaimed block (37 bits). A
// thread claims a block by advancing the word with a compare-and-swap, so a
// claim that succeeds was made on the pass that is running: a worker that
// read the word during an earlier pass fails its swap and reads again.
constexpr int block_bits = 37;
constexpr int team_bits = 11;
constexpr std::uint64_t block_mask = (std::uint64_t(1) << block_bits) - 1;
constexpr std::uint64_t team_mask = (std::uint64_t(1) << team_bits) - 1;

inline std::uint64_t pack(std::uint64_t generation, int team) {
    return ((generation & 0xffff) << (block_bits + team_bits)) |
           (static_cast<std::uint64_t>(team) << block_bits);
}
inline int team_of(std::uint64_t word) {
    return static_cast<int>((word >> block_bits) & team_mask);
}
inline std::int64_t block_of(std::uint64_t word) {
    return static_cast<std::int64_t>(word & block_mask);
}

struct Pool {
    std::vector<std::thread> workers;  // worker i is thread i + 1
    std::atomic<std::uint64_t> claim{0};
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> n_blocks{0};
    std::atomic<BlockFunction> work{nullptr};
    std::atomic<void*> context{nullptr};
    // Passes started so far; a worker waits for it to change.
    std::atomic<std::uint64_t> published{0};
    std::atomic<int> sleepers{0};
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable wake;
};

// Made on first use and never destroyed by a destructor at exit (the
// workers would still be running); stop_workers() joins them before the
// library goes.
Pool* pool = nullptr;
thread_local bool inside_pass = false;

// Claims and runs blocks of the running pass as thread t until none is left
// or the pass has no place for thread t.
void work_on_pass(Pool& p, int t) {
    std::uint64_t word = p.claim.load(std::memory_order_acquire);
    for (;;) {
        if (t >= team_of(word)) return;
        // Acquire: a count of the next pass is seen only after the word
        // that closed this one (run_blocks), so a swap on a word of an
        // earlier pass that passed this test against that count fails.
        if (block_of(word) >= p.n_blocks.load(std::memory_order_acquire)) return;
        if (!p.claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
            continue;
        }
        // The swap succeeded on the running pass, whose fields stay as they
        // are until its last block is done: this one is not.
        const std::int64_t b = block_of(word);
        if (b >= p.n_blocks.load(std::memory_order_relaxed)) return;
        p.work.load(std::memory_order_relaxed)(p.context.load(std::memory_order_relaxed), b, t);
        p.done.fetch_add(1, std::memory_order_release);
        word = p.claim.load(std::memory_order_acquire);
    }
}

std::uint64_t wait_for_pass(Pool& p, std::uint64_t seen) {
    const auto start = std::chrono::steady_clock::now();
    for (unsigned i = 1;; ++i) {
        const std::uint64_t g = p.published.load(std::memory_order_acquire);
        if (g != seen || p.stopping.load(std::memory_order_relaxed)) return g;
        cpu_relax();
        if ((i & 63) == 0 && std::chrono::steady_clock::now() - start > spin_time) break;
    }
    std::unique_lock<std::mutex> lock(p.mutex);
    p.sleepers.fetch_add(1);
    std::uint64_t g;
    while ((g = p.published.load()) == seen && !p.stopping.load()) p.wake.wait(lock);
    p.sleepers.fetch_sub(1);
    return g;
}

void worker_main(Pool* p, int t) {
    inside_pass = true;  // a block that started a pass of its own runs it here
    block_async_signals();
    std::uint64_t seen = 0;
    for (;;) {
        seen = wait_for_pass(*p, seen);
        if (p->stopping.load()) return;
        work_on_pass(*p, t);
    }
}

// Starts workers until there are `count`; fewer if the system refuses.
void add_workers(Pool& p, int count) {
#ifdef MORVANE_POSIX_SIGNALS
    // A new thread starts with its creator's mask: blocked from its first
    // instruction, so that no signal meant for R lands on it.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
#endif
    while (static_cast<int>(p.workers.size()) < count) {
        try {
            p.workers.emplace_back(worker_main, &p, static_cast<int>(p.workers.size()) + 1);
        } catch (...) {
            break;
        }
    }
#ifdef MORVANE_POSIX_SIGNALS
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

#ifdef MORVANE_POSIX_SIGNALS
// A forked child has none of its parent's workers, only copies of their
// bookkeeping (and maybe of a locked mutex): it leaves that behind and
// starts a pool of its own when it first needs one.
void forget_pool_in_child() { pool = nullptr; }

struct ForkWatch {
    ForkWatch() { pthread_atfork(nullptr, nullptr, &forget_pool_in_child); }
};
const ForkWatch fork_watch;

thread_local bool signals_blocked = false;
#endif

}  // namespace

void block_async_signals() {
#ifdef MORVANE_POSIX_SIGNALS
    if (signals_blocked) return;
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        sigdelset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_blocked = true;
#endif
}

int available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void run_blocks(std::int64_t n_blocks, int threads, BlockFunction work, void* context) {
    if (n_blocks <= 0) return;
    threads = static_cast<int>(std::min<std::int64_t>(
        std::min<std::int64_t>(threads, n_blocks), static_cast<std::int64_t>(team_mask)));
    if (threads > 1 && !inside_pass && pool == nullptr) {
        try {
            pool = new Pool();
        } catch (...) {
            pool = nullptr;
        }
    }
    if (threads <= 1 || inside_pass || pool == nullptr) {
        for (std::int64_t b = 0; b < n_blocks; ++b) work(context, b, 0);
        return;
    }
    Pool& p = *pool;
    add_workers(p, threads - 1);
    const int team = std::min(threads, static_cast<int>(p.workers.size()) + 1);
    inside_pass = true;
    const std::uint64_t generation = p.published.load(std::memory_order_relaxed) + 1;
    // The word is closed (a team of none) before the block count changes: a
    // worker still holding the exhausted word of the last pass would pass
    // its test against a larger new count, and its swap would then claim a
    // block of the new pass outside the count of `done`, with the last
    // pass's function or context.
    p.claim.store(pack(generation, 0), std::memory_order_relaxed);
    p.work.store(work, std::memory_order_relaxed);
    p.context.store(context, std::memory_order_relaxed);
    p.n_blocks.store(n_blocks, std::memory_order_release);
    p.done.store(0, std::memory_order_relaxed);
    p.claim.store(pack(generation, team), std::memory_order_release);
    p.published.store(generation);
    if (p.sleepers.load() > 0) {
        // Taking the mutex orders this wake-up after a worker's last look
        // at `published` and before its wait.
        { std::lock_guard<std::mutex> lock(p.mutex); }
        p.wake.notify_all();
    }
    work_on_pass(p, 0);
    // What is left is in the hands of workers already running a block.
    for (unsigned i = 1; p.done.load(std::memory_order_acquire) < n_blocks; ++i) {
        if (i % 4096 == 0) {
            std::this_thread::yield();
        } else {
            cpu_relax();
        }
    }
    inside_pass = false;
}

void stop_workers() {
    if (pool == nullptr) return;
    Pool& p = *pool;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.stopping.store(true);
    }
    p.wake.notify_all();
    for (std::thread& w : p.workers) {
        if (w.joinable()) w.join();
    }
    delete pool;
    pool = nullptr;
}

}  // namespace morvane

// R calls this before it unloads the library: no worker may still be
// running its code then.
extern "C" void R_unload_morvane(DllInfo*) { morvane::stop_workers(); }
