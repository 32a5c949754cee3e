/*
 * Computes the log posterior of a vector made of the model's coefficients followed by the family's
 * unconstrained values. family_sampling_arg() and family_totals_arg() turn flat numeric vectors
 * into the settings and data totals that a FamilyLogPosterior is built from. For each vector,
 * prepare() maps the unconstrained values to family parameters in a slot of each_ and returns the
 * terms free of the linear predictor. add_series() completes those terms for Tweedie, the
 * likelihood pass reads the slots, and value() joins both parts. The slots must therefore be
 * filled before any pass, and the walk calls need a walk_ made by start_walk().
 */
#include "family_posterior.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "numeric.h"
#include "terms.h"
#include "thread_pool.h"
#include "tweedie.h"

namespace {

// The distinct responses of one block of the Tweedie series.
constexpr std::size_t series_chunk = 1024;

// The Tweedie series of tweedie.h, log(W(y) / y), with the part of each
// term log W_j = j z - lgamma(j + 1) - lgamma(-j alpha) that is the same
// for every y, g[j], read from a table of J entries (formed directly
// beyond it): a term then costs an exp instead of two lgamma.
// log_y is log(y), shift alpha log(p - 1) - (1 - alpha) log(phi) - log(2 - p).
double tweedie_series(double log_y, double phi, double p, double shift, const double* g,
                      std::size_t J) {
    using family_terms::log_gamma_positive;
    const double two_p = 2.0 - p;
    const double alpha = two_p / (1.0 - p);
    const double z = -alpha * log_y + shift;
    // Called with whole j >= 1 only, so g[0] is never read. The direct form must stay the same
    // expression as the one that fills g in add_series(): J depends on the other vectors of the
    // batch, and a term must not change with it.
    const auto log_w = [&](double j) {
        const std::size_t i = static_cast<std::size_t>(j);
        return j * z + (i < J ? g[i]
                              : -log_gamma_positive(j + 1.0) - log_gamma_positive(-j * alpha));
    };
    // The largest term lies near y^(2 - p) / (phi (2 - p)), and the series starts at j = 1. For y
    // = 4, p = 1.5, phi = 1 this is 2 / 0.5 = 4, so the sums run up from 5 and down from 3.
    const double j_peak = std::max(1.0, std::round(std::exp(two_p * log_y) / (phi * two_p)));
    const double top = log_w(j_peak);
    // exp(-37) is about 8.5e-17, below half a unit in the last place of 1. The sum is at least 1,
    // because the peak's own term counts as exp(0), so a single term under the cut no longer
    // changes it.
    const double cut = top - 37.0;
    double sum = 1.0;
    // log W_j is concave in j, a linear part minus two lgamma, so once a term past the peak is
    // under the cut all later ones are smaller. Working relative to top keeps exp() from
    // overflowing. The test for a non-finite term ends a loop that a NaN, which compares false
    // with the cut, would otherwise keep going.
    for (double j = j_peak + 1.0;; j += 1.0) {
        const double lw = log_w(j);
        sum += std::exp(lw - top);
        if (lw < cut || !is_finite_double(lw)) break;
    }
    for (double j = j_peak - 1.0; j >= 1.0; j -= 1.0) {
        const double lw = log_w(j);
        sum += std::exp(lw - top);
        if (lw < cut || !is_finite_double(lw)) break;
    }
    return top + std::log(sum) - log_y;
}

bool positive_finite(double x) { return is_finite_double(x) && x > 0.0; }

// The number of unconstrained values each family samples.
int sampled_count(LikelihoodFamily family, bool held, int m) {
    // For Tweedie these are p and phi, or phi alone when p is held. The ordered categories accept
    // whatever m the caller gives, and -1 can never equal a valid m, so it refuses the family.
    switch (family) {
    case LikelihoodFamily::tweedie:
        return held ? 1 : 2;
    case LikelihoodFamily::beta:
        return 1;
    case LikelihoodFamily::scat:
    case LikelihoodFamily::zip:
        return 2;
    case LikelihoodFamily::ocat:
        return m >= 1 ? m : -1;
    default:
        return -1;
    }
}

}  // namespace

// Layout of v: family code, m, held value (NaN when nothing is held), zip_b, then four numbers per
// sampled parameter: prior kind and its a, b, c. Two parameters thus take 4 + 4 * 2 = 12 numbers.
FamilySampling family_sampling_arg(const Rcpp::NumericVector& v) {
    if (v.size() < 4) invalid_glm_inputs();
    const double code = v[0];
    // Written as a negated conjunction so that NaN is refused too. The range is checked before the
    // cast, since converting a double outside int's range is undefined; the bound of 1e6 on v[1]
    // serves the same end.
    if (!(code >= static_cast<double>(LikelihoodFamily::tweedie) &&
          code < likelihood_family_count && code == std::floor(code))) {
        invalid_glm_inputs();
    }
    FamilySampling s;
    s.family = static_cast<LikelihoodFamily>(static_cast<int>(code));
    if (!(v[1] >= 1.0 && v[1] <= 1e6 && v[1] == std::floor(v[1]))) invalid_glm_inputs();
    s.m = static_cast<int>(v[1]);
    s.held = v[2];
    s.zip_b = v[3];
    const bool fixed = !ISNAN(s.held);
    // Only two families can hold a value: Tweedie its p, strictly between 1 and 2, and the ordered
    // categories their first cut point. For the others it must be NaN.
    if (fixed && !((s.family == LikelihoodFamily::tweedie && s.held > 1.0 && s.held < 2.0) ||
                   (s.family == LikelihoodFamily::ocat && is_finite_double(s.held)))) {
        invalid_glm_inputs();
    }
    if (!is_finite_double(s.zip_b)) invalid_glm_inputs();
    if (sampled_count(s.family, fixed, s.m) != s.m) invalid_glm_inputs();
    if (v.size() != 4 + 4 * static_cast<R_xlen_t>(s.m)) invalid_glm_inputs();
    for (int j = 0; j < s.m; ++j) {
        const double* t = v.begin() + 4 + 4 * j;
        FamilyPrior prior{FamilyPriorKind::flat, t[1], t[2], t[3]};
        if (t[0] == 0.0) {
            prior.kind = FamilyPriorKind::flat;
        } else if (t[0] == 2.0 || t[0] == 3.0) {
            prior.kind = t[0] == 2.0 ? FamilyPriorKind::normal : FamilyPriorKind::student_t;
            if (!is_finite_double(t[1]) || !positive_finite(t[2]) ||
                (t[0] == 3.0 && !positive_finite(t[3]))) {
                invalid_glm_inputs();
            }
        } else if (t[0] == 7.0) {
            prior.kind = FamilyPriorKind::gamma;
            if (!positive_finite(t[1]) || !positive_finite(t[2])) invalid_glm_inputs();
        } else {
            invalid_glm_inputs();
        }
        s.priors.push_back(prior);
    }
    return s;
}

int FamilySampling::values_length() const {
    switch (family) {
    case LikelihoodFamily::scat:
    case LikelihoodFamily::zip:
        return 2;
    case LikelihoodFamily::ocat:
        // The R - 1 cut points, then the R widths.
        return 2 * cut_points() + 1;
    default:
        return 1;
    }
}

// Maps u to the parameters on the scale of the priors (natural) and to the form the likelihood
// pass reads (values, scale). Returns the log Jacobian of natural with respect to u, or -Inf when
// a parameter leaves its range, in which case natural and values may be only partly written.
double FamilySampling::transform(const double* u, double* natural, double* values,
                                 double& scale) const {
    using family_terms::softplus;
    scale = 1.0;
    double log_jacobian = 0.0;
    switch (family) {
    case LikelihoodFamily::tweedie: {
        // p = 1 + logistic(u_0) keeps its digits near 1 and near 2 alike.
        int at = 0;
        double p = held;
        if (ISNAN(held)) {
            p = 1.0 + family_terms::logistic(u[0]);
            // dp/du = logistic(u) logistic(-u), whose log is minus the two softplus terms. At u_0
            // = 0, p is 1.5 and the contribution is -2 log 2, about -1.386.
            log_jacobian -= softplus(u[0]) + softplus(-u[0]);
            natural[at++] = p;
        }
        const double phi = std::exp(u[at]);
        log_jacobian += u[at];
        natural[at] = phi;
        // Rounding can put p on a bound although u is finite: at u_0 = 40 the logistic rounds to 1
        // and p to exactly 2, where the series formulas divide by 2 - p = 0.
        if (!(p > 1.0 && p < 2.0 && positive_finite(phi))) return R_NegInf;
        values[0] = p;
        scale = phi;
        break;
    }
    case LikelihoodFamily::beta:
        natural[0] = std::exp(u[0]);
        log_jacobian = u[0];
        if (!positive_finite(natural[0])) return R_NegInf;
        values[0] = natural[0];
        break;
    case LikelihoodFamily::scat:
        natural[0] = std::exp(u[0]);
        natural[1] = std::exp(u[1]);
        log_jacobian = u[0] + u[1];
        if (!positive_finite(natural[0]) || !positive_finite(natural[1])) return R_NegInf;
        values[0] = natural[0];
        values[1] = natural[1];
        break;
    case LikelihoodFamily::zip:
        // The priors apply to u itself here, so the log Jacobian stays 0; only the second value
        // handed to the pass is transformed.
        natural[0] = u[0];
        natural[1] = u[1];
        values[0] = u[0];
        values[1] = zip_b + std::exp(u[1]);
        if (!is_finite_double(u[0]) || !positive_finite(values[1])) return R_NegInf;
        break;
    case LikelihoodFamily::ocat: {
        // c_1 = u_0 (or held) and c_(k+1) = c_k + exp(u); the width of the
        // category between them, log(1 - exp(-exp(u))), from u itself.
        const int C = cut_points();
        const int first = ISNAN(held) ? 1 : 0;  // u of the first increment
        double* cuts = values;
        double* widths = values + C;
        // The two outer categories are unbounded on one side, so they have no width, and their
        // entries are set to 0.
        widths[0] = 0.0;
        widths[C] = 0.0;
        cuts[0] = ISNAN(held) ? u[0] : held;
        // With nothing held, u = (-1, 0, log 2) gives the cuts -1, 0, 2. Each cut depends on its
        // own u and earlier ones, so the Jacobian is triangular and its log is the sum of the
        // increments' u, here 0 + 0.693.
        for (int k = 1; k < C; ++k) {
            const double v = u[first + k - 1];
            const double step = std::exp(v);
            cuts[k] = cuts[k - 1] + step;
            log_jacobian += v;
            widths[k] = family_terms::log_not_zero(v, step);
            // An increment can vanish in rounding: a cut at 1 plus exp(-40) is still 1. Such an
            // empty category is out of range.
            if (!(cuts[k] > cuts[k - 1])) return R_NegInf;
        }
        // The comparison above lets a last cut of +Inf through, and a single cut never reaches it.
        for (int k = 0; k < C; ++k) {
            if (!is_finite_double(cuts[k])) return R_NegInf;
        }
        // Takes the last m cut points, the sampled ones, so that a held first cut gets no prior.
        std::copy(cuts + (C - m), cuts + C, natural);
        break;
    }
    default:
        invalid_glm_inputs();
    }
    return is_finite_double(log_jacobian) ? log_jacobian : R_NegInf;
}

// Log prior density up to constants that do not depend on the parameters; a flat prior adds
// nothing. The gamma has shape a and rate b, and at a negative value its log is NaN, which
// prepare() turns into -Inf.
double FamilySampling::log_prior(const double* natural) const {
    double total = 0.0;
    for (int j = 0; j < m; ++j) {
        const FamilyPrior& prior = priors[j];
        const double a = natural[j];
        switch (prior.kind) {
        case FamilyPriorKind::normal: {
            const double z = (a - prior.a) / prior.b;
            total -= 0.5 * z * z;
            break;
        }
        case FamilyPriorKind::student_t: {
            const double z = (a - prior.a) / prior.b;
            total -= 0.5 * (prior.c + 1.0) * std::log1p(z * z / prior.c);
            break;
        }
        case FamilyPriorKind::gamma:
            total += (prior.a - 1.0) * std::log(a) - prior.b * a;
            break;
        default:
            break;
        }
    }
    return total;
}

// Merging equal responses lets the Tweedie series be formed once per distinct y, and the map
// yields them ascending. For y = (0, 2, 2, 5) with weights (1, 1, 3, 1) the weight sum is 6, the
// distinct responses are 2 and 5, and their weights are 4 and 1. Exact sums make the totals
// independent of the row order.
FamilyTotals family_totals(const double* y, const double* w, R_xlen_t n) {
    morvane::ExactSum weight;
    morvane::ExactSum log1m;
    std::map<double, morvane::ExactSum> by_value;
    for (R_xlen_t i = 0; i < n; ++i) {
        // A zero-weight observation takes no part: its y may be anything.
        if (w[i] == 0.0) continue;
        weight.add(w[i]);
        if (y[i] > 0.0 && y[i] < 1.0) log1m.add(w[i] * std::log1p(-y[i]));
        if (y[i] > 0.0) by_value[y[i]].add(w[i]);
    }
    FamilyTotals totals;
    totals.weight_sum = weight.value();
    totals.weighted_log1m_y = log1m.value();
    for (const auto& vw : by_value) {
        totals.distinct_y.push_back(vw.first);
        totals.distinct_weight.push_back(vw.second.value());
    }
    return totals;
}

FamilyTotals family_totals_arg(const Rcpp::NumericVector& v) {
    const R_xlen_t len = v.size();
    if (len < 2 || (len - 2) % 2 != 0) invalid_glm_inputs();
    const R_xlen_t m = (len - 2) / 2;
    FamilyTotals totals;
    totals.weight_sum = v[0];
    totals.weighted_log1m_y = v[1];
    totals.distinct_y.assign(v.begin() + 2, v.begin() + 2 + m);
    totals.distinct_weight.assign(v.begin() + 2 + m, v.end());
    for (R_xlen_t j = 0; j < m; ++j) {
        if (!positive_finite(totals.distinct_y[j]) ||
            !is_finite_double(totals.distinct_weight[j])) {
            invalid_glm_inputs();
        }
    }
    return totals;
}

// values_ and each_ get their full size here and must never be reallocated: each_ points into
// values_, and the likelihood passes are given each_.data() once. beta_ has room for two vectors
// per batch entry because evaluate_pairs() passes proposals and steps together. Batches must not
// exceed max_batch.
FamilyLogPosterior::FamilyLogPosterior(const Model& model, GlmJoint coef,
                                       FamilySampling sampling, FamilyTotals totals,
                                       int max_batch, int threads)
    : model_(model), coef_(std::move(coef)), sampling_(std::move(sampling)),
      totals_(std::move(totals)), p_(model.p()), threads_(threads),
      length_(sampling_.values_length()), likelihood_(model, max_batch, threads),
      sums_(static_cast<std::size_t>(max_batch)),
      beta_(static_cast<std::size_t>(model.p()) * 2 * static_cast<std::size_t>(max_batch)),
      values_(static_cast<std::size_t>(length_) * static_cast<std::size_t>(max_batch)),
      natural_(static_cast<std::size_t>(sampling_.m)),
      extra_(static_cast<std::size_t>(max_batch)),
      each_(static_cast<std::size_t>(max_batch)), series_threads_(available_threads(threads)) {
    if (coef_.p() != p_ || coef_.dim() != p_ || model.family() != sampling_.family) {
        invalid_glm_inputs();
    }
    // The stand-ins for parameters out of range: the model's own.
    const FamilyParameters own = model.parameters();
    if (own.count != length_) invalid_glm_inputs();
    fallback_.assign(own.values, own.values + own.count);
    likelihood_.set_vector_parameters(each_.data());
    if (sampling_.family == LikelihoodFamily::tweedie) {
        // Rounded up: 2500 distinct responses make three chunks, the last one of 452.
        const std::size_t chunks =
            (totals_.distinct_y.size() + series_chunk - 1) / series_chunk;
        chunk_sums_.resize(chunks * static_cast<std::size_t>(max_batch));
        for (const double y : totals_.distinct_y) log_y_.push_back(std::log(y));
    }
}

// Adds the weighted series to extra[k] for each vector still in range, reading p and phi from
// each_, so prepare() must have run for slots 0 to K - 1. The responses are cut into chunks of a
// fixed size, whose sums are added in order, so the rounding does not depend on the number of
// threads.
void FamilyLogPosterior::add_series(int K, double* extra) {
    if (sampling_.family != LikelihoodFamily::tweedie) return;
    const std::size_t values = totals_.distinct_y.size();
    const std::size_t chunks = (values + series_chunk - 1) / series_chunk;
    if (chunks == 0) return;
    // Each vector's table of g[j] reaches well past the peak of the largest
    // y (the responses ascend), where the terms have long fallen below the
    // cut; a term past it is formed directly.
    const double y_max = totals_.distinct_y.back();
    std::size_t J = 0;
    for (int k = 0; k < K; ++k) {
        if (extra[k] == R_NegInf) continue;
        const double two_p = 2.0 - each_[k].values[0];
        const double peak = std::pow(y_max, two_p) / (each_[k].scale * two_p);
        // A peak at 100 asks for 100 + 120 + 64 = 284 entries. The cap of 1e6 bounds the memory
        // when phi is tiny; J affects speed, not values.
        const double want = std::min(1e6, peak + 12.0 * std::sqrt(peak) + 64.0);
        J = std::max(J, static_cast<std::size_t>(want));
    }
    // g_ only grows, and its rows are laid out with this call's J as stride, so the tables are
    // refilled on every call.
    if (g_.size() < J * static_cast<std::size_t>(K)) g_.resize(J * static_cast<std::size_t>(K));
    for (int k = 0; k < K; ++k) {
        if (extra[k] == R_NegInf) continue;
        const double p = each_[k].values[0];
        const double alpha = (2.0 - p) / (1.0 - p);
        double* g = g_.data() + static_cast<std::size_t>(k) * J;
        for (std::size_t j = 1; j < J; ++j) {
            const double jd = static_cast<double>(j);
            g[j] = -family_terms::log_gamma_positive(jd + 1.0) -
                   family_terms::log_gamma_positive(-jd * alpha);
        }
    }
    // log(W(y) / y) at each distinct positive y; y = 0 has none.
    const auto chunk_sum = [&](std::int64_t b, int) {
        // Block b is chunk c of vector k, b = k * chunks + c. Each block writes only its own entry
        // of chunk_sums_, so the threads need no lock.
        const std::size_t k = static_cast<std::size_t>(b) / chunks;
        const std::size_t c = static_cast<std::size_t>(b) % chunks;
        double total = 0.0;
        if (extra[k] != R_NegInf) {
            const double p = each_[k].values[0];
            const double phi = each_[k].scale;
            const double* g = g_.data() + k * J;
            const double alpha = (2.0 - p) / (1.0 - p);
            const double shift = alpha * std::log(p - 1.0) - (1.0 - alpha) * std::log(phi) -
                                 std::log(2.0 - p);
            const std::size_t end = std::min(values, (c + 1) * series_chunk);
            for (std::size_t j = c * series_chunk; j < end; ++j) {
                total += totals_.distinct_weight[j] *
                         tweedie_series(log_y_[j], phi, p, shift, g, J);
            }
        }
        chunk_sums_[b] = total;
    };
    const std::int64_t blocks = static_cast<std::int64_t>(chunks) * K;
    morvane::for_blocks(blocks, std::min<std::int64_t>(series_threads_, blocks), chunk_sum);
    for (int k = 0; k < K; ++k) {
        if (extra[k] == R_NegInf) continue;
        double total = 0.0;
        for (std::size_t c = 0; c < chunks; ++c) total += chunk_sums_[k * chunks + c];
        extra[k] = finite_or_neg_inf(extra[k] + total);
    }
}

// The terms of the density that involve the family parameters but not the
// linear predictor, which the family's term leaves out.
double FamilyLogPosterior::parameter_terms(const double* natural, const double* values,
                                           double scale) const {
    using family_terms::log_gamma_positive;
    const double W = totals_.weight_sum;
    switch (sampling_.family) {
    case LikelihoodFamily::beta: {
        // lgamma(phi) + (phi - 1) log(1 - y) - log y, without the constants.
        const double phi = natural[0];
        return W * log_gamma_positive(phi) + phi * totals_.weighted_log1m_y;
    }
    // The normalising constant of a t density with nu degrees of freedom and scale sigma, once per
    // unit of weight, without the log(pi) / 2 that no parameter changes.
    case LikelihoodFamily::scat: {
        const double nu = natural[0];
        const double sigma = natural[1];
        return W * (log_gamma_positive(0.5 * (nu + 1.0)) - log_gamma_positive(0.5 * nu) -
                    0.5 * std::log(nu) - std::log(sigma));
    }
    default:
        return 0.0;
    }
}

// x is a whole vector, its u starting after the p_ coefficients. Fills slot k of each_ and returns
// log Jacobian, log prior and parameter terms. natural_ is scratch shared by all calls, so they
// must not run at the same time.
double FamilyLogPosterior::prepare(int k, const double* x) {
    double* values = values_.data() + static_cast<std::size_t>(k) * length_;
    double scale = 1.0;
    double extra = sampling_.transform(x + p_, natural_.data(), values, scale);
    if (extra != R_NegInf) {
        extra += sampling_.log_prior(natural_.data()) +
                 parameter_terms(natural_.data(), values, scale);
    }
    // Catches NaN and +Inf as well as -Inf. The pass still runs over this slot with the rest of
    // the batch, so it gets the model's own valid parameters; value() then discards the sum.
    if (!is_finite_double(extra)) {
        extra = R_NegInf;
        std::copy(fallback_.begin(), fallback_.end(), values);
        scale = 1.0;
    }
    each_[k] = FamilyParameters{scale, 1.0, values, length_};
    return extra;
}

// Closes the gaps left by the family's values, since the passes expect coefficients alone. With 3
// coefficients and 2 family values, vector 1 moves from B[5 .. 8) to beta_[3 .. 6).
void FamilyLogPosterior::split(const double* B, int K) {
    const std::size_t p = static_cast<std::size_t>(p_);
    const std::size_t d = static_cast<std::size_t>(dim());
    for (int k = 0; k < K; ++k) std::copy(B + k * d, B + k * d + p, beta_.begin() + k * p);
}

double FamilyLogPosterior::value(double sum, double extra, const double* x) {
    if (extra == R_NegInf) return R_NegInf;
    return coef_(sum + extra, x);
}

void FamilyLogPosterior::evaluate(const double* B, int K, double* lp) {
    const std::size_t d = static_cast<std::size_t>(dim());
    for (int k = 0; k < K; ++k) extra_[k] = prepare(k, B + k * d);
    add_series(K, extra_.data());
    split(B, K);
    likelihood_.evaluate_sums(beta_.data(), K, sums_.data());
    for (int k = 0; k < K; ++k) lp[k] = value(sums_[k].value(), extra_[k], B + k * d);
}

// Returns how many pairs a batch may hold, possibly fewer than asked for. Below 1 there is no
// walk_, and rebuild(), evaluate_pairs() and walk() must not be called. The old state is released
// first, so that two are never held at once.
int FamilyLogPosterior::start_walk(int batch) {
    const int pairs = PredictorState::batch_within_cap(model_.n(), model_.p(), batch);
    walk_.reset();
    if (pairs >= 1) {
        walk_.reset(new PredictorState(model_, pairs, threads_, 0, model_.n()));
        walk_->set_vector_parameters(each_.data());
    }
    return pairs;
}

double FamilyLogPosterior::rebuild(const double* x) {
    double extra = prepare(0, x);
    add_series(1, &extra);
    morvane::ExactSum sum;
    walk_->rebuild(x, sum);
    return value(sum.value(), extra, x);
}

// TS holds K proposals followed by K steps, each of dim() numbers; all 2 K coefficient parts are
// passed on, but lp receives the K proposals' values only.
void FamilyLogPosterior::evaluate_pairs(const double* TS, int K, double* lp) {
    // Only the t proposals carry parameters; a walk step's u is an
    // increment, and its vector comes to walk() whole.
    const std::size_t d = static_cast<std::size_t>(dim());
    for (int k = 0; k < K; ++k) extra_[k] = prepare(k, TS + k * d);
    add_series(K, extra_.data());
    split(TS, 2 * K);
    walk_->evaluate_batch(beta_.data(), K, sums_.data());
    for (int k = 0; k < K; ++k) lp[k] = value(sums_[k].value(), extra_[k], TS + k * d);
}

// k picks the step within the last batch, while the parameters of the full proposal go to slot 0
// whatever k is. Overwriting that slot is harmless because evaluate_pairs() has already turned its
// sums into values.
double FamilyLogPosterior::walk(int k, const double* proposal) {
    double extra = prepare(0, proposal);
    add_series(1, &extra);
    morvane::ExactSum sum;
    walk_->walk(k, sum);
    return value(sum.value(), extra, proposal);
}
