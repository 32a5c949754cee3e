#' Sample a penalised GLM with a built-in family
#'
#' Runs the Metropolis-Hastings chain on the posterior of the coefficients
#' `beta` of a penalised generalised linear model whose log density is
#' \deqn{\ell(\beta) - \beta^\top S \beta / (2\,\mathrm{scale}),}{loglik(beta) - beta' S beta / (2 scale),}
#' where \eqn{\ell}{loglik} is the weighted log-likelihood of `family` with
#' every term divided by `scale` (see [family_loglik()]). Each iteration makes
#' an independence proposal from a multivariate t with centre `mode`,
#' covariance matrix `V` and `df` degrees of freedom, followed, when
#' `rw_scale > 0`, by a Gaussian random-walk proposal with covariance
#' `rw_scale * V` around the current state.
#'
#' A good proposal is centred at the posterior mode with a covariance close to
#' the posterior covariance, such as the inverse of the negative Hessian of the
#' log posterior at the mode; [mh_gam()] takes both from a fitted `gam`.
#'
#' @section Finding the proposal:
#' When `mode` is `NULL`, the posterior mode is found by penalised Newton
#' steps with the Hessian of the log posterior (where that is not negative
#' definite, as far from the data of a gamma or negative binomial model it can
#' be to rounding, the family's expected information, which is positive
#' everywhere), each shortened by a backtracking line search until it raises
#' the log posterior by a fixed fraction of the gain its quadratic model
#' promises, starting as [glm()] does from the
#' response. When `V` is `NULL`, it is the inverse of the negative Hessian
#' of the log posterior at `mode` (the observed information), so the t
#' proposal matches the posterior's curvature at its centre. A search that
#' does not converge or that runs to fitted means of 0 or 1 (a binomial model
#' whose classes the columns separate, a count model with a group of zeros),
#' or a Hessian that is not negative definite (coefficients that neither the
#' data nor the penalty identify), stops with an error that says so. The
#' search costs a few weighted cross-products of `X`; on a 20,000-row
#' poisson model it is two to three times faster than a BFGS call of
#' [optim()] with the analytic gradient (`bench/bench-mode.R`). The proposal
#' used, found or given, is kept in the result as `proposal`.
#'
#' @section Defaults of the chain:
#' A run makes 4 chains of 2000 draws after a burn-in of 200, on
#' `getOption("mc.cores", 1)` cores. The draws of an independence sampler
#' are less independent than those of Stan's, whose default is 4 chains of
#' 1000: with 1000 draws per chain, a skewed binomial posterior gave R-hat
#' above 1.01 or a tail effective sample size below 100 per chain in most
#' seeds, with 2000 in almost none (`bench/bench-defaults.R --check`). Each
#' chain costs `burnin + n_draws` evaluations of the log-likelihood (twice
#' that with the walk on), so for a large model matrix you may want fewer.
#'
#' @section Tuning the proposal:
#' With `df = NULL` (the default) the t proposal is tuned to the posterior
#' before the chains start. A pilot batch of 256 proposals, drawn from a
#' mixture of t densities with 3, 15 and 1000 degrees of freedom centred at
#' `mode`, is evaluated in a few passes over the data; the importance weights
#' posterior / proposal of that one batch give an estimate of the
#' importance-sampling efficiency (the effective sample size per draw of the
#' weights) of every candidate t, with df from 3 to 1000 and, when `V` was
#' not given, the scale of `V` multiplied by 0.9 to 1.25, and the best one
#' is taken (among nearly equal ones, the heavier-tailed and wider one). A
#' second batch of 256 from the chosen t gives its Pareto k-hat (the shape of
#' the generalised Pareto distribution fitted to the largest weights, the
#' diagnostic of Pareto-smoothed importance sampling) and its measured
#' efficiency. The pilot costs 512 evaluations, a few per cent of a default
#' run; its random numbers come from your stream before the starts and seeds
#' of the chains, so `set.seed()` fixes the whole run. The choice and the
#' pilot's cost are kept in the result as `tuning` and shown by `print()`;
#' the proposal kept as `proposal` is the one used, with the scale applied.
#'
#' A posterior close to normal gets a large df (on exactly normal posteriors
#' with 100 and 200 coefficients, 300 to 1000, and effective sample sizes
#' of 0.7 per draw where `df = 10` gave 0.13 and 0.08); heavy tails or a
#' skewed posterior get a small one. When even the best t fits poorly
#' (k-hat above 0.7, or an efficiency below 0.02 per draw) a warning of
#' class `"morvane_tuning_warning"` says so before sampling. With
#' `rw_scale = "auto"` (the default) the random walk is then switched on
#' with the factor \eqn{2.38^2/p}{2.38^2/p}, and also, without a warning,
#' when the efficiency is below 0.5 per draw, where the t alone leaves the
#' chain sticking for runs of draws (on a skewed binomial posterior and a
#' poisson model with a random effect per subject the walk raised the
#' smallest tail effective sample size by a third to a half); otherwise the
#' walk is off, since it costs a second evaluation per iteration. A `df`,
#' `V` or `rw_scale` that you give is kept as given: with `V` given only df
#' is tuned, and with `df` given nothing is, no pilot is run and the walk is
#' off unless you switch it on (so `df = 10, rw_scale = 0` gives the runs of
#' earlier versions).
#'
#' @section Moves for many coefficients:
#' The independence t proposal's acceptance falls exponentially with the
#' number of coefficients times the per-coefficient mismatch between the
#' posterior and its normal approximation: with random effects of hundreds
#' of levels it accepts a few per cent of its proposals, and the random walk
#' does not rescue it. With `move = "auto"` (the default), when the t's
#' pilot finds an importance-sampling efficiency below 0.1 per draw (or
#' judges the t poor) the chain moves by Hamiltonian trajectories instead,
#' without the tuning warning: each draws a momentum, follows the posterior's
#' gradient for a few leapfrog steps in the coordinates in which the normal
#' approximation `N(mode, V)` is a standard normal, and is accepted or
#' rejected by the Metropolis-Hastings rule, so the chain's target is the
#' same posterior. The step size (jittered by up to 20 per cent from one
#' trajectory to the next) is tuned by a second pilot of short runs to a
#' mean acceptance probability near 0.8, with as many steps as make a
#' trajectory of length about 1.5; its last state starts the first chain,
#' and its settings and cost are kept in `tuning` (`move`, `step`, `steps`,
#' `accept_prob`, `hmc_evaluations`, `hmc_seconds`). Starts that you give
#' are first moved by 10 trajectories of a quarter of the step: from a
#' point as central as the mode the tuned step would reject nearly every
#' trajectory for a long while. A trajectory costs
#' `steps` evaluations of the log posterior with its gradient, so where the
#' t works the pilot keeps it, and the run is the one it would have been
#' without this choice. `accept` then holds the trajectories' acceptance
#' rates, `rw_accept` is `NA` and `settings$move` is `"hmc"`. The draws
#' depend on the seed only, as with the t: not on `threads`, `cores` or
#' where a run is cut into segments. `move = "t"` or `"hmc"` forces the
#' choice; with `df` given the pilot does not run and `"auto"` keeps the t.
#'
#' @section Memory and time:
#' The model matrix is never copied: the checks pass over it once without
#' temporaries, the compiled routine reads it in place and forked workers
#' share its pages. Beyond the inputs a run needs a few vectors of length n
#' per chain (about 36 MB over a 153 MB matrix at n = 10^6, p = 20; with
#' the random walk on, up to as much again as the matrix, or 64 MB where
#' that is more, for the walk's kept linear predictors) and the
#' draws, 8 x `n_draws` x `chains` x p bytes, held twice while the
#' segments and chains are joined. A run whose draws would not fit is
#' refused before anything is computed, with the size it would need: the
#' bound is the memory the system reports available (`MemAvailable` in
#' `/proc/meminfo`; no bound where that is not known), or
#' `options(morvane.memory_limit = bytes)` when set (`Inf` switches the
#' check off). The set-up before the first
#' iteration costs about one or two passes over the data when `mode` and
#' `V` are given; finding them costs a few weighted cross-products of the
#' matrix. `bench/bench-memory.R` measures these.
#'
#' The t proposals do not depend on where the chain is, so the sampler
#' draws those of the next 32 iterations (in the order a one-at-a-time
#' chain draws them) and evaluates them in one pass that reads the matrix
#' once. With the walk on, that pass also forms the products of the
#' matrix with the batch's walk steps and keeps them with the chain's
#' linear predictor, so that a random-walk proposal, which starts from the
#' current state, costs the family's terms over n rows but no pass over
#' the matrix (where its columns do not fit in the bound above, it takes a
#' pass of its own). A pass costs time in proportion to n x p for the
#' product and to n for the family's terms; `bench/bench-threads.R` and
#' `bench/bench-walk.R` give figures.
#'
#' @section Threads:
#' With `threads > 1` every pass over the data shares the observations out
#' over that many threads. The log-likelihood is summed exactly
#' and rounded once, so its value does not depend on how the observations
#' are split, and the draws, the acceptance rates and the final
#' `.Random.seed` are exactly the same for any number of threads. A pass
#' with fewer than 65,536 linear predictors (n times the proposals it
#' evaluates) runs on one thread whatever `threads` says,
#' so threads help from a few thousand observations on with the walk off
#' and from about 10^5 with it on, and only while the machine has cores to
#' spare. They are threads per chain, on worker threads of the package's
#' own that every process starts for itself: chains on forked processes
#' (`cores > 1` on Unix) and the nodes of a cluster `cl` use `threads` each.
#' `threads = "auto"` gives each chain the cores divided by the chains that
#' run at once (`min(cores, chains)` workers, the nodes of `cl`, or one
#' chain at a time in this process), at least one, so that chains times
#' threads never exceeds the cores. A build of the package without OpenMP
#' runs on one thread and says so with a warning. CRAN's policy allows examples and tests at most 2
#' threads.
#'
#' @section Starting points:
#' With `start = NULL` (the default) chain 1 starts at `mode`, and every
#' later chain at a draw from the t proposal with its scale doubled, so that
#' the chains begin apart and R-hat can show when they do not come together.
#' These draws are taken from the caller's random-number stream, before the
#' chains' own seeds are drawn (see "Several chains"); a single chain draws
#' nothing for its start, so its draws are those of the routine started at
#' `mode`. A drawn start at which the log posterior is not finite is moved
#' halfway back to `mode` until it is (in [mh_sample_loglik()], where
#' evaluating `loglik` would cost a call, it is not checked). A `start` you
#' give is used as it is.
#'
#' @section A sampled scale:
#' With `scale = NULL` and the gaussian or gamma family, the chain samples
#' the coefficients jointly with the log of the gaussian sigma
#' (\eqn{\sigma^2}{sigma^2} is the scale) or of the gamma shape (the
#' reciprocal of the scale), as [mh_glm()] does, and the draws get a last
#' column `"sigma"` or `"shape"`. The penalty is then the prior
#' \eqn{\beta \sim N(0, S^{-1})}{beta ~ N(0, S^-1)}, not divided by the
#' scale, and the prior of sigma or of the shape is flat; the weights
#' multiply each observation's log density. A `mode`, `V` or `start` you
#' give is that of the coefficients: the log of sigma or of the shape is
#' added at its most probable value given them, with the curvature there.
#' Its passes over the data use `threads` as those of a fixed scale do,
#' with the same draws for any number of threads. Give `scale` to hold it
#' fixed, as mgcv does.
#'
#' @section A sparse model matrix:
#' A model matrix that is mostly zeros (the indicator columns of random
#' effects or of factors) can be given as a `Matrix::dgCMatrix`. It is read
#' in place and never made dense: every pass over the data, the search for
#' the mode and V, and the penalty where `S` is mostly zeros cost the
#' stored entries instead of n x p (on a random intercept of 1,000 levels,
#' n = 10,000, a pass is 3 times and the mode search 40 times as fast as
#' with the dense matrix; `bench/bench-sparse.R`). Each chain copies the
#' matrix once by rows (12 bytes per stored entry), which the memory check
#' counts. The draws, acceptance rates and everything else are the same
#' doubles as with the dense matrix of the same values, for any `threads`,
#' `cores` and cluster: each linear predictor is its row's sum in column
#' order either way, the zeros left out adding exact zeros, and the other
#' sums are exact. The scale of a gaussian or gamma model is then held fixed
#' (give `scale`).
#'
#' @inheritSection morvane-chains Several chains
#' @inheritSection morvane-chains Progress and interrupts
#'
#' @param X Numeric model matrix, n x p. Its column names name the
#'   coefficients. A data frame whose columns are all numeric is taken as
#'   that matrix; one with factor or text columns is refused (build the
#'   matrix with [model.matrix()], or give the formula to the formula
#'   front end). Or a sparse matrix of the Matrix package (a `dgCMatrix`,
#'   or any other sparse class, which is converted to one); [mh_sample()]
#'   then needs a fixed `scale` (see "A sparse model matrix" there). Or the
#'   handle of rows held by the nodes of a cluster, from [shard_data()]:
#'   `y`, `weights` and `offset` then come from the shards, and the draws
#'   are those of the rows gathered here (see "Beyond one machine" in the
#'   README).
#' @param y Numeric response of length n. For `"binomial"` the proportion of
#'   successes, with the numbers of trials as `weights`; for `"poisson"` and
#'   `"nb"` whole counts (fractions are refused: their likelihood is that of
#'   counts). A factor is refused, with what to give instead.
#' @param family One of `"gaussian"` (identity link), `"poisson"` (log),
#'   `"binomial"` (logit), `"gamma"` (log) or `"nb"` (negative binomial, log
#'   link, size `theta`), or the same written as an R family object:
#'   [gaussian()], [poisson()], [binomial()], `Gamma(link = "log")`, or
#'   `MASS::negative.binomial(theta)` and `mgcv::negbin(theta)`, whose size is
#'   taken from the object. The other links of these families and the
#'   inverse gaussian go by their objects (`binomial(link = "probit")`,
#'   `"cloglog"`, `"cauchit"`, `"log"`; `poisson()` with `"identity"` or
#'   `"sqrt"`; `gaussian()` with `"log"` or `"inverse"`; `Gamma()` with
#'   `"inverse"` or `"identity"`; `inverse.gaussian()` with `"1/mu^2"`,
#'   `"log"`, `"identity"` or `"inverse"`, its scale being 1 / lambda) or
#'   by the names `"binomial_probit"`, ..., `"inverse_gaussian"` (the
#'   1/mu^2 link), `"inverse_gaussian_log"`, ...; outside a link's range of
#'   means the log-likelihood is -Inf. Other families and links are
#'   refused. By name
#'   also mgcv's families, with their parameters held at `theta`:
#'   `"tweedie"` (log link, power p in `theta`, 1 < p < 2, dispersion phi in
#'   `scale`; as [mgcv::tw()] and [mgcv::Tweedie()]), `"beta"` (logit link,
#'   precision phi in `theta`; [mgcv::betar()]), `"scat"` (identity link,
#'   `theta = c(nu, sigma)`, the degrees of freedom and scale of
#'   [mgcv::scat()]), `"zip"` (log mu as the linear predictor, `theta =
#'   c(theta_1, theta_2)` as [mgcv::ziP()] documents them with `b = 0`: the
#'   probability of a zero is exp(-exp(theta_1 + exp(theta_2) eta))) and
#'   `"ocat"` (ordered categories 1, ..., R from a logistic latent variable
#'   with mean eta, `theta` the R - 1 increasing cut points; [mgcv::ocat()]
#'   fixes the first at -1). [mh_gam()] takes these from a fit.
#' @param mode Numeric vector of length p: the centre of the t proposal,
#'   normally the posterior mode. `NULL` (the default) finds the mode (see
#'   "Finding the proposal").
#' @param V Symmetric positive definite p x p proposal covariance, normally
#'   the posterior covariance at the mode. Its upper Cholesky factor is
#'   computed here. `NULL` (the default) takes the inverse of the negative
#'   Hessian of the log posterior at `mode`.
#' @param S Symmetric positive semi-definite p x p penalty matrix, or
#'   `NULL` (the default) for no penalty. A matrix with a negative
#'   eigenvalue (beyond rounding) is refused: its log posterior would be
#'   unbounded.
#' @param weights Non-negative prior weights of length n; `NULL` means all 1.
#' @param offset Offset of the linear predictor, length n; `NULL` means 0.
#' @param scale Positive scale (dispersion) parameter. It divides every
#'   log-likelihood term and the penalty. The poisson, binomial and negative
#'   binomial families have scale 1. `NULL` (the default) means 1 for them;
#'   for the gaussian and gamma families it samples the scale with the
#'   coefficients (see "A sampled scale").
#' @param theta Positive size of the negative binomial; required for
#'   `family = "nb"` and ignored by the other families of R's (a negative
#'   binomial family object carries its own). For mgcv's families, the
#'   vector of their parameters (see `family`), required.
#' @param start Starting coefficients: a vector of length p used by every
#'   chain, or a matrix with one row per chain. `NULL` (the default) starts
#'   chain 1 at `mode` and later chains at dispersed points (see "Starting
#'   points").
#' @param n_draws Number of draws stored per chain, at most
#'   `.Machine$integer.max`; see "Memory and time" for the memory the draws
#'   need.
#' @param burnin Number of leading iterations that are discarded.
#' @param thin Keep every `thin`-th state after the burn-in; a chain runs
#'   `burnin + n_draws * thin` iterations.
#' @param df Degrees of freedom of the t proposal, or `NULL` (the default)
#'   to tune them, with a scale factor of `V` when `V` is not given, from a
#'   pilot batch (see "Tuning the proposal"); a number turns the tuning off.
#' @param rw_scale Variance factor of the random-walk step, whose covariance
#'   is `rw_scale * V`; 0 switches the step off and `NULL` means
#'   \eqn{2.38^2/p}{2.38^2/p}, for p coefficients. `"auto"` (the default)
#'   leaves the step off unless the pilot finds that the t proposal alone
#'   fits poorly, and then uses \eqn{2.38^2/p}{2.38^2/p} (see "Tuning the
#'   proposal").
#' @param chains Number of chains (see "Defaults of the chain").
#' @param cores Number of cores on which the chains run when `cl` is `NULL`;
#'   the default is `getOption("mc.cores", 1)`.
#' @param cl Optional cluster from [parallel::makeCluster()] on which to run
#'   the chains.
#' @param progress `TRUE` to show a progress bar, `FALSE` for none; `NULL`
#'   (the default) shows one in interactive sessions when the run is expected
#'   to take more than a few seconds.
#' @param threads Number of threads each chain's passes over the data run
#'   on (see "Threads"), or `"auto"` to share the cores of the machine out
#'   over the chains that run at once; the draws do not depend on it. The
#'   default is 1.
#' @param hang_seconds With workers (`cores > 1` or `cl`): the seconds a
#'   worker may go without completing a segment before it is declared hung
#'   and the run stops with the draws held (see [morvane-chains]). `NULL`,
#'   the default, is 10 times a worker's expected segment time and at least
#'   20 seconds; `Inf` never declares a worker hung. With a shards handle
#'   from [shard_data()]: the seconds a node may take to answer one request;
#'   `NULL`, the default, is 20 times the slowest answer seen so far to a
#'   request of the same kind and at least 5 seconds (see "Nodes that die or
#'   stop" in [shard_data()]).
#' @param move The chain's move: `"t"`, the t proposal (with the random
#'   walk that `rw_scale` asks for); `"hmc"`, Hamiltonian trajectories
#'   preconditioned by `V`, for a built-in family with a fixed scale; or
#'   `"auto"` (the default), which keeps the t unless its pilot finds it
#'   collapsing (see "Moves for many coefficients" in [mh_sample()]).
#'
#' @return An object of class `"morvane_mh"`: a list with
#'   \item{draws}{the draws, a matrix with `n_draws * chains` rows (chain 1
#'     first) and one named column per coefficient;}
#'   \item{chain}{the chain of each row of `draws`;}
#'   \item{accept, rw_accept}{per chain, the acceptance rate of the t
#'     proposals (of the trajectories, with the Hamiltonian move) and of the
#'     random-walk proposals (`NA` when the random walk is off);}
#'   \item{settings}{the settings used: `family`, `scale`, `theta`,
#'     `n_draws`, `burnin`, `thin`, `df`, `rw_scale`, `chains`, `move` (`"t"`
#'     or `"hmc"`), and `seeds`,
#'     the L'Ecuyer-CMRG seed of each chain (`NULL` for a single chain);}
#'   \item{call}{the matched call;}
#'   \item{proposal}{the t proposal, `list(mode, V)`, named by the
#'     coefficients, found or as given;}
#'   \item{model}{the data of the model, `list(X, y, weights, offset,
#'     family, scale, theta)`;}
#'   \item{tuning}{what the pilot chose and measured, `list(df, scale, khat,
#'     ess, poor, evaluations, seconds, candidates, rw_switched_on)`: the
#'     degrees of freedom and the factor on the scale of `V`, the chosen t's
#'     Pareto k-hat and importance-sampling efficiency per draw, whether it
#'     was judged poor, the evaluations of the log posterior and the seconds
#'     the pilot cost, the estimated efficiency of every candidate it could
#'     judge, and whether the walk was switched on; `NULL` when nothing was
#'     tuned (see "Tuning the proposal");}
#'   \item{diagnostics}{a matrix with one row per column of `draws` and the
#'     columns `rhat`, `ess_bulk`, `ess_tail` and `mcse_mean`, computed when
#'     the result is assembled (see [summary.morvane_mh()]).}
#'   See [summary.morvane_mh()] and [as.matrix.morvane_mh()].
#'
#' @seealso [mh_gam()] for a fitted `gam`, [mh_sample_loglik()] for a
#'   log-likelihood given as an R function.
#' @examples
#' set.seed(1)
#' n <- 100
#' X <- cbind("(Intercept)" = 1, x = rnorm(n))
#' y <- rpois(n, exp(0.5 + 0.3 * X[, "x"]))
#' draws <- mh_sample(X, y, poisson(), n_draws = 500)
#' summary(draws)
#' draws$proposal$mode
#'
#' # The proposal from a fit of your own
#' fit <- glm(y ~ X - 1, family = poisson)
#' draws <- mh_sample(X, y, "poisson", mode = coef(fit), V = vcov(fit),
#'                    n_draws = 500)
#' @export
mh_sample <- function(X, y, family, mode = NULL, V = NULL, S = NULL, weights = NULL,
                      offset = NULL, scale = NULL, theta = NULL, start = NULL,
                      n_draws = 2000L, burnin = 200L, thin = 1L, df = NULL, rw_scale = "auto",
                      chains = 4L, cores = getOption("mc.cores", 1L), cl = NULL,
                      progress = NULL, threads = 1L,
                      hang_seconds = NULL, move = "auto") {
  call <- match.call()
  move <- check_move(move)
  if (inherits(X, "morvane_shards")) {
    if (move == "hmc") stop_arg("`move = \"hmc\"` is not available for sharded data.")
    return(mh_sample_sharded(X, if (!missing(y)) y, family, mode, V, S, weights, offset, scale,
                             theta, start, n_draws, burnin, thin, df, rw_scale, chains, cores,
                             cl, progress, threads, hang_seconds, call))
  }
  X <- if (is_sparse_matrix(X)) check_sparse_matrix(X, "X") else
    check_num_matrix(data_frame_matrix(X, "X"), "X")
  n <- nrow(X)
  p <- ncol(X)
  if (n < 1L || p < 1L) stop_arg("`X` must have at least one row and one column.")
  refuse_factor_response(y, family)
  y <- check_num_vector(y, "y", n, " (the number of rows of `X`)")
  fam <- check_family_theta(family, theta)
  family <- fam$family
  theta <- fam$theta
  check_response(y, family)
  given <- check_proposal_args(mode, V, S, p)
  S <- given$S
  weights <- check_weights(weights, n)
  offset <- check_offset(offset, n)
  # A family whose auxiliary parameter is its scale samples that scale when
  # none is given.
  sample_scale <- is.null(scale) && !is.null(builtin_family(family)$aux$scale)
  if (is.null(scale)) scale <- 1
  scale <- check_number(scale, "scale", 0, what = "a single positive finite number")
  auto <- auto_controls(df, rw_scale, move)
  if (sample_scale && move == "hmc") {
    stop_arg("`move = \"hmc\"` needs a fixed `scale`: give `scale`, or use move = \"t\".")
  }
  ctl <- check_controls(n_draws, burnin, thin, auto$df, auto$rw_scale, chains, p + sample_scale)
  exec <- check_execution(cores, cl, progress, hang_seconds, threads = check_threads(threads))
  exec <- resolve_threads(exec, ctl$chains)
  check_run_memory(ctl$n_draws, ctl$chains, p + sample_scale, n,
                   walk = auto$rw_auto || ctl$rw_scale > 0, nnz = stored_entries(X))
  if (sample_scale && is_sparse_matrix(X)) {
    stop_arg("A sparse `X` is sampled with a fixed scale: give `scale` for the ", family,
             " family (the sampled scale needs a dense model matrix).")
  }
  if (sample_scale) check_scaled_response(y, family)
  starts <- if (!is.null(start)) check_start(start, p, ctl$chains)
  names <- coef_names(p, colnames(X), given$mode_names)
  # X keeps its dimnames: the compiled routines ignore them, and unname()
  # would copy the whole matrix.
  if (sample_scale) {
    gm <- sampled_scale_model(X, unname(y), family, S, weights, offset)
    return(run_model(gm, given, ctl, auto, exec, starts, c(names, gm$aux), call,
                     extra = function(run) list(model = glm_result_model(gm)),
                     after = function(run) list(tuning = run$tuning)))
  }
  model <- builtin_model(X, S, unname(y), weights, offset, family, scale, theta)
  kept <- list(X = X, y = y, weights = weights, offset = offset, family = family,
               scale = scale, theta = theta)
  run_model(model, given, ctl, auto, exec, starts, names, call,
            extra = function(run) c(list(model = kept), run))
}

# The proposal and penalty arguments of a built-in-family model with p
# coefficients, checked: `mode` (its names kept apart), `V` with its upper
# Cholesky factor R when given, and `S`. mh_gam() marks the covariance it
# takes from the fit as one the tuning may scale (`tune_scale`); a V of the
# caller's own is kept as given.
check_proposal_args <- function(mode, V, S, p) {
  mode_names <- names(mode)
  if (!is.null(mode)) {
    mode <- check_num_vector(mode, "mode", p, " (the number of columns of `X`)")
  }
  tune_scale <- is.null(V) || isTRUE(attr(V, "morvane_tunable"))
  R <- NULL
  if (!is.null(V)) {
    attr(V, "morvane_tunable") <- NULL
    R <- proposal_factor(V, p)
  }
  list(mode = mode, mode_names = mode_names, V = V, R = R, tune_scale = tune_scale,
       S = check_penalty(S, p))
}

