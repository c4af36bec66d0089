# The two commands of this repository. Both install what is missing, configure and build first.
.PHONY: run test

run:
	@scripts/setup.sh
	@scripts/run.sh

test:
	@scripts/setup.sh
	@scripts/test.sh
