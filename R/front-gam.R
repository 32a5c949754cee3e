#' Sample the coefficients of a fitted mgcv model
#'
#' `mh_gam()` draws the coefficients of a model fitted by [mgcv::gam()] (or
#' `mgcv::bam()`) from their posterior given the estimated smoothing
#' parameters, with the chain of [mh_sample()]. `mh_gam_inputs()` returns
#' what it hands to that chain, for inspection or for calling
#' [mh_sample()] yourself.
#'
#' @section The posterior:
#' mgcv estimates \eqn{\beta}{beta} by minimising the penalised deviance
#' \eqn{D(\beta) + \beta^\top S_\lambda \beta}{D(beta) + beta' S beta}, and
#' \eqn{D(\beta) = 2\phi\{\ell_{sat} - \ell(\beta)\}}{D(beta) = 2 phi (l_sat - l(beta))}
#' with the dispersion \eqn{\phi}{phi}, so the posterior behind `Vp` has log
#' density \eqn{\ell(\beta) - \beta^\top S_\lambda \beta / (2\phi)}{l(beta) - beta' S beta / (2 phi)}.
#' That is the sampler's target with `S` = \eqn{S_\lambda}{S} unchanged and
#' `scale` = \eqn{\phi}{phi}, since the built-in log-likelihoods divide every
#' term by `scale`.
#'
#' With `smoothing = "fixed"` (the default) these are held fixed at the
#' fit's estimates, and so not sampled: the smoothing parameters
#' (`object$full.sp`, which include linked and user-fixed ones), the scale
#' \eqn{\phi}{phi} (`object$sig2`), the negative binomial's
#' \eqn{\theta}{theta} and the parameters of mgcv's other families (the
#' Tweedie power, the beta precision, the scaled t's degrees of freedom and
#' scale, the zero-inflated Poisson's two parameters, the cut points of
#' ordered categories: `object$family$getTheta(TRUE)`). The draws are
#' therefore those of the coefficients conditional on these, as `Vp`
#' describes them.
#'
#' @section Sampled smoothing parameters:
#' With `smoothing = "sampled"` the log smoothing parameters
#' \eqn{\rho_j = \log\lambda_j}{rho_j = log(lambda_j)} of every estimated
#' penalty and, for gaussian and Gamma fits, the scale are sampled jointly
#' with the coefficients, from
#' \deqn{p(\beta, \rho, \phi \mid y) \propto p(y \mid \beta, \phi)\,
#' N(\beta; 0, (S_\lambda/\phi)^-)\, p(\rho)\, p(\phi),}{p(beta, rho, phi | y)
#' propto p(y | beta, phi) N(beta; 0, (S_lambda / phi)^-) p(rho) p(phi),}
#' whose improper Gaussian carries the normalising term
#' \eqn{\frac12 \log|S_\lambda/\phi|_+}{log|S_lambda / phi|_+ / 2}, the
#' pseudo-determinant over the range of the penalty. It is computed exactly
#' for every penalty structure: a block with one penalty gives
#' \eqn{r_j \rho_j}{r_j rho_j} plus a constant; blocks with several (`te()`,
#' `ti()`, `t2()`, `bs = "ad"`, `m = c(2, 1)`, `select = TRUE`) are
#' factored in a basis graded by the size of each penalty, so that no
#' smoothing parameter, however small beside another, is lost to rounding.
#' Smoothing parameters the fit holds fixed (`sp =` given, `fx = TRUE`) stay
#' fixed, and linked ones (`id =`) are sampled once. The parameters of
#' mgcv's families that have them (the power of [mgcv::tw()], the precision
#' of [mgcv::betar()], the degrees of freedom and scale of [mgcv::scat()],
#' the two of [mgcv::ziP()], the cut points of [mgcv::ocat()]) and the
#' Tweedie scale are held at the fit's estimates. The priors are set by
#' [smoothing_prior()].
#'
#' Each iteration makes a joint independence proposal: \eqn{(\rho,
#' \log\phi)}{(rho, log phi)} from a multivariate t around the mode of the
#' Laplace approximation of their marginal posterior (exact for gaussian
#' fits), then the coefficients given them from a t (a normal for gaussian
#' fits) centred at \eqn{(X^\top WX + S_\lambda)^{-1} b}{(X'WX + S_lambda)^-1 b},
#' one Newton step from `coef(object)` (the conditional mode itself for
#' gaussian fits), with scale matrix \eqn{\phi (X^\top WX +
#' S_\lambda)^{-1}}{phi (X'WX + S_lambda)^-1}, factored anew for each
#' proposal (\eqn{O(p^3)}{O(p^3)}, fine for some hundreds of coefficients).
#' Since the coefficients' spread follows each proposed
#' \eqn{\lambda}{lambda}, the proposal follows the funnel between a
#' smoothing parameter and its coefficients; the acceptance is the exact
#' Metropolis-Hastings ratio of the joint proposal. Then, unless `rw_scale
#' = 0`, a random walk moves \eqn{(\rho, \log\phi)}{(rho, log phi)} from
#' the current state (steps of the t's scale times the square root of
#' `rw_scale`, by default \eqn{2.38^2/d}{2.38^2 / d} for \eqn{d}{d} of
#' them) and draws the coefficients anew given the step,
#' accepted by the exact ratio (for gaussian fits that of the marginal
#' posterior itself), so that the chain still moves along a marginal that
#' the t misses in part, as that of a smoothing parameter with a plateau
#' where the smooth is nearly in its null space; "rw.accept" is its
#' acceptance rate. With `df = NULL` a pilot of importance draws of the
#' joint proposal chooses its degrees of freedom and width. On the models
#' of `bench/bench-smoothing.R` this pair of moves had the best worst case
#' in effective sample size per second; a walk of \eqn{\rho}{rho} alone
#' given the coefficients, which needs no pass over the data, helped the
#' gaussian fits and hurt the poisson one, and is not used. The result holds the draws
#' of each \eqn{\rho_j}{rho_j} in a
#' column named as `names(object$sp)` (prefixed `log_sp:` where that name
#' is a coefficient's, as for `paraPen` terms; the names are in element
#' `sp_names`), and of `sigma` (gaussian) or `shape` (Gamma, the
#' reciprocal of the dispersion), which every method reads as the scale of
#' each draw.
#'
#' @section What is taken from the fit:
#' * the model matrix from `predict(object, type = "lpmatrix")`, restricted
#'   to the rows the fit used (with `na.action = na.exclude` the excluded
#'   rows are dropped again), and the offset `object$offset`, which holds
#'   offsets given in the formula and through the `offset` argument;
#'   The matrix is built sparse, as a `Matrix::dgCMatrix`, where at most a
#'   tenth of its entries are non-zero and it has at least 10^5 entries, as
#'   the columns of random effects, `by` factors, `"fs"` and `"mrf"` smooths
#'   make it (the Matrix package must be installed): a block of rows of
#'   about 2^20 entries at a time, from `predict()` of the rows of
#'   `object$model`, so that the dense matrix is never formed (for
#'   `bam(discrete = TRUE)` and `gamm()` fits, whose rows are predicted
#'   differently, it is formed once and then converted). The passes then
#'   cost the non-zeros, and the draws are the same doubles as with the
#'   dense matrix. `options(morvane.gam_sparse = TRUE)` (or `FALSE`) makes
#'   it sparse (or dense) whatever its density;
#' * the response `object$y` and the prior weights `object$prior.weights`
#'   (for a binomial fit the proportions and the numbers of trials);
#' * the total penalty \eqn{S_\lambda = \sum_j \lambda_j S_j}{S = sum_j sp_j S_j}
#'   over every penalty matrix of every smooth (several for tensor products,
#'   adaptive smooths and `select = TRUE`) and of `paraPen` terms, each
#'   embedded at the coefficients it penalises. A smooth fitted under a
#'   different identifiability constraint from the one its coefficients are
#'   reported in (as `t2()` terms are) carries its penalties in the reported
#'   parameterisation as well, and those are the ones used;
#' * the proposal centre `coef(object)` and covariance `object$Vp`, which,
#'   being the fit's estimate rather than yours, the tuning of the proposal
#'   may scale (see "Tuning the proposal" in [mh_sample()]).
#'
#' Coefficients that mgcv found unidentifiable (aliased model matrix columns,
#' which it fixes at zero with zero rows and columns in `Vp`) are left out of
#' the chain and reported as constant zero columns of the draws; their names
#' are in the element `fixed` of the result (and of `mh_gam_inputs()`).
#'
#' @section Checks before sampling:
#' Before any draw is made, the rebuilt model is checked against the fit: the
#' rebuilt linear predictor must reproduce `object$linear.predictors`, and
#' `coef(object)` must be the mode of the rebuilt log posterior. The second
#' check takes one Newton step from `coef(object)`, `Vp` times the gradient,
#' and measures it in posterior standard deviations; a fit that mgcv
#' converged gives a step that is a tiny fraction of one (below 1e-3 on every
#' model class tried, `bam(discrete = TRUE)` included), while a penalty or
#' likelihood that does not match the fit gives a step of the order of one
#' or more. A step above 0.01 stops `mh_gam()` with a message that the
#' posterior could not be rebuilt, naming the term whose coefficients carry
#' the largest step. A penalty can be wrong without moving the mode (when the
#' fit lies near the penalty's null space), so the curvature of the rebuilt
#' log posterior along one direction per term (every coefficient of the term
#' moved by its posterior sd) is compared with the one `Vp` implies: it
#' agrees to numerical precision for canonical links and within a few per
#' cent otherwise, and a ratio outside 1/2 to 2 is refused in the same way.
#' These checks cost one likelihood evaluation, plus one per term. So a fit
#' that this function does not understand is refused rather than sampled
#' from the wrong posterior.
#'
#' @section Supported and refused fits:
#' Supported families and links: `gaussian` (identity), `poisson` (log),
#' `binomial` (logit), `Gamma` (log), the negative binomial of
#' [mgcv::nb()] or [mgcv::negbin()] (log), whose size \eqn{\theta}{theta} is
#' taken from the fit, and [mgcv::tw()] and [mgcv::Tweedie()] (log),
#' [mgcv::betar()] (logit), [mgcv::scat()] (identity), [mgcv::ziP()] and
#' [mgcv::ocat()], with their parameters taken from the fit (see
#' [mh_sample()] for the families `"tweedie"`, `"beta"`, `"scat"`, `"zip"`
#' and `"ocat"` they become). For ocat fits `predict(type = "response")`
#' gives the expected category and `posterior_predict()` categories.
#' Refused, with a message that says why:
#' * any other family or link, including quasi families;
#' * poisson and negative binomial fits whose response is not whole counts
#'   (mgcv fits them, with a warning for the poisson): their likelihood is
#'   not a distribution of the data, so the pointwise log-likelihoods and
#'   replicated responses of the draws would not belong to the model
#'   sampled. Binomial fits with fractional numbers of trials (prior
#'   weights) are sampled, but `posterior_predict()` refuses them;
#' * families with several linear predictors or their own general
#'   likelihood (`gaulss()`, `ziplss()`, `mvn()`, `multinom()`, `cox.ph()`,
#'   `gevlss()`, `shash()`, ...) and the other extended families
#'   (`cnorm()`, ...);
#' * fits with correlated errors: `bam(..., rho = )` (AR1 errors), and the
#'   `$gam` part of a [mgcv::gamm()] fit whose `Vp` is not that of
#'   independent errors given the coefficients (a `correlation =` structure
#'   or `random =` effects outside the coefficients);
#' * fits whose posterior fails the checks above; among them fits whose
#'   predictions differ from their own fitted values, as mgcv's do for `t2()`
#'   terms in a model without an intercept.
#'
#' The likelihood of a refused family can still be sampled: written as an R
#' function of the coefficients, with the model matrix of
#' `predict(object, type = "lpmatrix")`, it goes to [mh_sample_loglik()],
#' as the messages of the refused families say.
#'
#' @param object A fitted model of class `"gam"`.
#' @param smoothing `"fixed"` (the default) samples the coefficients given
#'   the fit's smoothing parameters and scale, as `Vp` does; `"sampled"`
#'   samples those too (see "Sampled smoothing parameters"). Fixed stays the
#'   default because it is the posterior mgcv reports, costs one pass over
#'   the data per proposal and no factorisation, and is what earlier runs
#'   gave; sampled bands are wider where the data say little about how smooth
#'   a term is, and matter most for random effects and weakly identified
#'   smooths.
#' @param family_parameters `"fixed"` (the default) holds the parameters of
#'   mgcv's families (Tweedie, beta, scaled t, zero-inflated Poisson,
#'   ordered categories) at the fit's estimates; `"sampled"` samples them
#'   jointly with the coefficients, the smoothing parameters held, under
#'   the priors and on the scale that [mh_glm()] describes in "Family
#'   parameters" (the cut points after mgcv's first, which stays at -1
#'   beside the intercept, are named `cut[2]`, ...). The fit's penalty over
#'   its scale is the prior of the coefficients; for the Tweedie that scale
#'   stays the fit's phi while phi itself is sampled.
#' @param sp_prior The priors of the smoothing parameters and the scale when
#'   `smoothing = "sampled"`, from [smoothing_prior()].
#' @param start Starting coefficients (vector or one row per chain), for all
#'   of `coef(object)` or for its identifiable coefficients only. `NULL`
#'   starts chain 1 at `coef(object)` and every later chain at a dispersed
#'   point, as [mh_sample()] does. With `smoothing = "sampled"` the
#'   smoothing parameters and scale start at their approximate marginal
#'   mode, and later chains by default at draws of the joint proposal.
#' @inheritParams mh_sample
#' @return `mh_gam()` returns an object of class `"morvane_mh"` (see
#'   [mh_sample()]) whose columns are named as `coef(object)`, with the fit in
#'   element `gam` and the names of the coefficients fixed at zero in `fixed`
#'   (empty when none is). `mh_gam_inputs()` returns a list with `X`, `S`,
#'   `y`, `family`, `weights`, `offset`, `scale`, `theta` (`NULL` unless
#'   negative binomial or one of mgcv's families with parameters, as
#'   [mh_sample()] takes them), `mode` and `V`, all restricted to the identifiable
#'   coefficients, and `fixed`.
#' @examples
#' if (requireNamespace("mgcv", quietly = TRUE)) {
#'   fit <- mgcv::gam(count ~ spray, family = poisson, data = InsectSprays)
#'   set.seed(5)
#'   draws <- mh_gam(fit, n_draws = 500)
#'   summary(draws)
#' }
#' @export
mh_gam <- function(object, n_draws = 2000L, burnin = 200L, thin = 1L, df = NULL,
                   rw_scale = "auto", start = NULL, chains = 4L,
                   cores = getOption("mc.cores", 1L), cl = NULL, progress = NULL,
                   threads = 1L, hang_seconds = NULL, move = "auto", smoothing = "fixed",
                   sp_prior = smoothing_prior(), family_parameters = "fixed") {
  call <- match.call()
  if (!is.character(family_parameters) || length(family_parameters) != 1L ||
      !family_parameters %in% c("fixed", "sampled")) {
    stop_arg("`family_parameters` must be \"fixed\" or \"sampled\", not ",
             describe(family_parameters), ".")
  }
  if (!is.character(smoothing) || length(smoothing) != 1L ||
      !smoothing %in% c("fixed", "sampled")) {
    stop_arg("`smoothing` must be \"fixed\" or \"sampled\", not ", describe(smoothing), ".")
  }
  if (inherits(object, "gam")) { # before the model matrix is built
    check_run_memory(check_count(n_draws, "n_draws", 1L), check_count(chains, "chains", 1L),
                     length(stats::coef(object)), length(object$y))
  }
  inp <- mh_gam_inputs(object)
  # kfold(): the rows of the other folds weigh 0, and the mode is searched
  # for again on the rows that remain.
  keep <- attr(object, "morvane_fold_keep")
  if (!is.null(keep)) inp$weights <- inp$weights * keep
  if (!is.null(start)) start <- drop_fixed_start(start, object, inp)
  if (family_parameters == "sampled") {
    if (smoothing == "sampled") {
      stop_arg("`family_parameters = \"sampled\"` holds the smoothing parameters at the ",
               "fit's estimates; it does not combine with smoothing = \"sampled\".")
    }
    if (!identical(move, "auto")) {
      stop_arg("`move` chooses the moves of the coefficients alone; with the family ",
               "parameters sampled the t proposal and its walk are used.")
    }
    if (is_sparse_matrix(inp$X)) inp$X <- as.matrix(inp$X)
    res <- mh_gam_family_sampled(object, inp, n_draws, burnin, thin, df, rw_scale, start,
                                 chains, cores, cl, progress, threads, call)
    if (length(inp$fixed)) res <- restore_fixed(res, object, inp)
    res$call <- call
    res$gam <- object
    res$fixed <- inp$fixed
    return(res)
  }
  if (smoothing == "sampled") {
    if (isTRUE(builtin_family(inp$family)$linked)) {
      stop_arg("smoothing = \"sampled\" supports the canonical links (and the log link of ",
               "Gamma); sample this fit of family ", object$family$family, " with link ",
               object$family$link, " with smoothing = \"fixed\".")
    }
    if (!identical(move, "auto")) {
      stop_arg("`move` chooses the moves of smoothing = \"fixed\"; with sampled smoothing ",
               "parameters the joint proposal and its walk are used.")
    }
    # Each of its proposals factors a p x p matrix: X is read dense.
    if (is_sparse_matrix(inp$X)) inp$X <- as.matrix(inp$X)
    res <- mh_gam_sampled(object, inp, sp_prior, n_draws, burnin, thin, df, rw_scale, start,
                          chains, cores, cl, progress, threads, hang_seconds, call)
    if (length(inp$fixed)) res <- restore_fixed(res, object, inp)
    res$call <- call
    res$gam <- object
    res$fixed <- inp$fixed
    return(res)
  }
  # Vp is the fit's estimate, not the caller's choice: the tuning may scale it.
  res <- mh_sample(inp$X, inp$y, inp$family, mode = if (is.null(keep)) inp$mode,
                   V = structure(inp$V, morvane_tunable = TRUE), S = inp$S,
                   weights = inp$weights, offset = inp$offset, scale = inp$scale,
                   theta = inp$theta, start = start, n_draws = n_draws, burnin = burnin,
                   thin = thin, df = df, rw_scale = rw_scale, chains = chains,
                   cores = cores, cl = cl, progress = progress, threads = threads,
                   hang_seconds = hang_seconds, move = move)
  if (length(inp$fixed)) res <- restore_fixed(res, object, inp)
  res$call <- call
  res$gam <- object
  res$fixed <- inp$fixed
  res
}

#' @rdname mh_gam
#' @export
mh_gam_inputs <- function(object) {
  if (!inherits(object, "gam")) {
    stop_arg("`object` must be a model fitted by mgcv::gam() or mgcv::bam(), not ",
             describe(object), ".",
             if (is.list(object) && inherits(object$gam, "gam")) {
               " For a gamm() fit pass its `$gam` part."
             })
  }
  if (!requireNamespace("mgcv", quietly = TRUE)) {
    stop_arg("The mgcv package is needed to take the model matrix from `object`.")
  }
  fam <- gam_family(object$family)
  refuse_correlated_errors(object)
  mode <- stats::coef(object)
  p <- length(mode)
  X <- gam_model_matrix(object, p)
  n <- nrow(X)
  offset <- gam_offset(object, X)
  weights <- object$prior.weights
  if (is.null(weights)) weights <- rep(1, n)
  y <- as.numeric(object$y)
  if (length(y) != n || length(weights) != n) {
    stop_arg("The model matrix of `object` has ", n, " rows but its response has ",
             length(y), "; the rows the fit used cannot be told.")
  }
  if (builtin_family(fam$family)$counts) {
    check_whole_counts(y, fam$family, "The response of `object`")
  }
  S <- gam_penalty(object, p)
  V <- object$Vp
  if (!is.matrix(V) || !is.numeric(V) || !identical(dim(V), c(p, p))) {
    stop_arg("`object$Vp` must be the ", p, " x ", p, " posterior covariance matrix of the ",
             p, " coefficients of `object`, not ",
             if (is.matrix(V)) paste0("a ", nrow(V), " x ", ncol(V), " matrix") else describe(V),
             ".")
  }
  V <- (V + t(V)) / 2 # remove rounding asymmetry before the Cholesky factorisation
  dimnames(V) <- list(names(mode), names(mode))

  fixed <- aliased_coefficients(mode, V)
  if (length(fixed)) {
    keep <- !names(mode) %in% fixed
    if (!any(keep)) {
      stop_arg("Every coefficient of `object` is fixed at zero; there is nothing to sample.")
    }
    X <- X[, keep, drop = FALSE]
    S <- S[keep, keep, drop = FALSE]
    V <- V[keep, keep, drop = FALSE]
    mode <- mode[keep]
  }
  inp <- list(X = X, S = S, y = y, family = fam$family, weights = as.numeric(weights),
              offset = as.numeric(offset), scale = gam_scale(object), theta = fam$theta,
              mode = mode, V = V, fixed = fixed)
  # A correlation structure also moves the mode, so the gamm() test comes
  # first to name the cause.
  if (is_gamm_fit(object)) check_independent_errors(inp, object)
  check_rebuilt_posterior(inp, object)
  inp$X <- gam_design(inp$X)
  inp
}

# The model matrix as the sampler takes it: sparse where most of its entries
# are zero and it is large enough for the sparse passes to pay (below 10^5
# entries a dense pass is as quick), dense otherwise;
# options(morvane.gam_sparse) TRUE or FALSE forces either.
gam_sparse_density <- 0.1
gam_sparse_min_entries <- 1e5

gam_design <- function(X, sparse = NULL) {
  if (is_sparse_matrix(X)) {
    if (methods::is(X, "dgCMatrix")) return(X)
  } else if (is.null(sparse)) {
    force <- getOption("morvane.gam_sparse")
    sparse <- if (is.null(force)) {
      as.double(length(X)) >= gam_sparse_min_entries &&
        sum(X != 0) <= gam_sparse_density * as.double(length(X))
    } else {
      isTRUE(force)
    }
  }
  if (!is_sparse_matrix(X) && (!sparse || !requireNamespace("Matrix", quietly = TRUE))) {
    return(X)
  }
  methods::as(methods::as(methods::as(X, "CsparseMatrix"), "generalMatrix"), "dMatrix")
}

gam_scale <- function(object) {
  scale <- if (!is.null(object$sig2)) object$sig2 else object[["scale"]]
  if (!is_num(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0) {
    stop_arg("`object` holds no positive scale estimate (`sig2`).")
  }
  as.numeric(scale)
}

gam_supported_families <- paste(
  "mh_gam() supports the families gaussian (identity link), poisson (log),",
  "binomial (logit), Gamma (log), the negative binomial of nb() or negbin() (log),",
  "tw() and Tweedie(p) (log), betar() (logit), scat() (identity), ziP() and ocat(),",
  "and under other links binomial (probit, cloglog, cauchit, log), poisson and the",
  "negative binomial (identity, sqrt), gaussian (log, inverse), Gamma (inverse,",
  "identity) and inverse.gaussian (1/mu^2, log, identity, inverse)"
)

# What a refused family can do instead: its log-likelihood written in R.
gam_family_alternative <- paste(
  " For another likelihood, write it as an R function of the coefficients",
  "(with the model matrix of predict(object, type = \"lpmatrix\")) and sample it",
  "with mh_sample_loglik()."
)

# The names mgcv's families with a compiled term give themselves.
mgcv_family_pattern <- paste0("^(Tweedie|Beta regression|Scaled t|Zero inflated Poisson|",
                              "Ordered Categorical)(\\(|$)")

# mgcv's families with one linear predictor that have a compiled term, by
# the start of the names their fits give them (Tweedie(p) is a plain
# family, the others extended ones): list(family, theta) as mh_sample()
# takes them, NULL for another family, an error for the wrong link.
gam_mgcv_family <- function(family, name, link) {
  pick <- function(pattern, target, need_link) {
    if (!grepl(pattern, name)) return(NULL)
    list(target = target, link = need_link)
  }
  hit <- pick("^Tweedie\\(", "tweedie", "log")
  if (is.null(hit)) hit <- pick("^Beta regression\\(", "beta", "logit")
  if (is.null(hit)) hit <- pick("^Scaled t\\(", "scat", "identity")
  if (is.null(hit)) hit <- pick("^Zero inflated Poisson\\(", "zip", "identity")
  if (is.null(hit)) hit <- pick("^Ordered Categorical\\(", "ocat", "identity")
  if (is.null(hit)) return(NULL)
  if (!identical(link, hit$link)) {
    stop_arg(gam_supported_families, "; this fit uses family ", name, " with link ", link,
             ", and its family is supported with the ", hit$link, " link only.",
             gam_family_alternative)
  }
  theta <- if (hit$target == "tweedie" && !is.function(family$getTheta)) {
    # Tweedie(p): the power is fixed in the family's variance function.
    as.numeric(get0("p", envir = environment(family$variance)))
  } else {
    builtin_family(hit$target)$from_gam(family)
  }
  # As mh_sample() takes it: ?ziP's theta_2 (with b = 0) in place of the
  # slope b + exp(theta_2) that the fit reports.
  if (hit$target == "zip") theta[2L] <- log(theta[2L])
  tryCatch(builtin_family(hit$target)$check_theta(theta), error = function(e) {
    stop_arg("The ", name, " fit does not hold usable estimates of its family's ",
             "parameters: ", conditionMessage(e))
  })
  list(family = hit$target, theta = theta)
}

# Maps a fit's family and link to one of the built-in families. mgcv's own
# families are tested by class first: several of them have a vector of links,
# or none, which must not reach the name-and-link lookup.
gam_family <- function(family) {
  name <- family$family
  link <- family$link
  if (!is.character(name) || length(name) != 1L) name <- "(unnamed)"
  # The one extended family with a built-in counterpart.
  nb <- any(vapply(builtin_families, function(f) f$theta && f$object_name(name), logical(1)))
  nlp <- family$nlp
  if (inherits(family, "general.family") || (!is.null(nlp) && nlp > 1)) {
    stop_arg(gam_supported_families, "; this fit uses family ", name,
             if (!is.null(nlp) && nlp > 1) sprintf(", which has %d linear predictors", nlp)
             else ", a general family with a likelihood of its own", ".",
             gam_family_alternative)
  }
  if (!is.character(link) || length(link) != 1L) link <- "(none)"
  mgcv_fam <- gam_mgcv_family(family, name, link)
  if (!is.null(mgcv_fam)) return(mgcv_fam)
  if (inherits(family, "extended.family") && !nb) {
    stop_arg(gam_supported_families, "; this fit uses the extended family ", name, ".",
             gam_family_alternative)
  }
  target <- object_family(name, link)
  if (is.null(target) || (nb && !is.function(family$getTheta))) {
    stop_arg(gam_supported_families, "; this fit uses family ", name, " with link ",
             link, ".", gam_family_alternative)
  }
  theta <- NULL
  if (builtin_family(target)$theta) {
    theta <- tryCatch(family_theta(family), error = function(e) {
      stop_arg("The negative binomial fit does not hold a single estimated theta.")
    })
  }
  list(family = target, theta = theta)
}

# bam() keeps the AR1 parameter of its error model, and the standardised
# residuals only when it is non-zero. The likelihood of correlated errors is
# not one of the built-in ones, so such fits are refused.
refuse_correlated_errors <- function(object) {
  rho <- object$AR1.rho
  if ((is_num(rho) && length(rho) == 1L && !isTRUE(rho == 0)) || !is.null(object$std.rsd)) {
    stop_arg("mh_gam() does not support fits with correlated errors: `object` was ",
             "fitted with AR1 errors (bam(rho = ", format(rho), ")), whose likelihood ",
             "is not of independent observations.")
  }
}

# The `$gam` part of a gamm() fit: its method names the lme or PQL fit.
is_gamm_fit <- function(object) {
  is.character(object$method) && length(object$method) == 1L &&
    grepl("^(lme|PQL)", object$method)
}

# The model matrix of the rows the fit used. predict() pads the rows that
# na.exclude dropped with NA, while the response and weights hold the used
# rows only.
gam_model_matrix <- function(object, p) {
  sparse <- gam_sparse_rows(object, p)
  if (!is.null(sparse)) return(sparse)
  # predict() leaves its "model.offset" attribute on the matrix; removing it
  # would copy the whole matrix, and nothing here reads it.
  X <- stats::predict(object, type = "lpmatrix")
  if (ncol(X) != p) stop_arg("The model matrix of `object` does not match its coefficients.")
  n_fit <- length(object$y)
  na <- object$na.action
  if (nrow(X) != n_fit && inherits(na, "exclude") && nrow(X) - length(na) == n_fit) {
    X <- X[-as.integer(na), , drop = FALSE]
  }
  X
}

# The same matrix built sparse a block of rows at a time (about 2^20
# entries each), so that no dense n x p matrix is ever made, where the first
# block is sparse enough (gam_design()) or options(morvane.gam_sparse =
# TRUE) asks for it; NULL where it is not, or the fit's rows cannot be
# predicted block by block with the same values: predict() of rows of
# `object$model` gives the rows of the whole lpmatrix bit for bit, except
# for bam(discrete = TRUE), whose own rows are predicted from discretised
# covariates, and gamm() fits.
gam_sparse_rows <- function(object, p, block = max(1L, floor(2^20 / p))) {
  force <- getOption("morvane.gam_sparse")
  n <- length(object$y)
  mf <- object$model
  if (isFALSE(force) || !is.data.frame(mf) || nrow(mf) != n || n < 1L ||
      !is.null(object$dinfo) || is_gamm_fit(object) || is.null(object$offset) ||
      !requireNamespace("Matrix", quietly = TRUE)) {
    return(NULL)
  }
  if (is.null(force) && as.double(n) * p < gam_sparse_min_entries) return(NULL)
  firsts <- seq(1L, n, by = block)
  parts <- vector("list", length(firsts))
  for (b in seq_along(firsts)) {
    rows <- firsts[b]:min(n, firsts[b] + block - 1L)
    # A fit whose own rows predict() cannot take as new data (whatever
    # the reason) gets the dense build, which then says what is wrong.
    Xb <- tryCatch(stats::predict(object, newdata = mf[rows, , drop = FALSE],
                                  type = "lpmatrix"),
                   error = function(e) NULL)
    if (!is.matrix(Xb) || ncol(Xb) != p || nrow(Xb) != length(rows)) return(NULL)
    attr(Xb, "model.offset") <- NULL
    if (b == 1L && is.null(force) &&
        sum(Xb != 0) > gam_sparse_density * as.double(length(Xb))) {
      return(NULL)
    }
    parts[[b]] <- gam_design(Xb, sparse = TRUE)
  }
  X <- if (length(parts) == 1L) parts[[1L]] else do.call(rbind, parts)
  gam_design(X, sparse = TRUE)
}

gam_offset <- function(object, X) {
  offset <- object$offset
  if (is.null(offset)) offset <- attr(X, "model.offset")
  if (is.null(offset) || length(offset) == 0L) offset <- 0
  if (length(offset) == 1L) offset <- rep(offset, nrow(X))
  if (length(offset) != nrow(X)) {
    stop_arg("The offset of `object` has ", length(offset), " values for ", nrow(X),
             " rows of its model matrix.")
  }
  offset
}

# The penalty matrices of one smooth in the parameterisation its
# coefficients are reported in. A smooth may be fitted under one
# identifiability constraint and reported under another (t2() terms fit with
# a constraint that keeps their penalties diagonal and report sum-to-zero
# terms); mgcv then keeps the penalties of the reported coefficients in `Sp`,
# while `S` holds those of the fitting parameterisation.
smooth_penalties <- function(sm) {
  if (!is.null(sm$Sp)) sm$Sp else sm$S
}

# The total penalty: every penalty matrix times its smoothing parameter,
# embedded at the coefficients it acts on. Parametric (paraPen) penalties come
# first in mgcv's ordering of the smoothing parameters, then the smooths'.
gam_penalty <- function(object, p) {
  mats <- list()
  first <- integer()
  if (!is.null(object$paraPen)) {
    mats <- c(mats, object$paraPen$S)
    first <- c(first, as.integer(object$paraPen$off))
  }
  for (sm in object$smooth) {
    pen <- smooth_penalties(sm)
    mats <- c(mats, pen)
    first <- c(first, rep(as.integer(sm$first.para), length(pen)))
  }
  sp <- if (!is.null(object$full.sp)) object$full.sp else object$sp
  if (length(sp) != length(mats)) {
    stop_arg("`object` has ", length(mats), " penalty matrices but ", length(sp),
             " smoothing parameters; its penalty cannot be rebuilt.")
  }
  S <- matrix(0, p, p)
  for (j in seq_along(mats)) {
    idx <- first[j] - 1L + seq_len(nrow(mats[[j]]))
    if (max(idx) > p) {
      stop_arg("A penalty matrix of `object` reaches past its coefficients; its penalty ",
               "cannot be rebuilt.")
    }
    S[idx, idx] <- S[idx, idx] + sp[[j]] * mats[[j]]
  }
  (S + t(S)) / 2
}

# mgcv fixes the coefficients of aliased columns at zero and gives them zero
# rows and columns in Vp: they carry no posterior to sample.
aliased_coefficients <- function(mode, V) {
  zero <- mode == 0 & diag(V) == 0 & apply(V == 0, 1L, all)
  names(mode)[zero]
}

# The term that coefficient j belongs to: a smooth's label, or the name of a
# parametric coefficient.
coefficient_term <- function(object, name) {
  j <- match(name, names(stats::coef(object)))
  for (sm in object$smooth) {
    if (j >= sm$first.para && j <= sm$last.para) return(sm$label)
  }
  name
}

# A Newton step from coef(object), measured in posterior standard deviations,
# is above this only when the fit is not the mode of the rebuilt posterior:
# converged fits stay below 1e-3, a wrong penalty or likelihood gives steps of
# order one.
gam_mode_tolerance <- 0.01

check_rebuilt_posterior <- function(inp, object) {
  fail <- function(...) {
    stop_arg("mh_gam() could not rebuild the posterior of `object`: ", ..., " Sampling ",
             "it would give draws from the wrong posterior, so it is refused.")
  }
  eta <- exact_rows_product_cpp(inp$X, unname(inp$mode)) + inp$offset
  lp <- as.numeric(object$linear.predictors)
  if (length(lp) == length(eta)) {
    # bam() leaves an offset given through its `offset` argument out of the
    # linear predictor it stores, though it fitted with it.
    gap <- min(max(abs(eta - lp)), max(abs(eta - inp$offset - lp))) / max(1, abs(lp))
    if (!is.finite(gap) || gap > 1e-6) {
      fail("its model matrix and offset do not reproduce the fit's linear predictor ",
           sprintf("(largest relative difference %.3g).", gap))
    }
  }
  ll <- log_posterior_gradient(inp, inp$mode)
  g <- ll$gradient
  sd <- sqrt(diag(inp$V))
  step <- drop(inp$V %*% g) / sd
  if (!is.finite(ll$value) || !all(is.finite(step))) {
    fail("the rebuilt log posterior is not finite at coef(object).")
  }
  worst <- which.max(abs(step))
  if (abs(step[worst]) > gam_mode_tolerance) {
    fail("coef(object) is not the mode of the rebuilt log posterior (a Newton step ",
         sprintf("from it moves %.3g posterior standard deviations", abs(step[worst])),
         ", most at the coefficients of ", coefficient_term(object, names(inp$mode)[worst]),
         ").")
  }
  ratio <- curvature_ratios(inp, object, g, sd)
  off <- abs(log(ratio)) > log(gam_curvature_tolerance)
  if (any(!is.finite(ratio)) || any(off)) {
    j <- which.max(ifelse(is.finite(ratio), abs(log(ratio)), Inf))
    fail("its curvature at coef(object) does not match Vp (along the coefficients of ",
         names(ratio)[j], sprintf(" it is %.3g times what Vp implies).", ratio[j]))
  }
  invisible(step)
}

# The log posterior of the rebuilt model and its gradient. mgcv's families
# with parameters are not the reference evaluator's: their value and
# gradient come from the pieces of the mode search.
log_posterior_gradient <- function(inp, beta) {
  if (extended_family(inp$family)) {
    ops <- local_mode_ops(inp$X, inp$y, inp$S, inp$weights, inp$offset, inp$family,
                          inp$scale, builtin_family(inp$family)$check_theta(inp$theta))
    return(ops$log_post(unname(beta), TRUE))
  }
  penalised_log_posterior(inp$X, inp$S, unname(beta), inp$y, inp$weights, inp$offset,
                          inp$family, inp$scale, inp$theta, gradient = TRUE)
}

# A penalty that is missing or misplaced need not move the mode (when the fit
# lies close to its null space), but it always changes the curvature. The
# ratio of the rebuilt curvature to the one Vp implies, along one direction
# per term, is 1 for canonical links and within a few per cent otherwise
# (mgcv's Vp then uses the expected or observed information, the sampler the
# observed); a wrong penalty puts it off by orders of magnitude.
gam_curvature_tolerance <- 2

# One direction per term: every coefficient of the term moved by its
# posterior sd, with a fixed pattern of signs (no random numbers, so the
# caller's generator is left alone). The curvature along it comes from one
# more gradient, a forward difference with a step of 1e-4 sd.
curvature_ratios <- function(inp, object, g0, sd) {
  terms <- vapply(names(inp$mode), function(nm) coefficient_term(object, nm), "")
  smooth_labels <- vapply(object$smooth, function(sm) sm$label, "")
  terms[!terms %in% smooth_labels] <- "the parametric terms"
  blocks <- split(seq_along(terms), factor(terms, levels = unique(terms)))
  Vinv <- chol2inv(chol(inp$V))
  h <- 1e-4
  vapply(blocks, function(idx) {
    v <- numeric(length(sd))
    v[idx] <- sd[idx] * ifelse(sin(seq_along(idx) * 12.9898) >= 0, 1, -1)
    g1 <- log_posterior_gradient(inp, inp$mode + h * v)$gradient
    -sum(v * (g1 - g0)) / h / sum(v * (Vinv %*% v))
  }, numeric(1))
}

# gamm() fits keep no record of a correlation structure or random effects in
# their `$gam` part, but both change Vp: with independent errors its inverse
# is the expected information of the rebuilt posterior (up to the small scale
# difference between lme's estimate and Vp's).
check_independent_errors <- function(inp, object) {
  eta <- drop(inp$X %*% inp$mode) + inp$offset
  info <- builtin_family(inp$family)$information(eta, inp$y, inp$theta)
  w <- inp$weights * info$expected
  H <- (crossprod(inp$X * sqrt(w)) + inp$S) / inp$scale
  Hv <- solve(inp$V)
  d <- sqrt(diag(H))
  gap <- max(abs(H - Hv) / outer(d, d))
  if (!is.finite(gap) || gap > 0.05) {
    stop_arg("mh_gam() does not support correlated errors: `object` comes from gamm() ",
             "and its Vp is not that of independent observations, as a correlation ",
             "structure (such as corAR1()) or random effects outside its coefficients ",
             "make it. Refit the model without them, or with mgcv::gam().")
  }
}

# Puts the coefficients mgcv fixed at zero back into the result, as constant
# columns, so that the draws keep every name of coef(object) in order.
restore_fixed <- function(res, object, inp) {
  coef_names <- names(stats::coef(object))
  # Sampled smoothing parameters and scale stay after the coefficients.
  all_names <- c(coef_names, setdiff(colnames(res$draws), names(inp$mode)))
  keep <- match(colnames(res$draws), all_names)
  widen <- function(m, names = all_names, at = keep) {
    if (is_sparse_matrix(m)) {
      # The kept columns moved to their places, exactly (each value times 1).
      place <- Matrix::sparseMatrix(i = seq_along(at), j = at, x = 1,
                                    dims = c(length(at), length(names)),
                                    dimnames = list(NULL, names))
      return(m %*% place)
    }
    full <- matrix(0, nrow(m), length(names), dimnames = list(rownames(m), names))
    full[, at] <- m
    full
  }
  res$draws <- widen(res$draws)
  if (!is.null(res$diagnostics)) {
    # the fixed columns are constant: no diagnostics
    d <- matrix(NA_real_, length(all_names), ncol(res$diagnostics),
                dimnames = list(all_names, colnames(res$diagnostics)))
    d[keep, ] <- res$diagnostics
    res$diagnostics <- with_fingerprint(res, d)
  }
  if (!is.null(res$model)) {
    res$model$X <- widen(inp$X, coef_names, match(names(inp$mode), coef_names))
  }
  if (!is.null(res$proposal)) {
    mode <- stats::setNames(numeric(length(all_names)), all_names)
    mode[keep] <- res$proposal$mode
    V <- matrix(0, length(all_names), length(all_names), dimnames = list(all_names, all_names))
    V[keep, keep] <- res$proposal$V
    res$proposal <- list(mode = mode, V = V)
  }
  res
}

# A start given for every coefficient loses those fixed at zero.
drop_fixed_start <- function(start, object, inp) {
  if (!length(inp$fixed)) return(start)
  keep <- !names(stats::coef(object)) %in% inp$fixed
  if (is.matrix(start) && ncol(start) == length(keep)) return(start[, keep, drop = FALSE])
  if (!is.matrix(start) && length(start) == length(keep)) return(start[keep])
  start
}
