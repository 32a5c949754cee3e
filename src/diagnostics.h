// Convergence diagnostics of MCMC draws: rank-normalised split R-hat (bulk
// and folded), bulk and tail effective sample sizes and the Monte Carlo
// standard error of the mean, as defined by Vehtari, Gelman, Simpson,
// Carpenter and Buerkner (2021) and computed by the posterior package.
// Pure numerics: nothing here calls R, so columns can go to threads.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

// How the draws of one column (chain after chain, n_iter each) split into
// the half chains the diagnostics work on. Chains of four or more draws
// split into their first and last floor(n_iter / 2) draws, an odd chain
// dropping its middle draw. The splitting the diagnostics are defined by
// leaves a single draw unsplit and, for two or three draws, makes two
// "chains" of one draw per chain (the first draws, then the last ones).
class SplitChains {
public:
    SplitChains(int n_iter, int chains);

    int n_draws() const { return n_iter_ * chains_; }
    int length() const { return length_; }  // draws per split chain
    int count() const { return count_; }    // number of split chains
    int size() const { return length_ * count_; }
    // Where draw i of the column goes in a buffer of split chains (chain
    // after chain), or -1 for a draw the split leaves out.
    int slot(int i) const { return slot_[static_cast<std::size_t>(i)]; }

private:
    int n_iter_;
    int chains_;
    int length_;
    int count_;
    std::vector<int> slot_;
};

// The normal scores qnorm((r - 3/8) / (S + 1/4)) of every rank r that S
// values can get when ties take the average of their ranks: r = 1, 1.5,
// ..., S, at index 2r - 2. Filled by the caller (with R's qnorm), once for
// all columns.
using NormalScores = std::vector<double>;

struct ColumnDiagnostics {
    double rhat;
    double ess_bulk;
    double ess_tail;
    double mcse_mean;
};

// The buffers for the columns of one thread, allocated once, so that
// nothing is allocated (and nothing can throw) while the threads run.
class DiagnosticsWorkspace {
public:
    explicit DiagnosticsWorkspace(const SplitChains& split);

    // The diagnostics of the column x (split.n_draws() values). A column
    // with a value that is not finite gets NA throughout; one whose values
    // are (nearly) equal gets NA where the definitions give NA.
    ColumnDiagnostics evaluate(const double* x, const NormalScores& scores);

private:
    double rhat(const double* v, bool varies);
    double ess(const double* v, bool varies);
    double acov_lag(int k);
    void acov_by_fft();
    void prepare_fft();
    void sort_column(const double* x);
    int scores_into(const NormalScores& scores, double* out);

    const SplitChains& split_;
    // the column sorted: keys, the split-chain slot of each (-1 for a draw
    // the split leaves out), values, and the radix sort's second buffers
    std::vector<unsigned long long> keys_, keys_tmp_;
    std::vector<int> pos_, pos_tmp_, counts_;
    std::vector<double> sorted_;
    // a stream of kept values in ascending order, with their slots
    std::vector<double> stream_value_;
    std::vector<int> stream_slot_, group_start_;
    // split-chain buffers
    std::vector<double> bulk_, fold_, work_;
    // the effective size's centred chains, autocovariances and their state
    std::vector<double> centred_, acov_, rho_, means_;
    int lags_done_ = 0;
    int lag_limit_ = 0;
    // FFT of a power-of-two length that holds a split chain twice
    int fft_size_ = 0;
    bool fft_ready_ = false;
    std::unique_ptr<double[]> re_, im_, power_, cos_, sin_;
    std::unique_ptr<int[]> bit_reverse_;
};

// The mean (as colMeans() forms it), standard deviation (as sd()) and the
// quantiles of type 7 (quantile()'s default) at the np probabilities
// `probs` (in [0, 1]) of the n values x, into out[0], out[1] and
// out[2 ...]; `work` holds n doubles. Not for threads: it allocates.
void column_summary(const double* x, int n, const double* probs, int np, double* work,
                    double* out);
