# A short tour of morvane on data that ship with R: a formula model with its
# sigma sampled, as rstanarm's stan_glm() would fit it; posterior draws for a
# negative binomial GAM of the Fiji earthquake data (two chains on two cores,
# with R-hat and effective sample sizes), the posterior of one of its smooths,
# a posterior predictive check and PSIS-LOO, likelihood evaluation, and a
# Student-t regression whose log-likelihood is an R function.
suppressPackageStartupMessages({
  library(morvane)
  library(mgcv)
})
set.seed(42)

cat("== Gaussian regression of fuel economy, sigma sampled too (datasets::mtcars)\n")
car <- mh_glm(mpg ~ wt + factor(cyl), data = mtcars)
print(car)
print(summary(car))

cat("\n== Negative binomial GAM: stations reporting each earthquake (datasets::quakes)\n")
fit <- gam(stations ~ s(mag) + s(depth) + te(lat, long), family = nb(), data = quakes,
           method = "REML")
draws <- mh_gam(fit, n_draws = 2000, burnin = 500, chains = 2, cores = 2)
# Rank-normalised split R-hat, bulk and tail effective sample sizes and the
# Monte Carlo error of the mean; the smooth of depth's coefficients only.
print(summary(draws, pars = c("(Intercept)", "^s\\(depth\\)")))

cat("\n== Posterior of the smooth of magnitude, s(mag), at five magnitudes\n")
grid <- data.frame(mag = c(4, 4.5, 5, 5.5, 6), depth = median(quakes$depth),
                   lat = median(quakes$lat), long = median(quakes$long))
Xp <- predict(fit, grid, type = "lpmatrix")
sm <- fit$smooth[[1]]
cols <- sm$first.para:sm$last.para
f <- Xp[, cols] %*% t(as.matrix(draws)[, cols]) # one column per draw
print(round(cbind(mag = grid$mag, mean = rowMeans(f), sd = apply(f, 1, sd),
                  lower = apply(f, 1, quantile, 0.025), upper = apply(f, 1, quantile, 0.975),
                  mgcv_fit = predict(fit, grid, type = "terms")[, "s(mag)"]), 3))

if (requireNamespace("rstantools", quietly = TRUE) && requireNamespace("loo", quietly = TRUE)) {
  cat("\n== Posterior predictive check and leave-one-out cross-validation\n")
  yrep <- rstantools::posterior_predict(draws)
  cat(sprintf("observed mean %.2f, sd %.2f; replicated mean %.2f, sd %.2f (medians over draws)\n",
              mean(quakes$stations), sd(quakes$stations), median(rowMeans(yrep)),
              median(apply(yrep, 1, sd))))
  ll <- rstantools::log_lik(draws)
  print(loo::loo(ll, r_eff = loo::relative_eff(exp(ll), chain_id = draws$chain)))
}

cat("\n== Log-likelihood and gradient of the log posterior at the fitted coefficients\n")
inp <- mh_gam_inputs(fit)
ll <- family_loglik(inp$X, coef(fit), inp$y, inp$family, inp$weights, inp$offset,
                    inp$scale, inp$theta)
grad <- ll$gradient - drop(inp$S %*% coef(fit)) / inp$scale
cat(sprintf("theta %.3f, log-likelihood %.3f, largest |gradient| %.2e (the fit is the mode)\n",
            inp$theta, ll$value, max(abs(grad))))

cat("\n== Student-t regression of stack loss, log-likelihood written in R (datasets::stackloss)\n")
X <- model.matrix(stack.loss ~ Air.Flow + Water.Temp + Acid.Conc., data = stackloss)
y <- stackloss$stack.loss
# Coefficients and the log of the residual scale, with 4 degrees of freedom.
t_loglik <- function(par, X, y) {
  sigma <- exp(par[ncol(X) + 1])
  sum(dt((y - drop(X %*% par[seq_len(ncol(X))])) / sigma, df = 4, log = TRUE)) -
    length(y) * log(sigma)
}
ls_fit <- lm.fit(X, y)
start <- c(ls_fit$coefficients, log_sigma = log(sd(ls_fit$residuals)))
# The proposal is found by optim() from `init`; the heavy-tailed likelihood
# is a case for the random walk (rw_scale = NULL: 2.38^2 / p).
draws_t <- mh_sample_loglik(t_loglik, X = X, y = y, init = start, n_draws = 4000,
                            chains = 2, rw_scale = NULL)
print(summary(draws_t))
