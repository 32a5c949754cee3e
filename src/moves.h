// Gradient-based moves for the built-in families: Hamiltonian trajectories
// preconditioned by the proposal's factor R (V = R'R), which keep mixing
// where an independence proposal's acceptance collapses with the dimension.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <vector>

#include "likelihood.h"

// The penalised log posterior of a built-in family with its gradient.
// Every number is a function of beta alone, formed in a fixed order
// whatever the number of threads: X beta row by row with each element
// summed over the columns in ascending order (block_product), the terms
// and scores in observation order with one accumulator (Model::sum_terms),
// and each element of X' score summed over the rows in ascending order by
// whichever thread holds its column. A chain that restarts from a stored
// state therefore recomputes exactly the doubles it had there.
class GradientLogPosterior {
public:
    GradientLogPosterior(const Model& model, const Rcpp::NumericMatrix& S, double scale,
                         int threads);

    int p() const { return p_; }

    // The log posterior at beta (finite or R_NegInf) and, when it is
    // finite, its gradient in grad (p elements).
    double operator()(const double* beta, double* grad);

private:
    const Model& model_;
    const double* S_;
    double scale_;
    int p_;
    int threads_;
    std::vector<double> eta_;
    std::vector<double> score_;
    std::vector<double> Sb_;
    // A sparse X's pass over one vector (its buffers reused).
    SparsePass pass_;
};

// What a Hamiltonian run is asked for and what it reports.
struct HamiltonianControls {
    int n_draws;
    int burnin;
    double step;  // leapfrog step size in the coordinates whitened by R
    int steps;    // leapfrog steps per trajectory
};

struct HamiltonianResult {
    Rcpp::NumericMatrix draws;
    double accept_rate;
    // The mean of min(1, exp(-energy error)) over the counted trajectories:
    // a smoother measure of the step size than the acceptances themselves.
    double mean_accept_prob;
};

// Runs n_draws + burnin trajectories from beta_start and stores every state
// after the burn-in. An iteration draws, from R's generator and in this
// order: p normals (the momentum), one uniform (the step size, jittered
// uniformly within 20 per cent of `step` so that no trajectory length
// resonates with the posterior), then one uniform for the acceptance,
// drawn also when the trajectory diverged. The chain's state is the point
// alone, so a run continued from a stored state draws what an
// uninterrupted run draws.
HamiltonianResult run_hamiltonian(GradientLogPosterior& log_posterior,
                                  const Rcpp::NumericMatrix& R,
                                  const Rcpp::NumericVector& beta_start,
                                  const HamiltonianControls& controls);
