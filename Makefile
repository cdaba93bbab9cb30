# Velmora: set-up, build, test and run.
#   make run    install missing packages, build, start velmora
#   make test   install, build with ASan+UBSan, run the whole suite
#   make tsan   threaded core tests under ThreadSanitizer
#   make bench  optimised build, run the benchmarks
#   make long   optimised build, run the long transfer tests (ctest label long)
#   make fuzz   run every libFuzzer target for FUZZ_SECONDS each, FUZZ_JOBS at a time
#   make copies build, run COPIES copies side by side (tools/velmora-copies)

JOBS        ?= $(shell nproc)
# The suite mostly waits (copies of the program starting, namespaces,
# pipelines, windows): at one case per processor the processors sat 9-35 %
# busy. On two processors two cases each still left them 8 % idle (650 s
# for the suite of a fresh clone) and three each took 626 s, so it runs
# three cases per processor.
TEST_JOBS   ?= $(shell echo $$(( 3 * $$(nproc) )))
FUZZ_SECONDS ?= 60
FUZZ_JOBS   ?= 1
COPIES      ?= 2
GENERATOR   := -G Ninja
# What the recipes need is looked up when they run, after `deps`: make reads
# this file before the install step, so on a fresh machine nothing it found
# then is still true when a recipe runs.
LAUNCHER    = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Runs a command under a display of its own; with --check, only says whether
# it can (before a build, so that a machine without one is told at once).
DISPLAYED   = $(CURDIR)/tools/with-display
# A few fuzz targets built as `make fuzz` builds them (clang, libFuzzer) in a
# tree of their own and run over their corpora, so that a fuzz build that no
# longer compiles or links shows in `make test`: one of the core, one of the
# shell and one of the windows, some 55 files, 125 s of processor time
# (configure 23 s) without ccache. A step of the recipe, not a case of the
# suite: like the build before it, it takes on a busy machine what the
# machine gives it, where a case has a deadline for hangs; as a case it
# outlasted its 900 s at a load of 120 on 8 processors.
FUZZ_CHECK  = cmake -DSOURCE_DIR=$(CURDIR) -DWORK_DIR=$(CURDIR)/build -DGENERATOR=Ninja -DJOBS=$(JOBS) \
              $$(command -v ccache >/dev/null 2>&1 && echo -DLAUNCHER=ccache) \
              -DTARGETS=fuzz_tlv_feed,fuzz_shell_text,fuzz_video_layout -P fuzz/check_build.cmake

# No strict_string_checks: in that mode every string interceptor (strspn,
# strchr, strtol...) rescans its whole argument up to the terminator, which
# made a GTK test spend a quarter of its time in ASan while GTK parsed its
# theme; the normal checks of the bytes each call reads stay.
export ASAN_OPTIONS  := detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1
export LSAN_OPTIONS  := suppressions=$(CURDIR)/tools/lsan.supp
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS  := halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp

.PHONY: deps run copies test tsan bench long fuzz clean

deps:
	@sh tools/install-deps.sh

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release

build/asan/build.ninja: | deps
	cmake -S . -B build/asan $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON

build/tsan/build.ninja: | deps
	cmake -S . -B build/tsan $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON

build/fuzz/build.ninja: | deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz $(GENERATOR) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_FUZZ=ON

run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target velmora
	./build/release/app/velmora

copies: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target velmora
	tools/velmora-copies -n $(COPIES)

test: deps build/asan/build.ninja
	@$(DISPLAYED) --check
	cmake --build build/asan -j $(JOBS)
	$(FUZZ_CHECK)
	cd build/asan && $(DISPLAYED) ctest -j $(TEST_JOBS) --output-on-failure --timeout 900

tsan: deps build/tsan/build.ninja
	@$(DISPLAYED) --check
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && G_SLICE=always-malloc $(DISPLAYED) ctest -j $(JOBS) --output-on-failure -L threaded

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@set -e; for b in build/release/bench/bench_*; do echo "== $$b"; $$b --benchmark_counters_tabular=true; done

long: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	cd build/release && ctest --output-on-failure -L long

# Only the fuzz targets and what they link are built (fuzz/CMakeLists.txt's
# fuzz_all), not the tests. fuzz/run-targets.sh runs every target,
# FUZZ_JOBS at a time, and ends with one line per target; `make test` builds
# a few targets the same way (FUZZ_CHECK).
fuzz: deps build/fuzz/build.ninja
	@$(DISPLAYED) --check
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	$(DISPLAYED) sh fuzz/run-targets.sh build/fuzz/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf build
