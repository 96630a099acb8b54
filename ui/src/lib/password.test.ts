import { describe, expect, it } from "vitest";
import { generatePassword } from "./password";

const SETS = ["abcdefghijkmnpqrstuvwxyz", "ABCDEFGHJKLMNPQRSTUVWXYZ", "23456789", "-_.!@"];
const ALL = SETS.join("");

describe("generatePassword", () => {
  it("draws one of each set first, the rest from all, then shuffles with the second half of the words", () => {
    // words 0..3 pick from each set, 4..5 from all; words 6..11 drive the shuffle.
    const words = Uint32Array.from([1, 2, 3, 4, 61 + 5, 60, 0, 0, 0, 0, 0, 0]);
    const unshuffled = ["b", "C", "5", "@", ALL[5], ALL[60]];
    // Every shuffle word is 0: position t swaps with 0, from the last down.
    const expected = [...unshuffled];
    for (let t = 5; t > 0; t--) [expected[t], expected[0]] = [expected[0], expected[t]];
    expect(generatePassword(6, () => words)).toBe(expected.join(""));
  });

  it("asks for twice the length in random words", () => {
    let asked = 0;
    generatePassword(12, (n) => ((asked = n), new Uint32Array(n)));
    expect(asked).toBe(24);
  });

  it.each([4, 20, 64])("a real password of %i characters holds every set and nothing else", (length) => {
    for (let i = 0; i < 50; i++) {
      const p = generatePassword(length);
      expect(p).toHaveLength(length);
      for (const set of SETS) expect([...p].some((c) => set.includes(c))).toBe(true);
      expect([...p].every((c) => ALL.includes(c))).toBe(true);
    }
  });

  it("is 20 characters by default", () => expect(generatePassword()).toHaveLength(20));
});
