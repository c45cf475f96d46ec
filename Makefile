# The two set-up commands of a fresh machine are `make run` and `make test`.
.PHONY: run test bench build deps clean

run:
	./scripts/run.sh

test:
	./scripts/test.sh

bench:
	./scripts/bench.sh

build:
	./scripts/build.sh

deps:
	./scripts/install-deps.sh --test

clean:
	rm -rf build
