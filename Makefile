# The two commands of the README:
#   make run   - install packages, build the run build, set up ./var, start the server
#   make test  - install packages, build the test build, run every test
# build-test / build-run only build.

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test deps build-test build-run clean

deps:
	@scripts/deps

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_GEN) -DZUVA_CONFIG=test

build/run/build.ninja:
	cmake -S . -B build/run $(CMAKE_GEN) -DZUVA_CONFIG=run

build-test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)

build-run: deps build/run/build.ninja
	cmake --build build/run -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: build-run
	scripts/setup-root var build/run/bin
	scripts/start-server var build/run/bin

clean:
	rm -rf build
