# The "morvane_mh" result object.
#
# Elements: `draws` (the stored states, chains stacked, chain 1 first, one
# named column per coefficient), `chain` (the chain of each row), `accept`
# and `rw_accept` (per chain), `settings`, `call`, and optionally
# * `model`: for a built-in family, list(X, y, weights, offset, family,
#   scale, theta), the data the chain used (X shared with the caller's
#   object, never copied), with the fixed scale and theta (a sampled scale
#   is NA here and a sampled theta NULL, as is the theta of a family without
#   one: draw_scale_theta() gives both per draw);
# * `gam`: the mgcv fit, for results of mh_gam();
# * `proposal`: list(mode, V), the t proposal's centre and covariance;
# * `incomplete`: TRUE when the run was cut short and holds fewer draws.
# `extra` holds the optional elements by name. Every result also holds
# `diagnostics`, the R-hat, effective sizes and Monte Carlo standard error
# of every column of `draws` (see mixing_diagnostics()), computed here on up
# to `threads` threads.
new_morvane_mh <- function(res, names, settings, call, extra = list(), threads = 1L) {
  draws <- if (length(res) == 1L) res[[1L]]$bs else do.call(rbind, lapply(res, `[[`, "bs"))
  colnames(draws) <- names
  x <- structure(c(list(
    draws = draws,
    chain = rep(seq_along(res), each = settings$n_draws),
    accept = vapply(res, function(r) r$accept, numeric(1)),
    rw_accept = vapply(res, function(r) r$rw.accept, numeric(1)),
    settings = settings,
    call = call
  ), extra), class = "morvane_mh")
  x$diagnostics <- result_diagnostics(x, threads)
  x
}
