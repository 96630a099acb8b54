// The headless shell in this process, over pipes: the request bound, answers of dropped
// responders, and the reader after an exit request (this test also runs in the ThreadSanitizer
// build).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "shell/headless/headless_shell.hpp"
#include "subprocess.hpp"

namespace quarvo::shell {
namespace {

using namespace std::chrono_literals;

// The shells the runs leave to their reader threads, held for the whole process (as the program
// holds its shell), where the leak checker sees them.
std::vector<std::unique_ptr<HeadlessShell>>& kept_shells() {
  static auto* kept = new std::vector<std::unique_ptr<HeadlessShell>>();
  return *kept;
}

// A headless shell reading from a pipe that the test writes, answering into a temporary file.
class HeadlessRun {
 public:
  explicit HeadlessRun(std::function<bool(HeadlessShell&, InvokeMessage)> invoke) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    in_ = ::fdopen(fds[0], "r");
    writer_ = fds[1];
    out_ = std::tmpfile();
    shell_ = std::make_unique<HeadlessShell>(in_, out_);
    Handlers handlers;
    handlers.invoke = [this, invoke = std::move(invoke)](InvokeMessage m) { return invoke(*shell_, std::move(m)); };
    code_ = std::async(std::launch::async, [this, handlers = std::move(handlers)]() mutable {
      return shell_->run(std::move(handlers));
    });
  }
  ~HeadlessRun() {
    close_input();
    // The shell's reader thread may still be reading (as in the program, where the shell lives
    // until the process ends): the shell and its streams are left to it.
    kept_shells().push_back(std::move(shell_));
  }

  void write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(writer_, text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  void close_input() {
    if (writer_ >= 0) ::close(writer_);
    writer_ = -1;
  }
  // The exit code, once run() has returned (or -1 after 10 s).
  int wait() { return code_.wait_for(10s) == std::future_status::ready ? code_.get() : -1; }
  std::vector<std::string> output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out_)) > 0;) text.append(buf, n);
    return quarvo::testing::lines(text);
  }

 private:
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  int writer_ = -1;
  std::unique_ptr<HeadlessShell> shell_;
  std::future<int> code_;
};

TEST(HeadlessShell, ADroppedResponderStillAnswers) {
  // The command keeps nothing: its responder goes with the message.
  HeadlessRun run([](HeadlessShell&, InvokeMessage) { return true; });
  run.write("{\"id\":1,\"cmd\":\"envs_list\"}\n{\"id\":2,\"cmd\":\"envs_list\"}\n");
  run.close_input();
  ASSERT_EQ(run.wait(), 0);
  EXPECT_EQ(run.output(), (std::vector<std::string>{
                              R"({"id":1,"err":"The command ended without an answer."})",
                              R"({"id":2,"err":"The command ended without an answer."})",
                          }));
}

std::string padded_request(std::string id_member_before, size_t total, std::string id_member_after = "") {
  const std::string head = "{" + id_member_before + "\"cmd\":\"envs_list\",\"args\":{\"pad\":\"";
  const std::string tail = "\"}" + id_member_after + "}";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// Lines over 16 MiB are refused with their id (wherever it stands) and never held whole; a line
// of exactly 16 MiB is taken; the lines after them are read as usual.
TEST(HeadlessShell, RequestsOver16MiBAreRefusedWithTheirId) {
  std::vector<size_t> taken_sizes;
  std::mutex lock;
  HeadlessRun run([&](HeadlessShell&, InvokeMessage m) {
    const auto& payload = std::get<json::Value>(m.payload);
    const json::Value* pad = payload.find("pad");
    {
      std::lock_guard hold(lock);
      taken_sizes.push_back(pad != nullptr ? pad->as_string().size() : 0);
    }
    m.responder->resolve("[]");
    return true;
  });
  const size_t limit = kMaxRequestLine;
  run.write(padded_request("\"id\":7,", limit + 1) + "\n");
  run.write(padded_request("", limit + 4096, ",\"id\":\"late\"") + "\n");
  run.write(padded_request("\"id\":{\"a\":1},", limit * 2) + "\n");
  run.write(padded_request("\"id\":8,", limit) + "\n");
  run.write("{\"id\":9,\"cmd\":\"envs_list\"}\n");
  run.write(padded_request("\"id\":10,", limit + 1));  // the last line, without its line feed
  run.close_input();
  ASSERT_EQ(run.wait(), 0);
  const std::string refusal = "\"err\":\"A request can be at most 16 MiB; this one was larger, so it wasn't read.\"}";
  EXPECT_EQ(run.output(), (std::vector<std::string>{
                              "{\"id\":7," + refusal,
                              "{\"id\":\"late\"," + refusal,
                              "{\"id\":null," + refusal,
                              R"({"id":8,"ok":[]})",
                              R"({"id":9,"ok":[]})",
                              "{\"id\":10," + refusal,
                          }));
  std::lock_guard hold(lock);
  ASSERT_EQ(taken_sizes.size(), 2u);
  EXPECT_GT(taken_sizes[0], limit - 100);  // the whole line of exactly 16 MiB
}

// Once an exit is asked for, the reader takes nothing more, and the exit doesn't wait for an input
// that stays open: the shell's run ends, and a flush of every stream (as the process's exit does)
// doesn't wait on the reader.
TEST(HeadlessShell, TheExitDoesntWaitForAnOpenInput) {
  std::atomic<int> after_quit{0};
  HeadlessRun run([&](HeadlessShell& shell, InvokeMessage m) {
    if (m.command == "system_quit") {
      m.responder->resolve("null");
      shell.request_exit(0);
    } else {
      after_quit.fetch_add(1);
      m.responder->resolve("null");
    }
    return true;
  });
  run.write("{\"id\":1,\"cmd\":\"system_quit\"}\n");
  ASSERT_EQ(run.wait(), 0);
  run.write("{\"id\":2,\"cmd\":\"envs_list\"}\n");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(after_quit.load(), 0);
  auto flushed = std::async(std::launch::async, [] { std::fflush(nullptr); });
  EXPECT_EQ(flushed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.output(), (std::vector<std::string>{R"({"id":1,"ok":null})"}));
}

// The end of the input is an exit request once the requests read before it are taken: the shell's
// run ends without waiting for an answer still out, and that answer, when it comes, is written
// all the same.
TEST(HeadlessShell, TheEndOfTheInputEndsTheRunWithoutWaitingForAnswers) {
  std::mutex lock;
  std::shared_ptr<Responder> kept;
  HeadlessRun run([&](HeadlessShell&, InvokeMessage m) {
    if (m.command == "envs_list") {
      m.responder->resolve("[]");
    } else {
      std::lock_guard hold(lock);
      kept = m.responder;
    }
    return true;
  });
  run.write("{\"id\":1,\"cmd\":\"packages_install\"}\n{\"id\":2,\"cmd\":\"envs_list\"}\n");
  run.close_input();
  ASSERT_EQ(run.wait(), 0);
  EXPECT_EQ(run.output(), (std::vector<std::string>{R"({"id":2,"ok":[]})"}));
  std::shared_ptr<Responder> late;
  {
    std::lock_guard hold(lock);
    late = std::move(kept);
  }
  ASSERT_TRUE(late);
  late->reject("stopped");
  EXPECT_EQ(run.output(), (std::vector<std::string>{R"({"id":2,"ok":[]})", R"({"id":1,"err":"stopped"})"}));
}

}  // namespace
}  // namespace quarvo::shell
