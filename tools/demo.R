# A short tour of the compiled routines: likelihood evaluation, a penalised
# poisson regression sampled with the built-in family, and a Student-t
# regression whose log-likelihood is an R function.
library(morvane)
set.seed(42)

n <- 200
X <- cbind(1, matrix(rnorm(n * 2), n, 2, dimnames = list(NULL, c("x1", "x2"))))
colnames(X)[1] <- "(Intercept)"
beta_true <- c(0.5, 0.8, -0.4)
y <- rpois(n, exp(drop(X %*% beta_true)))
w <- rep(1, n)
off <- rep(0, n)

cat("== Log-likelihood and gradient at the true coefficients (poisson)\n")
print(morvane:::sampling_likelihood_cpp(X, beta_true, y, w, off, "poisson", 1, 1, TRUE))

# Ridge penalty on the slopes only; find the posterior mode and its curvature in R.
S <- diag(c(0, 1, 1))
neg_lp <- function(b) {
  -morvane:::sampling_likelihood_cpp(X, b, y, w, off, "poisson", 1, 1, FALSE)$value +
    sum(b * (S %*% b)) / 2
}
neg_grad <- function(b) {
  -morvane:::sampling_likelihood_cpp(X, b, y, w, off, "poisson", 1, 1, TRUE)$gradient +
    drop(S %*% b)
}
fit <- optim(rep(0, 3), neg_lp, neg_grad, method = "BFGS", hessian = TRUE)
mode <- fit$par
R <- chol(solve(fit$hessian))

summarise <- function(title, res, names) {
  cat("\n==", title, "\n")
  tab <- cbind(mean = colMeans(res$bs), sd = apply(res$bs, 2, sd))
  rownames(tab) <- names
  print(round(tab, 4))
  cat(sprintf("t acceptance %.3f, random-walk acceptance %.3f\n", res$accept, res$rw.accept))
}

res <- morvane:::sampling_mh_cpp(X, S, mode, R, mode, y, w, off, "poisson", 1, 1,
                                 2000L, 200L, 1L, 5, 0.5)
summarise("Poisson ridge regression, 2000 draws", res, colnames(X))

# Student-t regression with 4 degrees of freedom and unit scale: the
# log-likelihood is an R function, and the same ridge penalty applies.
yt <- drop(X %*% beta_true) + rt(n, df = 4)
t_loglik <- function(b) {
  r <- yt - drop(X %*% b)
  sum(dt(r, df = 4, log = TRUE))
}
fit_t <- optim(rep(0, 3), function(b) -t_loglik(b) + sum(b * (S %*% b)) / 2,
               method = "BFGS", hessian = TRUE)
R_t <- chol(solve(fit_t$hessian))
res_t <- morvane:::sampling_mh_family_cpp(S, fit_t$par, R_t, fit_t$par, 1, 2000L, 200L, 1L,
                                          5, 0.5, t_loglik)
summarise("Student-t regression (R log-likelihood), 2000 draws", res_t, colnames(X))
