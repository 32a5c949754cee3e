# The data of the comparisons against a reference build
# (compare-glm-ref.R, compare-pipeline-ref.R), which source this file in
# their child processes: 300 rows of every family's response over two
# covariates and a factor, with weights, from seed 5.
set.seed(5)
n <- 300
x1 <- rnorm(n); x2 <- runif(n); g <- factor(sample(letters[1:3], n, TRUE))
w <- sample(c(1, 2, 0.5), n, TRUE)
eta <- 0.3 + 0.4 * x1 - 0.2 * x2 + c(0, 0.3, -0.2)[g]
d <- data.frame(x1, x2, g, w,
                yg = eta + rnorm(n), yp = rpois(n, exp(eta)),
                yb = rbinom(n, 1, plogis(eta)), ygam = rgamma(n, 4, 4 / exp(eta)),
                ynb = rnbinom(n, size = 2, mu = exp(eta)))
