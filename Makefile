# The two commands of the README:
#   make run   - install packages, build the run build, set up ./var, start the server
#   make test  - install packages, build the test build and the ThreadSanitizer
#                build of the tests that run threads, run both (each run to its
#                end; the target fails when either failed)
# build-test / build-tsan / build-run only build; `make package` builds the
# run build and its Debian package.

JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test deps build-test build-tsan build-run package clean

deps:
	@scripts/deps

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_GEN) -DZUVA_CONFIG=test

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_GEN) -DZUVA_CONFIG=tsan

build/run/build.ninja:
	cmake -S . -B build/run $(CMAKE_GEN) -DZUVA_CONFIG=run

build-test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)

# Only the tests that run threads and what they load (target tsan_tests).
build-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target tsan_tests

build-run: deps build/run/build.ninja
	cmake --build build/run -j $(JOBS)

test: build-test build-tsan
	status=0; \
	(cd build/test && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)) || status=1; \
	(cd build/tsan && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)) || status=1; \
	exit $$status

run: build-run
	scripts/setup-root var build/run/bin
	scripts/start-server var build/run/bin

clean:
	rm -rf build

# The Debian package of the run build (build/run/zuvabox_<version>_amd64.deb).
package: build-run
	cd build/run && cpack -G DEB
