# Set-up and development commands; see README.md.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test test-clang check asan valgrind gctorture

deps:
	$(RSCRIPT) tools/install-deps.R

# --preclean: the objects of an earlier build are not remade when only a
# header they include has changed, and mixing them with new ones can crash.
install: deps
	$(R) CMD INSTALL --preclean .

demo: install
	$(RSCRIPT) tools/demo.R

test: deps
	$(RSCRIPT) tools/run-tests.R .

# The test suite against a build with clang++ instead of R's configured
# compiler (installs Debian's clang when missing).
test-clang: deps
	R="$(R)" RSCRIPT="$(RSCRIPT)" sh tools/clang.sh .

# R CMD build, then R CMD check --as-cran --no-manual on the tarball: fails on
# any ERROR or WARNING.
check: deps
	R="$(R)" sh tools/check.sh .

# The test suite against a build with AddressSanitizer and UBSan.
asan: deps
	R="$(R)" RSCRIPT="$(RSCRIPT)" sh tools/asan.sh .

# The test suite under valgrind's memcheck.
valgrind: deps
	R="$(R)" sh tools/valgrind.sh .

# Each routine's normal and error paths under gctorture(TRUE) (slow).
gctorture: deps
	$(RSCRIPT) tools/gctorture.R .
