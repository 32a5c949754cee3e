// Limits shared by the compiled routines and, through sampling_limits_cpp(), by the R side.
#pragma once

namespace morvane {
constexpr int max_threads = 1024;
constexpr int max_batch = 1024;
constexpr int default_batch = 32;
constexpr long min_threaded_predictors = 65536;
// The random walk by kept predictors rebuilds the state's predictor before
// every iteration that follows a multiple of this many (sampler.h); a run
// cut into segments of multiples of it rebuilds at the same iterations.
constexpr long walk_rebuild_interval = 256;
}
