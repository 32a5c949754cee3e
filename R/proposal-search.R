# The search for the mode of a built-in family (penalised Newton steps, see
# family_mode()) written over "pieces": exact partial sums over some of the
# rows, which are merged and rounded once. Wherever the rows are, in this
# process or spread over the nodes of a cluster, and however they are split,
# every sum the search reads is then the same double, so the mode and V are
# too. A piece is formed by mode_piece() over one set of rows; the search
# gets the merged values through the `ops` of mode_ops().

# One set of rows' part of what the search asks for:
#   "start": the weighted cross-product and the right-hand side of the
#            first (least-squares) step, at the family's starting predictor;
#   "value": the log-likelihood and, with `kind` TRUE, its gradient at beta;
#   "info":  the weighted cross-product X' W X with the information `kind`
#            ("observed" or "expected") at beta, or that W is not finite;
#   "edge":  whether beta's fitted means reach the family's boundary.
# Every product of a row is formed the same wherever the row lies. The
# cross-product G comes as packed exact-sum states, a few doubles per entry
# of its upper triangle; with `whole` TRUE the rows are all there are, and
# it comes rounded, as the full p x p matrix.
mode_piece <- function(d, what, beta, kind, family, scale, theta, whole = FALSE) {
  rec <- builtin_family(family)
  linear <- function() exact_rows_product_cpp(d$X, beta) + d$offset
  gram <- function(w) if (whole) exact_gram_cpp(d$X, w) else exact_cross_packed_cpp(d$X, w)
  switch(what,
    start = {
      eta <- rec$start_eta(d$y, d$weights)
      info <- rec$information(eta, d$y, theta)
      w <- d$weights * info$expected / scale
      score <- rec$score(eta, d$y, theta)
      z <- eta - d$offset + score / info$expected
      list(G = gram(w), b = exact_cross_states_cpp(d$X, w * z, NULL))
    },
    value = {
      eta <- exact_rows_product_cpp(d$X, beta)
      sc <- shard_score_cpp(d$X, eta, beta, d$y, d$weights, d$offset, family, scale,
                            theta_arg(theta))
      list(value = sc$value,
           gradient = if (isTRUE(kind)) exact_cross_states_cpp(d$X, sc$score, NULL))
    },
    info = {
      w <- d$weights * rec$information(linear(), d$y, theta)[[kind]] / scale
      finite <- all(is.finite(w))
      list(finite = finite, G = if (finite) gram(w))
    },
    edge = {
      edge <- rec$edge
      list(reached = !is.null(edge) && length(d$y) > 0L &&
             isTRUE(edge$reached(linear()[d$weights > 0])))
    })
}

# The merged values the search needs, from `pieces(what, beta, kind)`, which
# returns a list of mode_piece() results, one per set of rows.
mode_ops <- function(pieces, p, S, scale) {
  merged <- function(parts, name, count) {
    merge_states_cpp(lapply(parts, `[[`, name), count)
  }
  # A single piece over all the rows has its G rounded already, as a p x p
  # matrix; packed states are a vector.
  gram <- function(parts) {
    if (length(parts) == 1L && is.matrix(parts[[1L]]$G)) return(parts[[1L]]$G)
    merge_packed_gram_cpp(lapply(parts, `[[`, "G"), p)
  }
  list(
    start = function() {
      parts <- pieces("start", NULL, NULL)
      list(H = gram(parts) + S / scale, b = merged(parts, "b", p))
    },
    log_post = function(beta, gradient) {
      parts <- pieces("value", beta, gradient)
      ll <- merged(parts, "value", 1L)
      if (!is.finite(ll)) ll <- -Inf
      Sb <- drop(S %*% beta)
      res <- list(value = ll - sum(beta * Sb) / (2 * scale), gradient = NULL)
      if (gradient) res$gradient <- merged(parts, "gradient", p) - Sb / scale
      res
    },
    information = function(beta, kind) {
      parts <- pieces("info", beta, kind)
      if (!all(vapply(parts, function(x) isTRUE(x$finite), logical(1)))) return(NULL)
      gram(parts) + S / scale
    },
    edge = function(beta) {
      any(vapply(pieces("edge", beta, NULL), function(x) isTRUE(x$reached), logical(1)))
    },
    scale = scale)
}

# The ops over rows held in this process, as one piece.
local_mode_ops <- function(X, y, S, weights, offset, family, scale, theta) {
  d <- list(X = X, y = y, weights = weights, offset = offset)
  mode_ops(function(what, beta, kind) {
    list(mode_piece(d, what, beta, kind, family, scale, theta, whole = TRUE))
  }, ncol(X), S, scale)
}

# The search of family_mode() over `ops`: the same steps, tests and
# messages, with every sum over the rows exact. Each step solves with the
# merged information only (newton_factor(), which for a wide model may
# split off the penalty), so the steps too are the same wherever the rows
# are. `covariance` FALSE leaves V out, for a search whose mode is only a
# start.
mode_search <- function(ops, p, S, family, tol = 1e-10, max_iter = 200L,
                        covariance = TRUE) {
  penalised <- any(S != 0)
  base <- if (p >= wide_p && is.matrix(S)) sparse_upper(S / ops$scale)
  st <- ops$start()
  f <- newton_factor(st$H, base = base)
  if (is.null(f)) {
    stop_not_concave("at the starting point of the search for its mode", penalised)
  }
  beta <- f$solve(st$b)
  cur <- ops$log_post(beta, TRUE)
  if (!is.finite(cur$value)) {
    beta <- rep(0, p)
    cur <- ops$log_post(beta, TRUE)
  }
  if (!is.finite(cur$value)) {
    stop_arg("The search for the posterior mode found no starting point at which the ",
             "log posterior is finite; give `mode` and `V`.")
  }
  edge_stop <- function(beta) {
    if (ops$edge(beta)) stop_edge(family, penalised)
  }
  converged <- FALSE
  why <- NULL
  decrement <- NA_real_
  for (iter in seq_len(max_iter)) {
    step <- NULL
    f <- NULL
    for (kind in c("observed", "expected")) {
      H <- ops$information(beta, kind)
      f <- if (!is.null(H)) newton_factor(H, base = base)
      if (is.null(f)) next
      # An information the structure did not fit once (the data's part of
      # too high a rank) is not tried for it again.
      if (!f$structured) base <- NULL
      step <- f$solve(cur$gradient)
      decrement <- sum(step * cur$gradient)
      if (!is.finite(decrement) || decrement < 0) {
        step <- NULL
        next
      }
      if (decrement < tol && max(abs(step)) <= 1e-6 * max(1, abs(beta))) {
        converged <- TRUE
        break
      }
      trial <- armijo_step(ops$log_post, beta, cur, step, decrement)
      if (!is.null(trial)) break
      step <- NULL
    }
    if (converged) {
      beta <- beta + step
      break
    }
    if (is.null(step)) {
      if (is.null(f)) {
        edge_stop(beta)
        stop_not_concave("during the search for its mode", penalised)
      }
      if (is.finite(decrement) && decrement < 1e-6 * (1 + abs(cur$value))) {
        converged <- TRUE
      } else {
        why <- sprintf(paste0(
          "after %d iterations no step along the Newton direction raised the log ",
          "posterior (%.6g), although its quadratic model promised a gain of %.3g"),
          iter, cur$value, decrement / 2)
      }
      break
    }
    beta <- trial$beta
    cur <- trial$value
  }
  if (!converged || !all(is.finite(beta))) {
    if (all(is.finite(beta))) edge_stop(beta)
    if (is.null(why)) {
      why <- if (!all(is.finite(beta))) {
        "the coefficients became infinite"
      } else {
        sprintf(paste0("it did not converge in %d iterations (the last Newton decrement ",
                       "was %.3g, the largest coefficient %.3g)"),
                max_iter, decrement, max(abs(beta)))
      }
    }
    stop_arg("The search for the posterior mode (penalised Newton steps with a line ",
             "search) failed: ", why, if (!penalised) {
               paste0("; the model may have no finite mode (for instance a binomial ",
                      "model whose classes a combination of columns separates)")
             }, ". Give `mode` and `V`", if (!penalised) ", or add a penalty `S`", ".")
  }
  edge_stop(beta)
  list(mode = beta, V = if (covariance) covariance_from_ops(ops, beta, "at its mode", penalised))
}

# The message of check_finite_mode(), for a boundary found by ops$edge().
stop_edge <- function(family, penalised) {
  edge <- builtin_family(family)$edge
  stop_arg("The search for the posterior mode ran to fitted ", edge$what,
           ": the log posterior has no finite mode (for instance a binomial model ",
           "whose classes a combination of columns separates). Give `mode` and `V`",
           if (penalised) ", or a stronger penalty `S`." else ", or add a penalty `S`.")
}

# The inverse of the negative Hessian of the log posterior at `beta`: a
# sparse factor's where the information has one, else the dense factor's.
covariance_from_ops <- function(ops, beta, where, penalised) {
  H <- ops$information(beta, "observed")
  f <- if (!is.null(H)) newton_factor(H)
  V <- if (!is.null(f)) f$inverse()
  if (is.null(V)) stop_not_concave(where, penalised)
  V
}
