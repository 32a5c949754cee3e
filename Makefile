# Set-up and development commands; see README.md.
R ?= R
RSCRIPT ?= Rscript

.PHONY: deps install demo test

deps:
	$(RSCRIPT) tools/install-deps.R

install: deps
	$(R) CMD INSTALL .

demo: install
	$(RSCRIPT) tools/demo.R

test: deps
	$(RSCRIPT) tools/run-tests.R .
