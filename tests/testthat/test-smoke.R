test_that("the likelihood routine is callable", {
  res <- morvane:::sampling_likelihood_cpp(matrix(1, 1, 1), 0, 1, 1, 0, "gaussian", 1, 1, TRUE)
  expect_identical(res, list(value = -0.5, gradient = 1))
})
