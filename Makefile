# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Most tests wait (for servers, processes, time limits) far more than they compute: twice as many
# at once as there are cores keeps the cores busy (on two cores the suite takes a third less time).
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
# Every build here takes warnings for errors, so that the build stays warning-free (CI runs
# `make test`); WERROR=OFF shows them without stopping.
WERROR ?= ON
# Each library compiles in a few large translation units (a unity build): UNITY=OFF compiles one
# per source, for a small change rebuilt many times.
UNITY ?= ON
CONFIGURE := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_WERROR=$(WERROR) -DQUARVO_UNITY=$(UNITY)
# The sanitizer builds look for races and memory errors, not for a debugger: -O1 with line tables
# (every report keeps its files and lines) compiles in two thirds of the time of -O2 -g.
SANITIZER_FLAGS := "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

# A second, small build with ThreadSanitizer: the runtime, ipc, net and core libraries and the
# tests that drive them from many threads, with the supervisor, the proxy, the shared tools and
# the terminal sessions. A race fails `make test`.
TSAN_DIR ?= build-tsan
TSAN_TESTS := runtime_test net_test command_table_test headless_shell_test settings_test \
  supervisor_test proxy_test tools_test terminal_test
# Cases whose short time limits the sanitizer's slowness would miss, one that only moves 100 MB
# through the same threads as its neighbours (half a minute under the sanitizer), and one that
# waits out the real 20 s connect limit on one thread: the main build runs them.
TSAN_SKIP := HttpClient.TheWholeRequestHasOneTimeLimitOrNone:HttpClient.NoResponseIsToldFromABodyThatBrokeOff:HeadlessShell.RequestsOver16MiBAreRefusedWithTheirId:HttpClient.AConnectionThatIsNeverMadeFailsAtTheConnectLimit

# AddressSanitizer and UndefinedBehaviorSanitizer over the unit and integration tests, in a build
# folder of their own (`make sanitize`, by hand: not part of `make test`). An error ends the test
# that meets it.
ASAN_DIR ?= build-asan
SANITIZE_ENV := ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: run test deps build clean tsan tsan-run sanitize

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) $(CONFIGURE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/quarvo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(TEST_JOBS)
	$(MAKE) --no-print-directory tsan-run

tsan: deps tsan-run

tsan-run:
	cmake -S . -B $(TSAN_DIR) $(CONFIGURE) $(SANITIZER_FLAGS) -DQUARVO_TSAN=ON -DQUARVO_GUI=OFF -DQUARVO_E2E=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do \
	  echo "ThreadSanitizer: $$t"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_DIR)/tests/unit/$$t --gtest_brief=1 --gtest_filter=-$(TSAN_SKIP); \
	done

sanitize: deps
	cmake -S . -B $(ASAN_DIR) $(CONFIGURE) $(SANITIZER_FLAGS) -DQUARVO_SANITIZE=ON -DQUARVO_GUI=OFF -DQUARVO_E2E=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(ASAN_DIR) -L '^(unit|integration)$$' -E '^ui_vitest$$' --output-on-failure -j $(TEST_JOBS)

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR) $(ASAN_DIR)
