# Running one or several chains: stream seeding, dispatch to the compiled
# samplers in this process, on forked processes or on a cluster, and the
# assembly of the "morvane_mh" result.

# One chain of `job` from `start`, with whatever random-number state is current.
run_chain <- function(job, start, ctl) {
  if (identical(job$kind, "family")) {
    sampling_mh_cpp(job$X, job$S, job$mode, job$R, start, job$y, job$weights, job$offset,
                    job$family, job$scale, job$theta, ctl$n_draws, ctl$burnin, ctl$thin,
                    ctl$df, ctl$rw_scale)
  } else {
    sampling_mh_family_cpp(job$S, job$mode, job$R, start, job$scale, ctl$n_draws,
                           ctl$burnin, ctl$thin, ctl$df, ctl$rw_scale,
                           bind_loglik(job$loglik, job$dots))
  }
}

# Chain `k` on its own L'Ecuyer-CMRG stream. Runs in this process or on a
# worker; the caller of run_chains() restores its own generator afterwards.
run_chain_on_stream <- function(k, job, starts, seeds, ctl) {
  assign(".Random.seed", seeds[[k]], envir = globalenv())
  run_chain(job, starts[[k]], ctl)
}

# One stream seed per chain, derived from a seed drawn from the caller's
# stream. The caller's generator is left as it was after that one draw.
chain_seeds <- function(chains) {
  seed <- sample.int(.Machine$integer.max, 1L)
  saved <- get(".Random.seed", envir = globalenv())
  on.exit(restore_seed(saved))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  s <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", chains)
  for (k in seq_len(chains)) {
    s <- parallel::nextRNGStream(s)
    seeds[[k]] <- s
  }
  seeds
}

restore_seed <- function(saved) {
  assign(".Random.seed", saved, envir = globalenv())
  RNGkind() # makes the generator read back the restored state and kind
  invisible(NULL)
}

run_chains <- function(job, starts, ctl, names, settings, call, extra = list()) {
  chains <- ctl$chains
  seeds <- NULL
  if (chains == 1L) {
    res <- list(run_chain(job, starts[[1L]], ctl))
  } else {
    seeds <- chain_seeds(chains)
    saved <- get(".Random.seed", envir = globalenv())
    on.exit(restore_seed(saved))
    res <- dispatch_chains(job, starts, seeds, ctl)
  }
  check_mixing(new_morvane_mh(res, names, c(settings, ctl[c("n_draws", "burnin", "thin", "df",
                                                "rw_scale", "chains")],
                               list(seeds = seeds)), call, extra))
}

dispatch_chains <- function(job, starts, seeds, ctl) {
  chains <- ctl$chains
  idx <- seq_len(chains)
  if (!is.null(ctl$cl)) {
    return(on_cluster(ctl$cl, idx, job, starts, seeds, ctl))
  }
  cores <- min(ctl$cores, chains)
  if (cores == 1L) {
    return(lapply(idx, run_chain_on_stream, job = job, starts = starts, seeds = seeds,
                  ctl = ctl))
  }
  if (.Platform$OS.type == "windows") {
    cl <- parallel::makePSOCKcluster(cores)
    on.exit(parallel::stopCluster(cl))
    return(on_cluster(cl, idx, job, starts, seeds, ctl))
  }
  # A failed chain is reported as an error below; mclapply's own warning
  # about it would only repeat that.
  res <- suppressWarnings(
    parallel::mclapply(idx, run_chain_on_stream, job = job, starts = starts,
                       seeds = seeds, ctl = ctl, mc.cores = cores,
                       mc.set.seed = FALSE, mc.preschedule = FALSE))
  failed <- vapply(res, function(r) inherits(r, "try-error") || is.null(r), logical(1))
  if (any(failed)) {
    first <- res[[which(failed)[1L]]]
    msg <- if (inherits(first, "try-error")) {
      conditionMessage(attr(first, "condition"))
    } else {
      "the forked process ended without a result"
    }
    stop(sprintf("Chain %d failed: %s", which(failed)[1L], msg), call. = FALSE)
  }
  res
}

on_cluster <- function(cl, idx, job, starts, seeds, ctl) {
  ok <- unlist(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE))
  if (!all(ok)) {
    stop_arg("morvane is not installed where the workers of `cl` look for packages; ",
             "install it there or set the workers' library paths.")
  }
  ctl$cl <- NULL
  if (identical(job$kind, "loglik")) job$loglik <- ship_closure(job$loglik)
  parallel::clusterApply(cl, idx, run_chain_on_stream, job = job, starts = starts,
                         seeds = seeds, ctl = ctl)
}

# A copy of `fn` that carries the objects of the global environment it refers
# to by name, so that it runs on a worker process that does not have them.
# Functions found that way get the same treatment.
ship_closure <- function(fn, seen = character()) {
  env <- environment(fn)
  if (is.primitive(fn) || is.null(env)) return(fn)
  used <- unique(c(all.names(body(fn)), unlist(lapply(formals(fn), all.names))))
  found <- list()
  for (nm in used) {
    e <- env
    while (!identical(e, emptyenv()) && !exists(nm, envir = e, inherits = FALSE)) {
      e <- parent.env(e)
    }
    if (identical(e, globalenv())) found[[nm]] <- get(nm, envir = e)
  }
  if (!length(found)) return(fn)
  global_fns <- names(found)[vapply(found, function(f) {
    is.function(f) && identical(environment(f), globalenv())
  }, logical(1))]
  for (nm in setdiff(global_fns, seen)) {
    found[[nm]] <- ship_closure(found[[nm]], c(seen, global_fns))
  }
  environment(fn) <- list2env(found, parent = env)
  fn
}
