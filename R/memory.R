# Refusing a run whose draws cannot fit in memory, before anything is
# allocated or sampled. Without it a call such as n_draws = 2^31 - 1 runs for
# minutes and then fails to allocate (or drives the machine into swap).

# Bytes a run needs beyond its inputs: the draws (8 bytes per number), held
# twice while each chain's segments and then the chains are joined into one
# matrix, plus the few vectors of length n that each chain keeps (the linear
# predictors and the family's terms of the proposals it evaluates). With
# `walk` the built-in sampler's random walk also keeps the linear predictors
# of a batch: at most as much as the model matrix (n x p), or 64 MB, and
# never more than 65 columns of n.
# `node_kept` is what the walk keeps on the shard nodes of this machine,
# once for the run (one walk serves every chain there).
# A sparse X with `nnz` stored entries is never made dense: each chain's
# calls copy it once by rows (12 bytes per entry and 8 per row). Its walk
# keeps as many linear predictors as a dense X of the same n and p would,
# so that both make the same choice and the same draws; that is still at
# most 65 columns of n.
run_memory_bytes <- function(n_draws, chains, p, n = 0, walk = FALSE, node_kept = 0,
                             nnz = 0) {
  draws <- 8 * as.double(n_draws) * chains * p
  n <- as.double(n)
  kept <- if (walk) min(65 * 8 * n, max(8 * n * p, 2^26)) else 0
  rows <- if (nnz > 0) 12 * as.double(nnz) + 8 * (n + 1) else 0
  2 * draws + (5 * 8 * n + kept + rows) * chains + node_kept
}

# The linear predictors that the walk of a sharded run keeps on its nodes
# that run on this machine: `walk_batch` pairs and the state's column over
# each one's rows. Nodes elsewhere take their memory from their own host.
shard_kept_bytes <- function(sh, walk_batch) {
  if (walk_batch < 1L) return(0)
  here <- Sys.info()[["nodename"]]
  rows <- vapply(sh$nodes, function(nd) if (identical(nd$host, here)) as.double(nd$n) else 0,
                 numeric(1))
  8 * sum(rows) * (2 * walk_batch + 1)
}

# What the machine can give a run: `options(morvane.memory_limit = bytes)`
# when set (Inf switches the check off), else the memory the kernel reports
# as available (MemAvailable in /proc/meminfo, which counts the page cache
# that can be reclaimed); NA where neither is known.
available_memory_bytes <- function() {
  limit <- getOption("morvane.memory_limit")
  if (!is.null(limit)) {
    if (!is_num(limit) || length(limit) != 1L || is.na(limit) || limit <= 0) {
      stop_arg("`options(morvane.memory_limit)` must be a positive number of bytes (or ",
               "Inf), not ", describe_value(limit), ".")
    }
    return(as.double(limit))
  }
  info <- tryCatch(suppressWarnings(readLines("/proc/meminfo", n = 10L)),
                   error = function(e) character())
  line <- grep("^MemAvailable:", info, value = TRUE)
  if (!length(line)) return(NA_real_)
  kb <- suppressWarnings(as.numeric(sub("^MemAvailable:\\s*([0-9]+).*$", "\\1", line[1L])))
  if (is.na(kb)) NA_real_ else kb * 1024
}

# Bytes as a reader takes them in, for the memory messages and the shards'
# handle: three significant digits and a unit of powers of 1000.
format_bytes <- function(b) {
  units <- c("B", "kB", "MB", "GB", "TB")
  k <- if (b > 0) min(length(units), floor(log(b, 1000)) + 1L) else 1L
  sprintf("%.3g %s", b / 1000^(k - 1L), units[k])
}

check_run_memory <- function(n_draws, chains, p, n = 0, walk = FALSE, node_kept = 0,
                             nnz = 0) {
  need <- run_memory_bytes(n_draws, chains, p, n, walk, node_kept, nnz)
  have <- available_memory_bytes()
  if (is.na(have) || need <= have) return(invisible(need))
  stop_arg("The draws of this run would not fit in memory: ", n_draws, " draws x ", chains,
           " chain", if (chains > 1L) "s", " x ", p, " parameters need about ",
           format_bytes(need), " (", format_bytes(8 * as.double(n_draws) * chains * p),
           " of draws, held twice while they are joined",
           if (walk) {
             paste0(", and up to ", format_bytes(run_memory_bytes(0, 1, p, n, TRUE) -
                                                   run_memory_bytes(0, 1, p, n, FALSE)),
                    " per chain of linear predictors kept by the random walk")
           },
           if (nnz > 0) {
             paste0(", and ", format_bytes(12 * as.double(nnz) + 8 * (as.double(n) + 1)),
                    " per chain for the sparse model matrix's copy by rows")
           },
           if (node_kept > 0) {
             paste0(", and ", format_bytes(node_kept), " of linear predictors that the ",
                    "random walk keeps on the shard nodes of this machine")
           },
           "), but ", format_bytes(have),
           if (is.null(getOption("morvane.memory_limit"))) " of memory is available" else
             " is the limit set by options(morvane.memory_limit)",
           ". Store fewer draws (a smaller `n_draws`, or `thin` to keep every k-th), ",
           "or set options(morvane.memory_limit = <bytes>) to override the check.")
}
