// Limits shared by the compiled routines and, through sampling_limits_cpp(), by the R side.
#pragma once

namespace morvane {
constexpr int max_threads = 1024;
constexpr int max_batch = 1024;
constexpr int default_batch = 32;
constexpr long min_threaded_predictors = 65536;
}
