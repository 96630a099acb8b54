# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

# A second, small build with ThreadSanitizer: the runtime, ipc, net and core libraries and the
# tests that drive them from many threads. A race fails `make test`.
TSAN_DIR ?= build-tsan
TSAN_TESTS := runtime_test net_test command_table_test headless_shell_test settings_test
# Cases whose short time limits the sanitizer's slowness would miss, one that only moves 100 MB
# through the same threads as its neighbours (half a minute under the sanitizer), and one that
# waits out the real 20 s connect limit on one thread: the main build runs them.
TSAN_SKIP := HttpClient.TheWholeRequestHasOneTimeLimit:HttpClient.NoResponseIsToldFromABodyThatBrokeOff:HeadlessShell.RequestsOver16MiBAreRefusedWithTheirId:HttpClient.AConnectionThatIsNeverMadeFailsAtTheConnectLimit

.PHONY: run test deps build clean tsan tsan-run

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/quarvo

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory tsan-run

tsan: deps tsan-run

tsan-run:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVO_TSAN=ON -DQUARVO_GUI=OFF -DQUARVO_E2E=OFF
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	set -e; for t in $(TSAN_TESTS); do \
	  echo "ThreadSanitizer: $$t"; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" $(TSAN_DIR)/tests/unit/$$t --gtest_brief=1 --gtest_filter=-$(TSAN_SKIP); \
	done

clean:
	rm -rf $(BUILD_DIR) $(TSAN_DIR)
