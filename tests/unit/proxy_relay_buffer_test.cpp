// The relay's buffers: bytes come out as they went in whatever the order of reads and takes, the
// room for a read never costs a copy of more than what is held, and the piece size grows only for
// reads that fill their piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/relay_buffer.hpp"

namespace quarvo::proxy {
namespace {

// One step of a buffer's life: a read of `read` bytes (when not empty) into room for `room`, then
// a take of `take` bytes from the front.
struct Step {
  std::string read;
  size_t room;
  size_t take;
};

TEST(ByteBuffer, BytesComeOutInOrderWhateverTheReadsAndTakes) {
  struct Case {
    const char* what;
    std::string initial;
    std::vector<Step> steps;
    std::string left;  // what is held at the end
  };
  const std::string big(300000, 'x');
  const std::vector<Case> cases = {
      {"nothing", "", {}, ""},
      {"the first head only", "GET / HTTP/1.1\r\n", {}, "GET / HTTP/1.1\r\n"},
      {"a head taken in parts", "abcdef", {{"", 0, 2}, {"", 0, 3}}, "f"},
      {"reads after a partial take", "abc", {{"def", 16, 1}, {"gh", 2, 0}}, "bcdefgh"},
      {"a take of more than is held", "abc", {{"", 0, 10}, {"z", 4, 0}}, "z"},
      {"room larger than the read", "", {{"12", 16384, 0}, {"34", 16384, 1}}, "234"},
      {"a large read after a small one", "ab", {{big, big.size(), 1}}, "b" + big},
      {"everything taken, then more", "ab", {{"cd", 8, 4}, {"ef", 8, 0}}, "ef"},
  };
  for (const Case& c : cases) {
    ByteBuffer buffer(c.initial);
    for (const Step& step : c.steps) {
      if (!step.read.empty()) {
        char* room = buffer.prepare(std::max(step.room, step.read.size()));
        step.read.copy(room, step.read.size());
        buffer.commit(step.read.size());
      }
      buffer.consume(step.take);
    }
    EXPECT_EQ(buffer.view(), c.left) << c.what;
    EXPECT_EQ(buffer.size(), c.left.size()) << c.what;
    EXPECT_EQ(buffer.empty(), c.left.empty()) << c.what;
  }
}

TEST(ByteBuffer, RoomComesFromMovingWhatIsHeldBeforeGrowing) {
  ByteBuffer buffer;
  char* room = buffer.prepare(16);
  std::string("0123456789abcdef").copy(room, 16);
  buffer.commit(16);
  buffer.consume(14);  // "ef" is held at the end
  const size_t capacity = buffer.capacity();
  // Room for 14 fits once the two held bytes move to the front: no new memory.
  (void)buffer.prepare(14);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(buffer.view(), "ef");
  // Room for more than the buffer has grows it, and keeps what is held.
  (void)buffer.prepare(64);
  EXPECT_GE(buffer.capacity(), 66u);
  EXPECT_EQ(buffer.view(), "ef");
}

TEST(ByteBuffer, AnEmptyBufferGivesBackItsLargeMemory) {
  ByteBuffer buffer;
  (void)buffer.prepare(kLargePiece);
  buffer.commit(10);
  buffer.shrink_when_empty(kIdleBuffer);
  EXPECT_GE(buffer.capacity(), kLargePiece) << "kept while bytes are held";
  buffer.consume(10);
  buffer.shrink_when_empty(kIdleBuffer);
  EXPECT_EQ(buffer.capacity(), 0u);
  (void)buffer.prepare(kSmallPiece);
  buffer.shrink_when_empty(kIdleBuffer);
  EXPECT_EQ(buffer.capacity(), kSmallPiece) << "small memory is kept";
}

TEST(PieceSize, GrowsForReadsThatFillTheirPieceAndFallsBackForSmallOnes) {
  struct Case {
    const char* what;
    std::vector<size_t> reads;  // what each read brought: 1 = its whole piece, 2 = a quarter of a small piece, 3 = all but one byte
    size_t next;
    bool large;
  };
  const std::vector<Case> cases = {
      {"at first", {}, kSmallPiece, false},
      {"one full read", {1}, 2 * kSmallPiece, true},
      {"full reads up to the largest piece", {1, 1, 1, 1, 1, 1, 1, 1}, kLargePiece, true},
      {"a read under half the small piece", {1, 1, 2}, kSmallPiece, false},
      {"a partly filled large piece keeps its size", {1, 1, 3}, 4 * kSmallPiece, true},
  };
  for (const Case& c : cases) {
    PieceSize piece;
    for (const size_t share : c.reads) {
      const size_t n = share == 1 ? piece.next() : share == 2 ? kSmallPiece / 4 : piece.next() - 1;
      piece.took(n);
    }
    EXPECT_EQ(piece.next(), c.next) << c.what;
    EXPECT_EQ(piece.large(), c.large) << c.what;
  }
}

}  // namespace
}  // namespace quarvo::proxy
