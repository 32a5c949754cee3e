# Fixtures for the mgcv adapter: a table of fits of gam_data()
# (helper-models.R) that between them use every smooth class mgcv ships and
# every way it builds a penalty, fitted by gam() and bam(). Each case is a
# function so that nothing is fitted unless mgcv is there and a test asks
# for it.

# Six regions on a ring, each the neighbour of the next.
# The rows whose covariate the na.exclude case leaves missing.
gam_na_rows <- c(3L, 50L, 120L)

gam_ring <- function() {
  nb <- lapply(1:6, function(i) c((i + 4) %% 6 + 1, i %% 6 + 1))
  names(nb) <- paste0("r", 1:6)
  nb
}

gam_cases <- function(d) {
  gam <- mgcv::gam
  bam <- mgcv::bam
  ring <- gam_ring()
  dna <- d
  dna$x1[gam_na_rows] <- NA
  # canonical: whether the link is canonical, so that the curvature of the
  # posterior is the fit's observed information and equals solve(Vp);
  # refused: a fit that mh_gam() must not sample.
  list(
    tp_cr_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ s(x0) + s(x1, bs = "cr"), weights = w, data = d, method = "REML")),
    ts_cs_poisson = list(canonical = TRUE, fit = function() gam(
      yp ~ s(x0, bs = "ts") + s(x1, bs = "cs") + offset(off), family = poisson, data = d,
      method = "REML")),
    cc_ps_cp_binomial = list(canonical = TRUE, fit = function() gam(
      cbind(succ, 5 - succ) ~ s(x0, bs = "cc") + s(x1, bs = "ps") + s(x2, bs = "cp"),
      family = binomial, data = d, method = "REML")),
    ad_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ s(x0, bs = "ad", k = 20), data = d, method = "REML")),
    re_fs_poisson = list(canonical = TRUE, fit = function() gam(
      yp ~ s(fac, bs = "re") + s(x0, fac, bs = "fs", k = 5), offset = off,
      family = poisson, data = d, method = "REML")),
    gp_ds_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ s(x0, bs = "gp", k = 8) + s(x1, x2, bs = "ds", k = 12), data = d,
      method = "REML")),
    mrf_sz_poisson = list(canonical = TRUE, fit = function() gam(
      yp ~ s(region, bs = "mrf", xt = list(nb = ring)) + s(x0, k = 5) +
        s(fac, x0, bs = "sz", k = 5),
      offset = off, family = poisson, data = d, method = "REML")),
    te_ti_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ te(x0, x1, k = c(4, 4)) + ti(x1, x2, k = c(4, 4)), data = d, method = "REML")),
    t2_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ t2(x0, x1, k = c(4, 4)), data = d, method = "REML")),
    t2_full_poisson = list(canonical = TRUE, fit = function() gam(
      yp ~ t2(x0, x1, k = c(4, 4), full = TRUE) + offset(off), family = poisson, data = d,
      method = "REML")),
    t2_gamma = list(canonical = FALSE, fit = function() gam(
      ygam ~ t2(x0, x1, k = c(4, 4)), family = Gamma(link = "log"), data = d,
      method = "REML")),
    # mgcv's own predictions of this fit differ from its fitted values, so no
    # model matrix reproduces it: mh_gam() must refuse it.
    t2_no_intercept_gaussian = list(canonical = TRUE, refused = TRUE, fit = function() gam(
      yg ~ t2(x0, x1, k = c(4, 4)) - 1, data = d, method = "REML")),
    by_numeric_factor_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ fac + s(x0, by = fac, k = 6) + s(x1, by = x2, k = 6), data = d, method = "REML")),
    id_binomial_factor = list(canonical = TRUE, fit = function() gam(
      yb ~ s(x0, id = 1) + s(x1, id = 1), family = binomial, data = d, method = "REML")),
    select_binomial_proportion = list(canonical = TRUE, fit = function() gam(
      succ / 5 ~ s(x0) + s(x1), weights = rep(5, nrow(d)), family = binomial, data = d,
      select = TRUE, method = "REML")),
    parapen_fixed_sp_nb = list(canonical = FALSE, fit = function() gam(
      ynb ~ s(x0) + s(x1, sp = 0.5) + x2, family = mgcv::nb(), data = d,
      paraPen = list(x2 = list(diag(1))), method = "REML")),
    fx_negbin = list(canonical = FALSE, fit = function() gam(
      ynb ~ s(x0, k = 6, fx = TRUE) + s(x1, k = 6), family = mgcv::negbin(3), data = d)),
    gcv_poisson = list(canonical = TRUE, fit = function() gam(
      yp ~ s(x0) + s(x1) + offset(off), family = poisson, data = d)),
    gamma_log = list(canonical = FALSE, fit = function() gam(
      ygam ~ s(x0) + te(x1, x2, k = c(4, 4)), family = Gamma(link = "log"), data = d,
      method = "REML")),
    na_exclude_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ s(x0) + s(x1), data = dna, na.action = na.exclude, method = "REML")),
    aliased_gaussian = list(canonical = TRUE, fit = function() gam(
      yg ~ x1 + x1b + s(x0), data = d, method = "REML")),
    bam_gaussian = list(canonical = TRUE, fit = function() bam(
      yg ~ s(x0) + te(x1, x2, k = c(4, 4)), weights = w, data = d)),
    bam_t2_poisson = list(canonical = TRUE, fit = function() bam(
      yp ~ t2(x0, x1, k = c(4, 4)) + s(x2), offset = off, family = poisson, data = d)),
    bam_discrete_binomial = list(canonical = TRUE, fit = function() bam(
      cbind(succ, 5 - succ) ~ s(x0) + s(x1) + s(fac, bs = "re"), family = binomial,
      data = d, discrete = TRUE)),
    bam_discrete_gamma = list(canonical = FALSE, fit = function() bam(
      ygam ~ s(x0) + te(x1, x2, k = c(4, 4)), family = Gamma(link = "log"), data = d,
      discrete = TRUE)),
    bam_discrete_nb = list(canonical = FALSE, fit = function() bam(
      ynb ~ s(x0) + s(x1), family = mgcv::nb(), data = d, discrete = TRUE)),
    gamm_independent_gaussian = list(canonical = TRUE, fit = function() mgcv::gamm(
      yg ~ s(x0, k = 6), data = d)$gam)
  )
}

# The gradient of the rebuilt log posterior, from the package's own
# likelihood.
gam_lp_gradient <- function(inp, beta) {
  family_loglik(inp$X, beta, inp$y, inp$family, inp$weights, inp$offset, inp$scale,
                inp$theta)$gradient - drop(inp$S %*% beta) / inp$scale
}

# Its Hessian by central differences of the gradient.
gam_lp_hessian <- function(inp, beta, h = 1e-5) {
  p <- length(beta)
  H <- vapply(seq_len(p), function(j) {
    e <- replace(numeric(p), j, h)
    (gam_lp_gradient(inp, beta + e) - gam_lp_gradient(inp, beta - e)) / (2 * h)
  }, numeric(p))
  (H + t(H)) / 2
}
